// The receiver's additions to the network configuration: usb0 gets a MAC
// derived from the unit's factory MAC (never the radio module's fixed
// default), and br0 moves to an address of the transmitter's network by
// DHCP once the radio link is up, which also makes the module link
// reconnect. Module-private (the control entry and the monitor call in).
#pragma once

#include "sys/netcfg/qz_netcfg_radio.h"

#if defined(QZ_BUILD_RX)
// The address usb0 has until it is given the unit's own.
#define QZ_NETCFG_USB0_VENDOR_MAC "6E:02:AB:96:F8:B2"
// br0's placeholder while DHCP runs, and eth0's address afterwards.
#define QZ_NETCFG_DHCP_WAIT_ADDR "192.168.218.15"
#define QZ_NETCFG_ETH0_ADDR "192.168.218.25"
// br0's address is read this often, at most this many times.
#define QZ_NETCFG_DHCP_POLL_MS 100
#define QZ_NETCFG_DHCP_POLLS 101

// 1 makes the module link's next keep-alive step report a time-out (the
// link reconnects); that step clears it. Any thread.
void qz_netcfg_set_udhcpc_status(QZ_U32 u32Value);
// usb0 gets "B2:" and the last five octets of the factory MAC (owner
// callback 10: 12 hex digits, else nothing is run and -1). 0 once the
// commands ran.
int qz_network_change_usb0_mac(qz_netcfg_ctrl_t* pstCtrl);
// Control 49: usb0 missing, or still at the module's default MAC, gets the
// derived MAC. 0.
int qz_netcfg_check_usb0_exist(qz_netcfg_ctrl_t* pstCtrl);
// The DHCP move of br0 (runs on the monitor thread for up to about 10.5 s;
// a stop of the monitor ends it within one poll). 0, or -1 when stopped.
int qz_netcfg_changeip(qz_netcfg_ctrl_t* pstCtrl);
// The monitor's rule, once per pass with a good address: moves br0 once
// after the radio link comes up, and again after a pairing started while
// the link was down.
void qz_netcfg_ipchange_rule(qz_netcfg_ctrl_t* pstCtrl);
// The rule's memory starts over with each monitor thread.
void qz_netcfg_ipchange_reset(void);
// Period of br0's address poll (tests shorten it); 0 restores 100 ms.
void qz_netcfg_set_dhcp_poll_ms(int nMs);
#endif
