// The receiver's on-screen reminders: the status other parts set (login,
// logout, pairing, input state, the MCU's toggle), the device information
// values they feed, and the thread that keeps one connection to the display
// process and sends it, once a second, the page of the current status.
#pragma once

#include "sys/gui/gui_net.h"
#include "util/qz_types.h"

typedef enum {
    QZ_OSD_REMINDER_NONE = 0,
    QZ_OSD_REMINDER_CHECK_VIDEO_SOURCE = 1,
    QZ_OSD_REMINDER_SEARCH_TX = 2,
    QZ_OSD_REMINDER_CONNECTING_TX = 3,
    QZ_OSD_REMINDER_CONNECTED_SUCCESS = 4,
    QZ_OSD_REMINDER_PAIR = 5,
    QZ_OSD_REMINDER_PAIR_FAIL = 6,
    QZ_OSD_REMINDER_PAIR_TIMEOUT = 7,
    QZ_OSD_REMINDER_UPGRADING = 8,
    QZ_OSD_REMINDER_UPGRADING_LOGO = 9,
    QZ_OSD_REMINDER_WIFIINFO = 10,
    QZ_OSD_REMINDER_DEVICEINFO = 11,
    QZ_OSD_REMINDER_DEVICEINFO_HIDE = 12,
    QZ_OSD_REMINDER_PAIR_SUCCESS = 13,
    QZ_OSD_REMINDER_BUTT = 14,  // count; also "nothing shown yet"
} osd_reminder_status_em;

typedef enum {
    QZ_RX_LOSS_RATE = 0,
    QZ_RX_LOSS_PKG = 1,
    QZ_RX_LOSS_FRAME = 2,
    QZ_RX_LOSS_FRAME_MODE = 3,
    QZ_WIFI_CHANNEL = 4,
    QZ_WIFI_SIGNAL = 5,
    QZ_WIFI_MCS = 6,
    QZ_WIFI_SSID = 7,
    QZ_TX_VERSION = 8,
    QZ_TX_HDMI_STATUS = 9,
} osd_info_type_em;

// What the device page and the status line show.
typedef struct _gui_device_info {
    device_info_t dev_info;
    QZ_S8 rxversion[32];  // the receiver's own version
    int hdmi_status;      // the transmitter's input status
    int lostFramemode;
} gui_device_info_t;
static_assert(sizeof(gui_device_info_t) == 128, "device information is 128 bytes");

// How long a timed status stays before the next one.
#define QZ_GUI_PAIR_RESULT_MS 10000  // fail, time-out -> searching
#define QZ_GUI_PAIR_SUCCESS_MS 2000  // success -> connected
#define QZ_GUI_CONNECTED_MS 10000    // connected -> input check or nothing
// Pause between two connection attempts.
#define QZ_GUI_RECONNECT_MS 500

// Reads the stored settings and the logo, starts the reminder thread.
// 0; -1 when the thread cannot be started. A second call: "already", 0.
int qz_sysmnggui_init(void);
// Stops and joins the thread; 0, also when not running.
int qz_sysmnggui_uninit(void);
// Any thread; 0.
int qz_sysmnggui_set_status(osd_reminder_status_em emStatus);
// NULL: -1.
int qz_sysmnggui_get_status(osd_reminder_status_em* pemStatus);
// Stores one device information value: types 0 (float) to 6 and 9 a 4-byte
// value, 7 a text, 8 the transmitter's version text. An unknown type: 0,
// nothing stored; NULL value: -1. Any thread.
int qz_sysmnggui_set_guiinfo(osd_info_type_em emType, const void* pValue);
// A copy of the device information.
int qz_sysmnggui_get_guiinfo(gui_device_info_t* pstInfo);

// Monotonic millisecond clock of the timed statuses; NULL restores the
// system's.
void qz_sysmnggui_set_clock(QZ_U64 (*pfnNow)(void));

// The reminder thread's steps, exposed so a test can drive them on a socket
// of its own without the thread:
// stored settings, logo kind and device information, as init reads them;
void qz_sysmnggui_param_init(void);
// a new connection (status memory reset; the manager now owns the socket);
void qz_sysmnggui_connected(int nSocket);
// one status pass: 0, or -1 after a failed send (the connection is closed);
int qz_sysmnggui_status_pass(void);
// closes the connection, if any.
void qz_sysmnggui_disconnect(void);
