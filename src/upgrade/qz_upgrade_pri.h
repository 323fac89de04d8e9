// The upgrade manager: the supervisor starts it, the IPC endpoint and the
// start-up resume hand it package requests, its USB monitor mounts sticks as
// they appear, and its upgrade monitor runs each upgrade: prepare (scan and
// every check that can be made with the programs still running), start,
// install in table order, finish, stop. Every step goes to one event handler
// (the supervisor's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "param/qz_param.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "util/qz_types.h"

typedef enum _QZ_UPGRADE_EVT : QZ_S32 {
    EM_UPGRADE_USBDEV_PLUGIN = 0,
    EM_UPGRADE_USBDEV_PLUGOUT = 1,
    EM_UPGRADE_USB_PLUGIN = 2,
    EM_UPGRADE_USB_PLUGOUT = 3,
    EM_UPGRADE_GET_PKNAME = 4,
    EM_UPGRADE_GET_VERSIONINFO = 5,
    EM_UPGRADE_SET_VERSIONINFO = 6,
    EM_UPGRADE_START = 7,
    EM_UPGRADE_BEFORE = 8,
    EM_UPGRADE_AFTER = 9,
    EM_UPGRADE_STOP = 10,
    EM_UPGRADE_FAIL = 11,
} QZ_UPGRADE_EVT_T;
static_assert(sizeof(QZ_UPGRADE_EVT_T) == 4, "events are 4-byte enums");

typedef int (*qz_upgrade_mngctrl_cb)(QZ_U32 u32Evt, void* pEvtData, QZ_U32 u32Len, void* pUser);

typedef enum DEV_TYPE : QZ_S32 {
    DEV_LOGO = 0,
    DEV_HIAPP = 1,
    DEV_HISLAVE = 2,
    DEV_WIFIAPP = 3,
    DEV_MCU = 4,
    DEV_FPGA = 5,
    DEV_OLED = 6,
    DEV_WIFIMCU = 7,
    DEV_KERNEL = 8,
} QZ_DEV_TYPE_T;

typedef struct _qz_before_info {
    QZ_DEV_TYPE_T emDevType;
    QZ_S8 szVer[4];
    QZ_S8 szFileName[256];
} qz_before_info_t;

// Record of EM_UPGRADE_AFTER: only the device type and the result are filled.
typedef struct _qz_after_info {
    qz_before_info_t stUpgradeInfo;
    QZ_S32 s32Status;
} qz_after_info_t;
static_assert(sizeof(qz_after_info_t) == 268, "after record is 268 bytes");

// The version group (receiver 96 bytes, transmitter 84).
typedef qz_param_versioninfo_t qz_upg_version_info_t;

// Longest package path a request carries (a longer one is refused, not cut).
#define QZ_UPGRADE_PATH_MAX 255
#define QZ_UPGRADE_MOUNT_DIR "/mnt/"
#define QZ_UPGRADE_LOCAL_LOGS "/tmp/cfgfs/log"
#if QZ_BUILD_RX
#define QZ_UPGRADE_STICK_LOGS "/mnt/RX_log"
#else
#define QZ_UPGRADE_STICK_LOGS "/mnt/TX_log"
#endif

// The manager record; EM_UPGRADE_START carries it.
typedef struct _qz_upgrade_mng_ctrl {
    std::atomic<QZ_U8> u8Status{0};  // 1 while the monitors run
    char szUpgradeName[QZ_UPGRADE_PATH_MAX + 1] = {};  // package of a stick run (the pending path)
    char szMountPath[QZ_UPGRADE_PATH_MAX + 1] = {};    // device being mounted
    int s32Fd = -1;                                    // the open package during a run
    QZ_U32 u32ItemNum = 0;                             // items found with good CRCs
    image_info_t stItemsImageInfo[QZ_UPGRADE_ITEM_SLOTS] = {};  // the scan; the seventh: the package record
    std::atomic<QZ_U8> u8ManualUpgrade{0};  // a package was requested by path
    std::atomic<QZ_U8> u8NeedUpgrade{0};    // the monitor should look for work
    // The requested path, and the wake-up of the upgrade monitor.
    std::mutex hReqLock;
    std::condition_variable hReqCond;
    char szManualFileName[QZ_UPGRADE_PATH_MAX + 1] = {};
    std::thread hMonitor;
    std::thread hUsbMngProc;
    qz_upgrade_mngctrl_cb fnUpgradeCtrlCb = nullptr;
    void* pUser = nullptr;
} qz_upgrade_mng_ctrl_t;

int qz_upgrade_manager_init(qz_upgrade_mngctrl_cb fnCallback, void* pUser);
// Starts the upgrade monitor and the USB monitor.
int qz_upgrade_manager_start(void);
// Records a request to install the package at szPath (a specified path).
// Returns at once; -1 before init or for an empty or over-long path.
int qz_upgrade_manager_upgrade(const char* szPath);
// Stops and joins both monitors (a run in progress ends first).
int qz_upgrade_manager_stop(void);
int qz_upgrade_manager_exit(void);
// 1 and the path when a requested package waits to be installed, else 0.
int qz_upgrade_manager_request(char* szPath, QZ_U32 u32Len);

// The version group re-read from the device file; 0 or -1.
int qz_upgrade_get_version(qz_upg_version_info_t* pstVer, QZ_U32 u32Len);
// Stores the six texts of pstVer that an upgrade changes (device mode and
// version, application, MCU, kernel, radio module) in the version group of
// the device file; other groups and fields stay as the file has them.
int qz_upgrade_set_version(const qz_upg_version_info_t* pstVer, QZ_U32 u32Len);
// 1 once qz_upgrade_set_version changed a text (the package script is then
// run at the next start).
int qz_upgrade_logo_flag(void);
// The factory group: its compiled default (the service never loads the
// factory file).
int qz_upgrade_get_devinfo(qz_param_factory_info_t* pstInfo);

// A stick's device name: "sd" followed by letters and digits, 15 characters
// at most; the name reaches the mount tool, so nothing else passes.
int qz_upgrade_usb_name_valid(const char* szName);

// One upgrade run of the package at szPath (szStickPath: the manager's copy
// of a stick's package, removed after the run). -1 when the package is not
// installable (nothing was stopped), else 0 (the unit reboots).
int _qz_upgrade_upgrade(const char* szPath, int bStick);
// Finds the package on the mounted stick (the last name in byte order with
// the board's prefix and ".ota") and copies it to the pending path
// (szUpgradeName). 0, or -1 when there is none, the copy failed, or the
// upgrade monitor refused that package before and the stick has not been
// pulled or plugged in since.
int _qz_check_upgrade_file(void);
