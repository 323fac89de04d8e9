// Radio control shared by both module builds (grown by the station and
// access-point radio layers).
#pragma once

// Kills every running process of that name when "ps" lists one ("killall
// -kill" with the part after the last '/'). The count ps gave, -1 for a
// missing or unsafe name (only letters, digits, '_', '-', '.', '/').
int CheckPidState(const char* szName);

// 0 when wpa_supplicant reports the station associated
// (wpa_state=COMPLETED), -1 otherwise.
int CheckWireLessConnectState(void);
