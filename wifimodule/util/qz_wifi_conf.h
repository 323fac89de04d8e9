// Configuration files of the radio's daemons (wpa_supplicant, hostapd): one
// setting a line, written whole and atomically with mode 0600 (they hold the
// passphrase), so a power cut keeps the old file.
#pragma once

#include <string>
#include <vector>

// Writes the lines, each ended by a newline, to a specified path (through
// the path helper). A line holding a control character other than a tab
// refuses the whole file: a newline smuggled into a value would start a
// setting or a network block of its own. 0, or -1 (logged; nothing written).
int qz_wifi_write_conf(const char* szPath, const std::vector<std::string>& lines);
