// Reads of the upgrade service that survive signals and short reads.
#pragma once

#include <sys/types.h>

#include <cstddef>

// read() repeated while interrupted (EINTR); its result otherwise.
int safe_read(int fd, void* buf, size_t count);
// Reads until len bytes, end of file or an error; the bytes read, or -1 when
// an error came before any byte.
int full_read(int fd, void* buf, size_t len);
// As full_read, at offset pos (the descriptor's position is not used).
long full_pread(int fd, void* buf, size_t len, off_t pos);
