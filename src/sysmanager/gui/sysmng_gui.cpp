/*
 * Keeps a socket to the display open and sends it the page that matches the current reminder
 * status. One thread does this work: it connects, waits up to a second for input, and after a
 * silent second runs a status pass, which moves expired statuses on, builds the page and sends it.
 * Other threads only leave a status or device values behind, guarded by hStatusLock and
 * s_infoLock; these two locks are never held together. A failed send or a closed connection resets
 * the display-related state, and the loop connects again. Init loads the stored parameters before
 * starting the thread, and uninit wakes and joins it.
 */
#include "sysmanager/gui/sysmng_gui.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "param/qz_param.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_time.h"
#include "util/net/qz_socket.h"

namespace {

const char* const kLog = "sys.sysmng_gui";

// Fields fall into three groups: the run flag is atomic, the status and the device information
// each have a lock, and the display state belongs to the reminder thread and has none.
typedef struct _qz_gui_manager {
    std::atomic<int> nRunFlag{0};
    int nSocket = -1;  // the reminder thread's alone
    gui_device_info_t stDevInfo{};
    std::thread hThrdId;
    std::mutex hStatusLock;
    osd_reminder_status_em emStatus = QZ_OSD_REMINDER_NONE;
    // The rest is the reminder thread's alone.
    osd_reminder_status_em emLastStatus = QZ_OSD_REMINDER_BUTT;
    // When the latest timed page was shown; the hold time counts from here.
    QZ_U64 u64LastTime = 0;
    // 1 while the display has been sent an open-page event and no close-page event since. It keeps
    // NONE from sending its closing page on each pass.
    QZ_U8 u8ShowFlag = 0;
    // Picks the dots of the next animated page, modulo 4. Wrapping from 255 to 0 does not disturb
    // the cycle, as 256 is a multiple of 4.
    QZ_U8 u8ShowCount = 0;
    QZ_U8 u8logoType = 0;
} qz_gui_manager_t;

qz_gui_manager_t s_managerGui;
// The device information is written by the event-loop and IPC threads and
// read by the reminder thread: a page never shows a half-written value.
std::mutex s_infoLock;
// Wakes the reminder thread out of its pause between connection attempts.
std::mutex s_wakeLock;
std::condition_variable s_wake;
bool s_bInit = false;
std::atomic<QZ_U64 (*)(void)> s_pfnNow{nullptr};

const char* const dots[4] = {"", ".", ". .", ". . ."};

QZ_U64 now_ms() {
    QZ_U64 (*now)(void) = s_pfnNow.load();
    return now != nullptr ? now() : qz_gettimeofsystem();
}

// A text of at most width - 1 characters from a buffer that may not be
// terminated.
void copy_text(QZ_S8* dst, size_t width, const QZ_S8* src, size_t srcWidth) {
    // Reads no further than srcWidth and leaves room for a terminator. An unterminated source of
    // 32 into a field of 32 gives 31 characters; a source of 16 gives up to 16. The width must be
    // at least 1.
    size_t n = strnlen(src, srcWidth < width ? srcWidth : width - 1);
    memcpy(dst, src, n);
    // Clears the whole rest of the field, at least one byte, so no part of a longer earlier text
    // remains.
    memset(dst + n, 0, width - n);
}

QZ_U8 check_logo() {
    char value[32] = {0};
    if (qz_env_param_get("logo", value, sizeof(value)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "get qz_env_param_get error");
        value[0] = '\0';
    }
    // The position in this list is the logo number, and linking_text switches on the same numbers,
    // so the two must change together. A failed read or an unknown value ends as 0, the first
    // entry.
    static const char* const kinds[] = {"ruvo", "velmorand", "black"};
    for (QZ_U8 i = 0; i < 3; i++) {
        if (strcmp(value, kinds[i]) == 0) return i;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "--- error: no logo.rcc for qt");
    return 0;
}

const char* linking_text(QZ_U8 logo) {
    switch (logo) {
    case 0: return "RUVO Linking";
    case 1: return "VELMORAND Linking ";
    default: return "Linking";
    }
}

// Two texts of up to 31 characters into one field of 32: cut, never run over.
void set_version(gui_device_info_t* info, const QZ_S8* txVersion) {
    // Needs rxversion filled in and s_infoLock held by the caller. Versions 1.2 and 1.3 give
    // "RX:1.2 TX:1.3". With an RX version of 31 characters only its first 28 fit after "RX:", and
    // the TX part is cut off entirely.
    std::string v = std::string("RX:") + info->rxversion + " TX:" + txVersion;
    copy_text(info->dev_info.version, sizeof(info->dev_info.version), v.c_str(), v.size() + 1);
}

// Moves a timed status on, unless someone set another status since this
// pass read it: that one wins and is shown instead.
osd_reminder_status_em replace_status(osd_reminder_status_em from, osd_reminder_status_em to) {
    // Comparison and change share one lock, so a status set by another thread cannot slip in
    // between and be overwritten.
    std::lock_guard<std::mutex> g(s_managerGui.hStatusLock);
    if (s_managerGui.emStatus == from) s_managerGui.emStatus = to;
    return s_managerGui.emStatus;
}

// How long a timed status stays, and what follows it; 0: not timed.
QZ_U64 hold_ms(osd_reminder_status_em st, osd_reminder_status_em* next) {
    // Leaves next untouched for a status that is not timed, so the caller sets it beforehand. A
    // successful pairing passes through two holds: PAIR_SUCCESS, then CONNECTED_SUCCESS, then the
    // video source reminder or NONE.
    switch (st) {
    case QZ_OSD_REMINDER_PAIR_FAIL:
    case QZ_OSD_REMINDER_PAIR_TIMEOUT:
        *next = QZ_OSD_REMINDER_SEARCH_TX;
        return QZ_GUI_PAIR_RESULT_MS;
    case QZ_OSD_REMINDER_PAIR_SUCCESS:
        *next = QZ_OSD_REMINDER_CONNECTED_SUCCESS;
        return QZ_GUI_PAIR_SUCCESS_MS;
    case QZ_OSD_REMINDER_CONNECTED_SUCCESS: {
        // Read anew on each pass, so the video state at the end of the hold decides what follows.
        std::lock_guard<std::mutex> g(s_infoLock);
        *next = s_managerGui.stDevInfo.hdmi_status == 0 ? QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE : QZ_OSD_REMINDER_NONE;
        return QZ_GUI_CONNECTED_MS;
    }
    default: return 0;
    }
}

// What one status shows: a reminder (17/18) or a device page (25/26).
struct Page {
    int type = QT_EVEN_OPEN_SEARCH_PAGE;
    bool send = true;
    bool dots = false;
    bool timed = false;  // its time starts when shown
    osd_Info_t osd{};
};

// Only describes the page and changes no manager state; the dots, the hold time and the show flag
// are handled by the send and the pass.
Page build_page(osd_reminder_status_em st) {
    qz_gui_manager_t& m = s_managerGui;
    Page p;
    auto remind = [&p](const char* text, bool withDots) {
        p.osd.cmd = OSD_REMIND_SHOW;
        p.osd.logo_flag = LOGO_SHOW;
        snprintf(p.osd.text, sizeof(p.osd.text), "%s", text);
        p.dots = withDots;
    };
    switch (st) {
    case QZ_OSD_REMINDER_NONE:
        p.type = QT_EVEN_CLOSE_SEARCH_PAGE;
        p.osd.cmd = OSD_REMIND_CLOSE;
        // After one closing page the show flag is 0, so later passes with NONE send nothing.
        p.send = m.u8ShowFlag == 1;
        break;
    case QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE: remind("Please check video source", true); break;
    case QZ_OSD_REMINDER_SEARCH_TX: remind(linking_text(m.u8logoType), true); break;
    case QZ_OSD_REMINDER_CONNECTED_SUCCESS:
        // The event stays the default open-page one with a close command inside. The pass
        // therefore sets the show flag, and a following NONE still sends its own closing page
        // once.
        p.osd.cmd = OSD_REMIND_CLOSE;
        p.timed = true;
        break;
    case QZ_OSD_REMINDER_PAIR: remind("Pairing ", true); break;
    case QZ_OSD_REMINDER_PAIR_FAIL:
        remind("Pairing Fail", false);
        p.timed = true;
        break;
    case QZ_OSD_REMINDER_PAIR_TIMEOUT:
        remind("Pairing Timeout", false);
        p.timed = true;
        break;
    case QZ_OSD_REMINDER_UPGRADING: remind("Upgrading ......", false); break;
    case QZ_OSD_REMINDER_UPGRADING_LOGO: remind("Upgrading Logo ......", false); break;
    case QZ_OSD_REMINDER_WIFIINFO: {
        // The text is formatted under the lock into the page's own buffer, so sending needs no
        // lock. Each pass builds it again, which keeps the figures current.
        std::lock_guard<std::mutex> g(s_infoLock);
        const device_info_t& d = m.stDevInfo.dev_info;
        p.osd.cmd = OSD_STATUS_SHOW;
        p.osd.logo_flag = LOGO_HIDE;
        snprintf(p.osd.text, sizeof(p.osd.text), "ch:%d  rssi:%d  dataRate:%d  lostFrame:%d",
                 static_cast<int>(d.wifiChannel), d.wifiSignal, d.wifiMcs, static_cast<int>(d.lostFrame));
        break;
    }
    // Only the event is chosen here; send_page packs the device information itself.
    case QZ_OSD_REMINDER_DEVICEINFO: p.type = QT_EVEN_SHOW_DEVICE_INFO_PAGE2; break;
    case QZ_OSD_REMINDER_DEVICEINFO_HIDE: p.type = QT_EVEN_CLOSE_DEVICE_INFO_PAGE2; break;
    case QZ_OSD_REMINDER_PAIR_SUCCESS:
        remind("Pairing Successed", false);
        p.timed = true;
        break;
    case QZ_OSD_REMINDER_CONNECTING_TX:
        // No part sets it and the display has no page for it.
        p.send = false;
        break;
    default:
        QZ_LOG(kLog, QZ_LOG_DEBUG, "--- reminder status(%d) error", static_cast<int>(st));
        p.send = false;
        break;
    }
    return p;
}

// The information lock covers the packing and is released before the socket is used, so a slow
// display does not hold up threads that store values. Closing the device page sends an event with
// no payload.
int send_page(Page& p) {
    qz_gui_manager_t& m = s_managerGui;
    QZ_U8 payload[QZ_GUI_PAYLOAD_MAX];
    size_t len = 0;
    if (p.type == QT_EVEN_SHOW_DEVICE_INFO_PAGE2) {
        std::lock_guard<std::mutex> g(s_infoLock);
        len = qz_gui_devinfo_pack(&m.stDevInfo.dev_info, payload, sizeof(payload));
    } else if (p.type != QT_EVEN_CLOSE_DEVICE_INFO_PAGE2) {
        if (p.dots) {
            // The text was built fresh in this pass, so dots never pile up: "Pairing" reminders
            // get none, one, two, three, then none again.
            std::string text = std::string(p.osd.text) + " " + dots[m.u8ShowCount % 4];
            copy_text(p.osd.text, sizeof(p.osd.text), text.c_str(), text.size() + 1);
            m.u8ShowCount++;
        }
        len = qz_gui_osdinfo_pack(&p.osd, payload, sizeof(payload));
    }
    return qz_send_to_qt(m.nSocket, p.type, payload, static_cast<int>(len));
}

void clear_connection() {
    qz_gui_manager_t& m = s_managerGui;
    if (m.nSocket >= 0) qz_close(m.nSocket);
    m.nSocket = -1;
    // BUTT makes the next pass treat any real status as new, so a timed page is shown again and
    // its hold starts over.
    m.emLastStatus = QZ_OSD_REMINDER_BUTT;
    m.u8ShowFlag = 0;
    m.u8ShowCount = 0;
    m.u64LastTime = 0;
}

void pause_ms(int ms) {
    std::unique_lock<std::mutex> g(s_wakeLock);
    // The run flag is tested under s_wakeLock, and uninit clears it under the same lock. The
    // wake-up therefore cannot fall between the test and the sleep, and stopping does not wait out
    // the pause.
    s_wake.wait_for(g, std::chrono::milliseconds(ms), [] { return s_managerGui.nRunFlag.load() != 1; });
}

void reminder_proc() {
    qz_gui_manager_t& m = s_managerGui;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- osd reminder pthread running...");
    m.nSocket = -1;
    while (m.nRunFlag.load() == 1) {
        if (m.nSocket < 0) {
            int fd = qz_socket_open(&m.nRunFlag);
            if (fd < 0) {
                pause_ms(QZ_GUI_RECONNECT_MS);
                continue;
            }
            qz_sysmnggui_connected(fd);
        }
        pollfd pfd{m.nSocket, POLLIN, 0};
        // The timeout is also the beat of the display: a pass runs after a second without input,
        // which advances the dots and checks the holds. s_wake does not end this wait, so uninit
        // may have to wait up to a second for it.
        int rc = poll(&pfd, 1, 1000);
        if (rc == 0) {
            if (qz_sysmnggui_status_pass() != 0) QZ_LOG(kLog, QZ_LOG_ERROR, "select errrrrrrrrrrrrrr!");
        } else if (rc < 0) {
            // An interrupted wait says nothing about the connection; the loop tests the run flag
            // and polls again.
            if (errno == EINTR) continue;
            clear_connection();
            QZ_LOG(kLog, QZ_LOG_ERROR, "select errrrrrrrrrrrrrr!");
        } else {
            // The display sends nothing this side reads; its data only
            // tells that it is alive.
            char buf[128];
            // A result of 0 is taken as the display having closed the connection; the next round
            // opens a new one.
            if (qz_tcp_block_recv(m.nSocket, buf, sizeof(buf), 0) == 0) clear_connection();
        }
    }
    clear_connection();
    QZ_LOG(kLog, QZ_LOG_DEBUG, "--- osd reminder pthread exit");
}

}  // namespace

