// The radio module's build of the buffer channels: the shared channel code
// with 32-bit frame indexes, no report of a reader's too-small buffers, the
// module's exported names, and the walk / in-place write / query extras.
// Only the module includes this (its AVFifo is not the SoC programs').
#pragma once

#include <sys/uio.h>

#include "util/bufchan/bufchan_fifo.h"
#include "util/bufchan/bufchan_modes.h"
#include "util/qz_types.h"

typedef qz::bufchan::Fifo<QZ_U32> AVFifo;
typedef qz::bufchan::FrameIter<QZ_U32> AVFrameIter;

#if defined(QZ_TARGET_32)
static_assert(sizeof(AVFifo) == 32, "module frame FIFO header is 32 bytes");
#endif

// A frame's data as one or two pieces (split at the ring end). Returns
// non-zero to stop a walk.
typedef int (*qz_bufchan_walk_cb)(const struct iovec* iov, int iovcnt, void* user);
// Space for a frame as one or two pieces; returns the bytes written (0 or
// less: nothing is written).
typedef int (*qz_bufchan_fill_cb)(struct iovec* iov, int iovcnt, void* user);

// Channels, opened with the QZ_BUFCHAN_* modes (util/bufchan/bufchan_modes.h).
int BufChan_MkFifo(const char* name, int size);
int BufChan_UnLink(const char* name);
void* BufChan_Open(const char* name, int mode);
int BufChan_Close(void* handle);
int BufChan_WriteV(void* handle, const struct iovec* iov, int iovcnt);
int BufChan_ReadV(void* handle, const struct iovec* iov, int iovcnt, int milliseconds);
// Writer: frames held; reader: frames it has still to read; -1 otherwise.
int BufChan_Query(void* handle);
// One-buffer forms of WriteV / ReadV; -1 when data or length is missing.
int BufChan_Write(void* handle, const void* data, int len);
int BufChan_Read(void* handle, void* buf, int size, int milliseconds);
// cb on every retained frame (writer) or every unread frame (reader, which
// does not move) until cb returns non-zero; 0, or -1 for a bad handle.
int BufChan_Walk(void* handle, qz_bufchan_walk_cb cb, void* user);
// A frame of at most size bytes written in place by cb (writer only): cb's
// result, -1 when the frame cannot fit or cb claims more than size.
int BufChan_WriteInPlace(void* handle, int size, qz_bufchan_fill_cb cb, void* user);

// The frame FIFO underneath; not thread-safe.
AVFifo* av_fifo_create(int size);
int av_fifo_destroy(AVFifo* fifo);
int av_fifo_writev(AVFifo* fifo, const struct iovec* iov, int iovcnt);
int av_fifo_readv(AVFifo* fifo, const struct iovec* iov, int iovcnt, AVFrameIter* iter);
int av_fifo_write(AVFifo* fifo, const void* data, int len);
int av_fifo_read(AVFifo* fifo, void* buf, int size, AVFrameIter* iter);
QZ_U32 av_fifo_left(AVFifo* fifo, AVFrameIter* iter);
QZ_U32 av_fifo_length(AVFifo* fifo);
AVFrameIter av_fifo_next_frame(AVFifo* fifo, int cached);
AVFrameIter av_fifo_first_frame(AVFifo* fifo, int cached);
int av_fifo_erase(AVFifo* fifo);
int av_fifo_last(AVFifo* fifo, AVFrameIter* iter);
int av_fifo_write_generic(AVFifo* fifo, int size, qz_bufchan_fill_cb cb, void* user);
int av_fifo_foreach(AVFifo* fifo, AVFrameIter* iter, qz_bufchan_walk_cb cb, void* user);
