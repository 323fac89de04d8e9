// Whole-file writes that survive a power cut: the reader finds the old
// content or the new one, never a mix or an empty file.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes len bytes as the whole content of a specified path (resolved
// through qz_path): a temporary file beside it with the given mode, fsync,
// rename over the old file, then the folder synced. 0, or -1 with errno set
// (the old file is left as it was and the temporary file removed).
int qz_file_write_atomic(const char* szPath, const void* pData, size_t len, mode_t mode);