void qz_sysmnggui_param_init(void) {
    qz_param_wireless_net_t wireless{};
    qz_param_ssidinfo_t ssid{};
    qz_param_versioninfo_t version{};
    int len = 0;
    // A failed read leaves a zeroed structure, so the fields taken from it start as 0 or empty.
    // All reads are done before s_infoLock is taken.
    if (qz_param_get(EM_WIRELESS_WORK_PARAM_INFO, &wireless, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_param_get EM_WIRELESS_WORK_PARAM_INFO error");
        wireless = {};
    }
    if (qz_param_get(EM_SSID_PARAM_INFO, &ssid, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_param_get EM_SSID_PARAM_INFO error");
        ssid = {};
    }
    if (qz_param_get(EM_VERSION_PARAM_INFO, &version, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "qz_param_get EM_VERSION_PARAM_INFO error");
        version = {};
    }
    QZ_U8 logo = check_logo();
    s_managerGui.u8logoType = logo;
    std::lock_guard<std::mutex> g(s_infoLock);
    gui_device_info_t& info = s_managerGui.stDevInfo;
    // Also sets hdmi_status to 0, so a connection made before any video state arrives leads to the
    // video source reminder.
    info = {};
    info.dev_info.wifiChannel = static_cast<QZ_U32>(wireless.nWifiChannel);
    info.dev_info.wifiSignal = -100;
    copy_text(info.dev_info.ssid, sizeof(info.dev_info.ssid), ssid.szSSID, sizeof(ssid.szSSID));
    copy_text(info.rxversion, sizeof(info.rxversion), version.szDevVersion, sizeof(version.szDevVersion));
    // No TX version has been received yet, so the device's own version fills both places: "RX:1.2
    // TX:1.2".
    set_version(&info, info.rxversion);
}

void qz_sysmnggui_connected(int nSocket) {
    qz_gui_manager_t& m = s_managerGui;
    // Closes a socket being replaced, but not when the same descriptor is handed in again.
    if (m.nSocket >= 0 && m.nSocket != nSocket) qz_close(m.nSocket);
    m.nSocket = nSocket;
    // NONE has no hold time, so whichever status is set is shown at once on the new connection,
    // and a timed one starts its hold anew.
    m.emLastStatus = QZ_OSD_REMINDER_NONE;
    m.u8ShowFlag = 0;
    m.u8ShowCount = 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "reset successed!!!");
}

void qz_sysmnggui_disconnect(void) { clear_connection(); }

// Shows the current status once; returns -1 only when sending failed, and 0 also when there was
// nothing to send. It uses the reminder thread's fields without a lock.
int qz_sysmnggui_status_pass(void) {
    qz_gui_manager_t& m = s_managerGui;
    osd_reminder_status_em st;
    {
        std::lock_guard<std::mutex> g(m.hStatusLock);
        st = m.emStatus;
    }
    QZ_U64 now = now_ms();
    osd_reminder_status_em next = st;
    // The hold is checked only when the previous pass already handled this status, so a new one is
    // shown first. Until the hold ends a timed page is not sent again. If the hold were 3000 ms, a
    // page shown at 10000 would stay at 12999 and be replaced at 13000.
    QZ_U64 hold = st == m.emLastStatus ? hold_ms(st, &next) : 0;
    if (hold > 0) {
        if (now - m.u64LastTime < hold) return 0;
        st = replace_status(st, next);
    }
    Page p = build_page(st);
    // Recorded even if nothing is sent. Should the send below fail, clear_connection resets it,
    // and the page is shown again after reconnecting.
    m.emLastStatus = st;
    if (!p.send) return 0;
    if (p.timed) m.u64LastTime = now;
    if (send_page(p) < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "%s",
               p.type == QT_EVEN_OPEN_SEARCH_PAGE ? "--- qz_send_to_qt error" : "qz_send_to_qt error!");
        clear_connection();
        return -1;
    }
    // The flag follows only pages that were sent; the device information pages leave it alone.
    if (p.type == QT_EVEN_OPEN_SEARCH_PAGE) m.u8ShowFlag = 1;
    if (p.type == QT_EVEN_CLOSE_SEARCH_PAGE) m.u8ShowFlag = 0;
    return 0;
}

