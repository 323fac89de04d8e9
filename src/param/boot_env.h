// Boot-environment variables ("hardid", "logo") through the boot loader's
// tools "/bin/fw_printenv" and "/bin/fw_setenv".
#pragma once

#include "util/qz_types.h"

// Longest command line the writer accepts ("/bin/fw_setenv name value").
#define QZ_ENV_CMD_MAX 128

// Reads one variable into szVal (u32ValLen bytes, value NUL-terminated).
// 0 when found and it fits, else -1.
int qz_env_param_get(const char* szName, char* szVal, QZ_U32 u32ValLen);
// Sets one variable; an empty value removes it. A name or value that could
// not be passed whole (control characters, '=' in the name, a command line
// over QZ_ENV_CMD_MAX bytes) is refused. 0, or -1 when refused or the tool
// failed.
int qz_env_param_set(const char* szName, const char* szVal);
