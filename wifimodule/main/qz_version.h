// The module's version record, read from its information folder at start,
// and the platform-fault report that rides on the keep-alive replies.
#pragma once

// Text fields of the version record: 15 characters and a terminator.
#define QZ_VERSION_TEXT_LEN 16

// Reads the first line of "/etc/qz_info/project" and "/etc/qz_info/version"
// (at most 127 characters, cut to 15); a missing file leaves its text empty.
// 0.
int qz_version_manager(void);
// Copies the text into buf (at most size - 1 characters and a terminator; a
// size above 16 is taken as 16). 0, or -1 for no buffer.
int qz_version_get_device_project(char* pBuf, int nSize);
int qz_version_get_device_version(char* pBuf, int nSize);
// Clears the record.
int qz_version_exit(void);

// 1 once the SoC acknowledged the fault report (command 19 with a 0 byte).
void qz_set_send_system_error_flag(int nValue);
// After each keep-alive reply: while armed, reports "/tmp/sys_error" with
// command 19 to the client; the first keep-alive that finds no marker
// disarms the report for the life of the process. 0, or -1 when the report
// could not be queued.
int qz_check_system_error(int nClient);
// Arms the report again (a test's fresh start).
void qz_system_error_reset(void);
