// The radio module's part of an upgrade run: the connection made at the
// start (usb0 set up, the module's factory address, port 11112), the image
// sent as 512-byte blocks (5, 6..., 7 with the XOR of every byte), the
// module's verdict, and its restart (9).
#pragma once

#include "upgrade/qz_upgrade.h"
#include "upgrade/qz_upgrade_pkg.h"
#include "util/qz_types.h"

#if QZ_BUILD_RX
#define QZ_UPGRADE_USB0_CFG \
    "ifconfig usb0 192.168.218.20 netmask 255.255.255.0; route add default gw 192.168.218.1 dev usb0"
#else
#define QZ_UPGRADE_USB0_CFG \
    "ifconfig usb0 192.168.218.10 netmask 255.255.255.0; route add default gw 192.168.218.1 dev usb0"
#endif
#define QZ_UPGRADE_CONNECT_TRIES 11

// Runs the build's usb0 set-up line.
int _qz_upgrade_wifiapp_cfg(void);
// Sets up usb0 and connects to the module (hWifiHandle); 0 or -1.
int _qz_upgrade_wifiapp_connect(qz_upgrade_ctrl_t* pstCtrl);
// The item's transfer and the module's verdict; 0 or -1.
int _qz_upgrade_wifiapp(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem);
int _qz_upgrade_wifiapp_do(qz_upgrade_ctrl_t* pstCtrl, image_info_t* pstItem);
// 7 with the checksum, then the verdict (suc of the module's 7).
int _qz_upgrade_wifiapp_end(qz_upgrade_ctrl_t* pstCtrl, QZ_U8 u8CheckSum);
// 9, then a rest while the module restarts.
int _qz_upgrade_wifiapp_reboot(qz_upgrade_ctrl_t* pstCtrl);

// Test seam: the module's address and port instead of the factory record's
// and 11112 (NULL restores them).
void qz_upgrade_wifiapp_set_peer(const char* szAddr, QZ_U16 u16Port);