int qz_sysmnggui_init(void) {
    qz_gui_manager_t& m = s_managerGui;
    if (s_bInit) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already inited!");
        return 0;
    }
    // Done before the thread exists, because the thread reads the logo number without a lock.
    qz_sysmnggui_param_init();
    // The thread leaves its loop as soon as this is not 1, so it must be set before the thread
    // starts.
    m.nRunFlag.store(1);
    m.emLastStatus = QZ_OSD_REMINDER_BUTT;
    m.u8ShowFlag = 0;
    m.u8ShowCount = 0;
    try {
        m.hThrdId = std::thread(reminder_proc);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "pthreadOsdReminder failure!!!");
        // With the flag cleared and s_bInit still false, init can be tried again.
        m.nRunFlag.store(0);
        return -1;
    }
    s_bInit = true;
    return 0;
}

// The status is kept, so after another init the display starts with the last one set; the device
// information is loaded afresh.
int qz_sysmnggui_uninit(void) {
    qz_gui_manager_t& m = s_managerGui;
    if (!s_bInit) {
        QZ_LOG(kLog, QZ_LOG_NOTICE, "already uninited!");
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(s_wakeLock);
        m.nRunFlag.store(0);
    }
    s_wake.notify_all();
    if (m.hThrdId.joinable()) m.hThrdId.join();
    s_bInit = false;
    return 0;
}

