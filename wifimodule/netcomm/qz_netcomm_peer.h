// Who may use the command server: it installs firmware and sets or returns
// the passphrase, so only the unit's own SoC is served. The SoC sits behind
// the SoC-facing interface (a setting, default usb0), which on a module is
// a port of the bridge br0: a peer counts as the SoC when the kernel's
// neighbour entry for its address lies on that interface, or when the
// bridge learned the entry's MAC on that port.
#pragma once

#include <netinet/in.h>

#include <string>

// File holding the SoC-facing interface name (first line).
#define QZ_NETCOMM_SOC_PORT_FILE "/etc/qz_info/soc_port"
#define QZ_NETCOMM_SOC_PORT_DEFAULT "usb0"

// The interface named by the setting, or the default.
std::string qz_netcomm_soc_port(void);

// 0 when the peer may stay: loopback, a neighbour on the port, or a MAC the
// bridge learned on the port. -1 otherwise (also when the port is missing).
int qz_netcomm_peer_allowed(const struct sockaddr_in* pstPeer, const char* szPort);
