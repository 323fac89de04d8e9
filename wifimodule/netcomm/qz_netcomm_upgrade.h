// Module upgrade over the command protocol: the image arrives in numbered
// blocks into "/tmp/wifi.bin" with a running XOR, the end checks it, and an
// installation thread unpacks the package and runs its script, whose verdict
// is the marker "/tmp/upgrade_success" (written by the package verifier).
// One installation runs at a time; every reply goes to the requesting
// client.
#pragma once

#include "util/vxr/qz_vxr_wifi.h"
#include "wifimodule/netcomm/qz_netcomm.h"

// The build's package folder ("/tmp/wifiAppPkg_M47_STA", access point
// "..._AP") and image.
const char* qz_upgrade_pkg_dir(void);
#define QZ_UPGRADE_IMAGE "/tmp/wifi.bin"

// Command 5: a fresh record and an empty image (refused while an
// installation runs). Reply 37 bytes, sequence 0.
int qz_upgrade_start(int nClient);
// Command 6: one block (the frame's 552-byte record). Reply with the block
// expected next and the fail flag.
int qz_upgrade_block(int nClient, const qz_netcomm_frame_t* pstFrame);
// Command 7: the checksum; when it matches an image received whole, the
// installation thread starts and sends the reply when done; else fail at
// once and the image is deleted.
int qz_upgrade_end(int nClient, const qz_netcomm_frame_t* pstFrame);
// Waits for a running installation (program stop). 0.
int qz_upgrade_exit(void);