// Only stores the status; the next pass shows it. A status replaced before that pass never reaches
// the display.
int qz_sysmnggui_set_status(osd_reminder_status_em emStatus) {
    std::lock_guard<std::mutex> g(s_managerGui.hStatusLock);
    s_managerGui.emStatus = emStatus;
    return 0;
}

int qz_sysmnggui_get_status(osd_reminder_status_em* pemStatus) {
    if (pemStatus == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error!");
        return -1;
    }
    // The result can differ from the last status set, since the pass moves expired ones on, such
    // as PAIR_FAIL to SEARCH_TX.
    std::lock_guard<std::mutex> g(s_managerGui.hStatusLock);
    *pemStatus = s_managerGui.emStatus;
    return 0;
}

// For numbers pValue must point at 4 bytes, which are copied bytewise and need no alignment; for
// the SSID and the TX version it points at text. An unknown type is logged, changes nothing and
// still returns 0.
int qz_sysmnggui_set_guiinfo(osd_info_type_em emType, const void* pValue) {
    if (pValue == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error!");
        return -1;
    }
    std::lock_guard<std::mutex> g(s_infoLock);
    gui_device_info_t& info = s_managerGui.stDevInfo;
    device_info_t& d = info.dev_info;
    switch (emType) {
    case QZ_RX_LOSS_RATE: memcpy(&d.lostRate, pValue, 4); break;
    case QZ_RX_LOSS_PKG: memcpy(&d.lostPkg, pValue, 4); break;
    case QZ_RX_LOSS_FRAME: memcpy(&d.lostFrame, pValue, 4); break;
    case QZ_RX_LOSS_FRAME_MODE: memcpy(&info.lostFramemode, pValue, 4); break;
    case QZ_WIFI_CHANNEL: memcpy(&d.wifiChannel, pValue, 4); break;
    case QZ_WIFI_SIGNAL: memcpy(&d.wifiSignal, pValue, 4); break;
    case QZ_WIFI_MCS: memcpy(&d.wifiMcs, pValue, 4); break;
    case QZ_WIFI_SSID:
        copy_text(d.ssid, sizeof(d.ssid), static_cast<const QZ_S8*>(pValue), sizeof(d.ssid));
        break;
    case QZ_TX_VERSION: {
        QZ_S8 tx[32];
        // The local copy is always terminated, as the comparison and set_version need; at most 31
        // characters are used.
        copy_text(tx, sizeof(tx), static_cast<const QZ_S8*>(pValue), sizeof(tx));
        if (strcmp(tx, info.rxversion) != 0) set_version(&info, tx);
        break;
    }
    case QZ_TX_HDMI_STATUS: memcpy(&info.hdmi_status, pValue, 4); break;
    default: QZ_LOG(kLog, QZ_LOG_ERROR, "error type!"); break;
    }
    return 0;
}

// Copies the whole structure under the lock, so the caller gets values that belong to one moment.
int qz_sysmnggui_get_guiinfo(gui_device_info_t* pstInfo) {
    if (pstInfo == nullptr) return -1;
    std::lock_guard<std::mutex> g(s_infoLock);
    *pstInfo = s_managerGui.stDevInfo;
    return 0;
}

// Null returns to the system clock. A running hold keeps the start time of the former clock, and
// the difference is unsigned: a new clock that reads lower wraps to a huge value and ends the hold
// at the next pass.
void qz_sysmnggui_set_clock(QZ_U64 (*pfnNow)(void)) { s_pfnNow.store(pfnNow); }
