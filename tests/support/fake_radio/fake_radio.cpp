/*
 * Emulates a radio module's TCP command server on a thread of its own. That thread accepts a
 * client, feeds received bytes to the frame assembler, and for each whole frame runs handle(),
 * which answers through reply() and write_out(); then the frame is recorded and waiters are
 * notified. Test threads change the scripted behaviour, send frames of their own and read the
 * records meanwhile. m_ guards script and records, while wm_ covers writing to and closing the
 * client socket. Since reply() and write_out() lock m_ themselves, they have to be called without
 * it.
 */
#include "support/fake_radio/fake_radio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/emulation.h"
#include "util/misc/qz_time.h"

namespace qz::test {

// When binding or listening fails, no thread is started and lsn_ stays -1, which is how
// listening() reports it.
FakeRadio::FakeRadio(QZ_U8 devType, const std::string& addr, int port) : type_(devType), kaType_(devType) {
    // -1 means a reply is not shortened; 0 would cut it to an empty payload.
    for (int& l : replyLen_) l = -1;
    ssid_ = "lab-link";
    pwd_ = "lab-pass1";
    qz_wifi_set_text(list_.as8Country, "US");
    // The two directions differ in byte order: the sender is set up with BE, the assembler for
    // incoming frames with LE.
    qz_wifimsg_sender_init(&sender_, devType, nullptr, QZ_WIFI_ORDER_BE);
    qz_wifimsg_asm_init(&asm_, QZ_WIFI_ORDER_LE);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    lsn_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier run still linger in
    // TIME_WAIT.
    setsockopt(lsn_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(lsn_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(lsn_, 4) != 0) {
        close(lsn_);
        lsn_ = -1;
        return;
    }
    socklen_t len = sizeof(sa);
    // With port 0 the kernel picked the port, so the real number has to be read back for port().
    getsockname(lsn_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because loop() uses the listening socket, the wake descriptor and both codecs
    // from its first round.
    thread_ = std::thread([this] { loop(); });
}

// The thread has to be joined before the descriptors are closed, as it polls them. wake() spares
// the wait for the poll to time out.
FakeRadio::~FakeRadio() {
    run_ = false;
    wake();
    if (thread_.joinable()) thread_.join();
    close_client();
    if (lsn_ >= 0) close(lsn_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

void FakeRadio::wake() {
    const uint64_t one = 1;
    // A failed write is ignored: loop() looks at run_ again after at most 200 ms of polling
    // anyway.
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
    }
}

// The exchange hands the descriptor to one caller only, so two threads dropping the client can't
// close it twice. Holding wm_ keeps it open until a write in progress has ended.
void FakeRadio::close_client() {
    std::lock_guard<std::mutex> w(wm_);
    const int fd = cli_.exchange(-1);
    if (fd >= 0) close(fd);
}

void FakeRadio::loop() {
    QZ_U8 buf[4096];
    while (run_) {
        pollfd p[3] = {{lsn_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {cli_.load(), POLLIN, 0}};
        // Without a client the third entry holds -1 and is left out of the poll.
        const int n = p[2].fd >= 0 ? 3 : 2;
        if (poll(p, n, 200) <= 0) continue;
        if (p[1].revents) {
            uint64_t v;
            // Reading resets the eventfd counter; otherwise each later poll would return at once.
            if (read(wakeFd_, &v, sizeof(v)) < 0) {
            }
        }
        if (p[0].revents & POLLIN) {
            const int fd = accept4(lsn_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                // Without Nagle's delay the pieces of a split reply leave one by one instead of
                // being merged.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                close_client();  // a new client takes over, as on the module
                // Half a frame from the previous client must not be joined to the new client's
                // first bytes, and replies held for joining were meant for the old one.
                qz_wifimsg_asm_reset(&asm_);
                {
                    std::lock_guard<std::mutex> g(m_);
                    held_.clear();
                    heldCount_ = 0;
                }
                cli_ = fd;
                accepted_++;
                cv_.notify_all();
            }
        }
        // The poll result belongs to the descriptor polled. If the accept above or drop_client()
        // has replaced or closed it since, the event is stale and the next round polls afresh.
        if (n == 3 && p[2].fd == cli_.load() && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t r = recv(p[2].fd, buf, sizeof(buf), 0);
            if (r <= 0) {
                close_client();
                cv_.notify_all();
                continue;
            }
            // A non-zero result from the assembler ends the connection.
            if (qz_wifimsg_asm_feed(&asm_, buf, static_cast<QZ_U32>(r), on_frame_cb, this) != 0) close_client();
        }
    }
}

// Passes the C callback on to the object given as user pointer; returning 0 each time means the
// handler itself never reports a failure to the assembler.
int FakeRadio::on_frame_cb(const qz_wifimsg_hdr_t* h, const QZ_U8* d, void* u) {
    static_cast<FakeRadio*>(u)->on_frame(*h, d);
    return 0;
}

void FakeRadio::on_frame(const qz_wifimsg_hdr_t& h, const QZ_U8* d) {
    // Taken before handling, so that a reply written in slow pieces doesn't make the arrival look
    // later.
    const QZ_U64 at = qz_gettimeofsystem();
    handle(h, d);
    // Recorded once handled: a test that saw the frame also sees its effect.
    {
        std::lock_guard<std::mutex> g(m_);
        got_.push_back({h.u8Cmd, h.u8DevType, h.as8DevId, std::vector<QZ_U8>(d, d + h.u32Len), at});
    }
    cv_.notify_all();
}

// Runs on the loop thread. Cases that lock m_ and then answer do so in an inner block, because
// reply() locks the same non-recursive mutex and would deadlock. Where the unpack result is
// checked, a bad record is dropped without an answer.
void FakeRadio::handle(const qz_wifimsg_hdr_t& h, const QZ_U8* d) {
    const bool ap = type_ == DEV_AR9342_AP;
    const QZ_U32 len = h.u32Len;
    switch (h.u8Cmd) {
    case VXR_WIFI_KEEP_ALIVE: {
        qz_vxr_wifi_keep_alive_t req{}, ka{};
        qz_vxr_wifi_keep_alive_unpack(d, len, &req);
        // Reported type and real type are separate: set_keepalive_devtype() changes what is
        // claimed here, while type_ still decides which commands are served.
        ka.u8DevType = kaType_;
        ka.u32Chnl = channel_;
        ka.u32Mcs = ap ? mcs_.load() : 0;
        // The address from the request is sent back as it came.
        memcpy(ka.au8DevIp, req.au8DevIp, sizeof(ka.au8DevIp));
        {
            std::lock_guard<std::mutex> g(m_);
            qz_wifi_set_text(ka.au8DevMac, mac_);
            if (!ap) ka.stWirelessInfo = link_;
        }
        QZ_U8 out[sizeof(ka)];
        qz_vxr_wifi_keep_alive_pack(&ka, out, sizeof(out));
        reply(VXR_WIFI_KEEP_ALIVE, out, sizeof(out));
        // An empty frame that follows each keep-alive reply until the client's acknowledgement
        // clears the marker.
        if (errorMarker_) reply(VXR_WIFI_SET_ERR, nullptr, 0);
        break;
    }
    case VXR_WIFI_SET_CHANNEL: {
        qz_vxr_wifi_channel_t r{};
        if (qz_vxr_wifi_channel_unpack(d, len, &r) != 0) break;
        channel_ = r.u32Channel;
        r.u8Status = 0;
        QZ_U8 out[sizeof(r)];
        qz_vxr_wifi_channel_pack(&r, out, sizeof(out));
        reply(VXR_WIFI_SET_CHANNEL, out, sizeof(out));
        break;
    }
    case VXR_WIFI_TEST_POWER: reply_status(VXR_WIFI_TEST_POWER, 37); break;
    case VXR_WIFI_SCAN_CHANNEL: {
        qz_vxr_scan_chnlinfo_t r{};
        // Entries are numbered from 1: index 0 carries 1, index 1 carries 2, and so on.
        for (int i = 0; i < QZ_VXR_CHNL_MAX; i++) r.astScanChlInfo[i] = {static_cast<QZ_U8>(i + 1), 0, 10};
        QZ_U8 out[sizeof(r)];
        qz_vxr_scan_chnlinfo_pack(&r, out, sizeof(out));
        reply(VXR_WIFI_SCAN_CHANNEL, out, sizeof(out));
        break;
    }
    case VXR_WIFI_SET_SSID: {
        qz_vxr_apssid_info_t r;
        if (qz_vxr_apssid_info_unpack(d, len, &r) != 0) break;
        {
            std::lock_guard<std::mutex> g(m_);
            // The new values are kept even if set_fail() makes the answer report a failure; the
            // same holds for the password and the channel list.
            ssid_ = qz_wifi_text(r.as8Ssid);
            pwd_ = qz_wifi_text(r.as8Pwd);
        }
        reply_status(VXR_WIFI_SET_SSID, 97);
        break;
    }
    case VXR_WIFI_SET_CHANNELLIST: {
        qz_vxr_chnllist_info_t r;
        if (qz_vxr_chnllist_info_unpack(d, len, &r) != 0) break;
        {
            std::lock_guard<std::mutex> g(m_);
            list_ = r.stChnlList;
        }
        reply_status(VXR_WIFI_SET_CHANNELLIST, 137);
        break;
    }
    case VXR_WIFI_WPS_MATCH: reply_status(VXR_WIFI_WPS_MATCH, 33); break;
    case VXR_WIFI_GET_VERSION: {
        qz_vxr_wifiver_info_t r{};
        {
            std::lock_guard<std::mutex> g(m_);
            qz_wifi_set_text(r.au8WifiVer, version_);
        }
        QZ_U8 out[sizeof(r)];
        qz_vxr_wifiver_info_pack(&r, out, sizeof(out));
        reply(VXR_WIFI_GET_VERSION, out, sizeof(out));
        break;
    }
    case VXR_WIFI_GET_SSID: {
        qz_vxr_apssid_info_t r{};
        {
            std::lock_guard<std::mutex> g(m_);
            qz_wifi_set_text(r.as8Ssid, ssid_);
            qz_wifi_set_text(r.as8Pwd, pwd_);
        }
        QZ_U8 out[sizeof(r)];
        qz_vxr_apssid_info_pack(&r, out, sizeof(out));
        reply(VXR_WIFI_GET_SSID, out, sizeof(out));
        break;
    }
    case VXR_WIFI_SET_ERR:
        // Only a first byte of 0 counts as acknowledgement. An empty payload or another value
        // leaves the marker on, and no answer is sent either way.
        if (len >= 1 && d[0] == 0) {
            errorMarker_ = false;
            acks_++;
        }
        break;
    case VXR_WIFI_SET_PASSWD: {
        qz_vxr_ap_passwd_t r;
        if (qz_vxr_ap_passwd_unpack(d, len, &r) != 0) break;
        {
            std::lock_guard<std::mutex> g(m_);
            pwd_ = qz_wifi_text(r.au8Passwd);
        }
        reply_status(VXR_WIFI_SET_PASSWD, 65);
        break;
    }
    case VXR_WIFI_SET_MAC: {
        set_ap_mac_info_t r;
        if (set_ap_mac_info_unpack(d, len, &r) != 0) break;
        // The lock can last to the end of the case, as nothing is sent here.
        std::lock_guard<std::mutex> g(m_);
        receivers_ = r;
        break;
    }
    case VXR_WIFI_SCAN_AP: {
        // The access-point type stays silent on this command, as on the other station commands
        // below.
        if (ap) break;
        qz_vxr_scanapinfo_t r{};
        r.stScanInfo.u32ScanNum = 1;
        {
            std::lock_guard<std::mutex> g(m_);
            // The scan finds one network, named by the stored SSID, so a test can steer it with
            // set_stored_ssid().
            qz_wifi_set_text(r.stScanInfo.astApList[0].acSSID, ssid_);
        }
        QZ_U8 out[sizeof(r)];
        qz_vxr_scanapinfo_pack(&r, out, sizeof(out));
        reply(VXR_WIFI_SCAN_AP, out, sizeof(out));
        break;
    }
    case VXR_WIFI_CONNECT_AP:
        if (!ap) reply_status(VXR_WIFI_CONNECT_AP, 74);
        break;
    case VXR_WIFI_SET_STAIP:
        if (!ap) reply_status(VXR_WIFI_SET_STAIP, 49);
        break;
    case VXR_WIFI_RC_SCAN: {
        if (ap) break;
        qz_vxr_rc_scan_result_t r{};
        QZ_U8 out[sizeof(r)];
        qz_vxr_rc_scan_result_pack(&r, out, sizeof(out));
        reply(VXR_WIFI_RC_SCAN, out, sizeof(out));
        break;
    }
    default: handle_upgrade(h, d); break;
    }
}

// size is the whole payload length and may not exceed the 256 bytes of out; the largest passed in
// this switch is 137.
void FakeRadio::reply_status(QZ_U8 cmd, QZ_U32 size) {
    QZ_U8 out[256];
    bool failing;
    {
        std::lock_guard<std::mutex> g(m_);
        failing = fail_.count(cmd) != 0;
    }
    qz_vxr_wifi_status_pack(failing ? 1 : 0, size, out, sizeof(out));
    reply(cmd, out, size);
}

// Applies the script in a fixed order: silence, muting, shortening, fail flag, framing, joining.
// Shortening comes before framing, so the result is a well-formed frame with a short record and
// not a broken frame.
void FakeRadio::reply(QZ_U8 cmd, const QZ_U8* payload, QZ_U32 len) {
    if (silent_) return;
    std::vector<QZ_U8> frame(QZ_WIFIMSG_MAX_LEN);
    bool split;
    {
        std::lock_guard<std::mutex> g(m_);
        if (mute_.count(cmd) != 0) return;
        // A limit only shortens: with a limit of 10 a 74-byte reply becomes 10 bytes, while a
        // limit of 100 leaves it at 74.
        if (replyLen_[cmd] >= 0 && static_cast<QZ_U32>(replyLen_[cmd]) < len) len = replyLen_[cmd];
        // The fail flag of a scripted failure goes into records too.
        std::vector<QZ_U8> body(payload, payload + len);
        if (fail_.count(cmd) != 0 && !body.empty()) body[0] = 1;
        // Done under m_ because sender_ is shared by the loop thread and callers of send_frame().
        const int n = qz_wifimsg_make(&sender_, cmd, body.data(), len, frame.data(), frame.size());
        if (n < 0) return;
        frame.resize(n);
        if (join_ > 1) {
            held_.insert(held_.end(), frame.begin(), frame.end());
            // With join_ at 3, two replies are only stored; the third brings the count to 3 and
            // all three go out as one buffer. The swap leaves the last frame in held_, hence the
            // clear after it.
            if (++heldCount_ < join_) return;
            frame.swap(held_);
            held_.clear();
            heldCount_ = 0;
        }
        split = !split_.empty();
    }
    // Written after m_ is released, since a split write sleeps between pieces and would block the
    // getters and setters meanwhile.
    write_out(frame, split);
}

void FakeRadio::write_out(const std::vector<QZ_U8>& bytes, bool split) {
    std::vector<size_t> pieces;
    if (split) {
        std::lock_guard<std::mutex> g(m_);
        pieces = split_;
    }
    // Held for the whole buffer, pauses included, so frames from different threads can't mix on
    // the wire.
    std::lock_guard<std::mutex> w(wm_);
    const int fd = cli_.load();
    if (fd < 0) return;
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); i++) {
        // 100 bytes with pieces 10 and 20 go out as 10, 20 and 70. Pieces beyond the end of the
        // data are not used, and an empty list gives one write.
        const size_t n = i < pieces.size() ? std::min(pieces[i], bytes.size() - at) : bytes.size() - at;
        // An error or a short write gives up the rest of the buffer; loop() is the one that
        // notices a lost client.
        if (send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
        at += n;
        if (at < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

void FakeRadio::set_reply_len(QZ_U8 cmd, int len) {
    std::lock_guard<std::mutex> g(m_);
    replyLen_[cmd] = len;
}

// Muting is stored as the exception, so a command is answered until it is switched off.
void FakeRadio::set_answer(QZ_U8 cmd, bool on) {
    std::lock_guard<std::mutex> g(m_);
    if (on)
        mute_.erase(cmd);
    else
        mute_.insert(cmd);
}

void FakeRadio::set_fail(QZ_U8 cmd, bool on) {
    std::lock_guard<std::mutex> g(m_);
    if (on)
        fail_.insert(cmd);
    else
        fail_.erase(cmd);
}

void FakeRadio::set_split(std::vector<size_t> pieces) {
    std::lock_guard<std::mutex> g(m_);
    split_ = std::move(pieces);
}

void FakeRadio::set_join(int n) {
    std::lock_guard<std::mutex> g(m_);
    // Values below 1 count as 1. Replies already held are thrown away, not sent, when the number
    // changes.
    join_ = n < 1 ? 1 : n;
    held_.clear();
    heldCount_ = 0;
}

void FakeRadio::set_link(const qz_vxr_connect_info_t& link) {
    std::lock_guard<std::mutex> g(m_);
    link_ = link;
}

void FakeRadio::set_version(const std::string& v) {
    std::lock_guard<std::mutex> g(m_);
    version_ = v;
}

void FakeRadio::set_stored_ssid(const std::string& ssid, const std::string& pwd) {
    std::lock_guard<std::mutex> g(m_);
    ssid_ = ssid;
    pwd_ = pwd;
}

// Goes round the script: silence, muting, splitting and joining have no effect on these bytes.
void FakeRadio::send_raw(const std::vector<QZ_U8>& bytes) { write_out(bytes, false); }

// Takes the same way as an answer, so a silent or muted radio drops the frame and joining may hold
// it back.
void FakeRadio::send_frame(QZ_U8 cmd, const std::vector<QZ_U8>& payload) { reply(cmd, payload.data(), payload.size()); }

void FakeRadio::drop_client() {
    close_client();
    // Makes the loop leave a poll that still lists the closed descriptor.
    wake();
}

std::vector<RadioFrame> FakeRadio::received() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
}

size_t FakeRadio::count(QZ_U8 cmd) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const auto& f : got_) n += f.cmd == cmd;
    return n;
}

// Given up after ms only when this process (the code under test beside
// this radio) had that much CPU time meanwhile, or after ten times ms: a
// busy machine's late keep-alive is waited for.
bool FakeRadio::wait_until(const std::function<bool()>& pred, int ms) {
    const qz::test::Progress progress{std::chrono::milliseconds(ms)};
    for (;;) {
        // Called without m_ held, because pred may use getters that lock it.
        if (pred()) return true;
        // One last check, as the condition may have come true since the test above.
        if (progress.stuck()) return pred();
        // Some conditions (the connection) change without a notification.
        std::unique_lock<std::mutex> g(m_);
        // The short wait also covers a notification that fell between the check and this lock:
        // pred is tried again within about 20 ms.
        cv_.wait_for(g, std::chrono::milliseconds(20));
    }
}

bool FakeRadio::wait_count(QZ_U8 cmd, size_t n, int ms) {
    // Counts from the first recorded frame, not from this call, so waiting for one more needs the
    // earlier count plus 1.
    return wait_until([&] { return count(cmd) >= n; }, ms);
}

std::string FakeRadio::ssid() {
    std::lock_guard<std::mutex> g(m_);
    return ssid_;
}

std::string FakeRadio::password() {
    std::lock_guard<std::mutex> g(m_);
    return pwd_;
}

qz_vxr_channel_info_t FakeRadio::channel_list() {
    std::lock_guard<std::mutex> g(m_);
    return list_;
}

set_ap_mac_info_t FakeRadio::receivers() {
    std::lock_guard<std::mutex> g(m_);
    return receivers_;
}

}  // namespace qz::test
