// Buffer channels: named in-process frame FIFOs with one writer that never
// blocks (it drops the oldest frames) and any number of readers, each with
// its own position.
#pragma once

#include <sys/uio.h>

#include "util/bufchan/bufchan_fifo.h"
#include "util/bufchan/bufchan_modes.h"
#include "util/qz_types.h"


// Channels are thread-safe; handles are void*.
int qz_bufchan_mkfifo(const char* name, int size);
// -1 also while any handle on the channel is still open.
int qz_bufchan_unlink(const char* name);
void* qz_bufchan_open(const char* name, int mode);
int qz_bufchan_close(void* handle);
int qz_bufchan_reset(void* handle);
int qz_bufchan_writev(void* handle, const struct iovec* iov, int iovcnt);
// Frame length, 0 on time-out, -1 on a bad call or when the frame is larger
// than the iovecs; in that case the frame stays next for this handle, so the
// caller must retry with larger buffers or qz_bufchan_reset the handle.
int qz_bufchan_readv(void* handle, const struct iovec* iov, int iovcnt, int milliseconds);

// The frame FIFO underneath; not thread-safe (the channel lock is held
// around it).
typedef qz::bufchan::Fifo<QZ_U64> AVFifo;
typedef qz::bufchan::FrameIter<QZ_U64> AVFrameIter;

AVFifo* qz_av_fifo_create(int size);
int qz_av_fifo_destroy(AVFifo* fifo);
int qz_av_fifo_writev(AVFifo* fifo, const struct iovec* iov, int iovcnt);
int qz_av_fifo_readv(AVFifo* fifo, const struct iovec* iov, int iovcnt, AVFrameIter* iter);
QZ_U64 qz_av_fifo_left(AVFifo* fifo, AVFrameIter* iter);
AVFrameIter qz_av_fifo_next_frame(AVFifo* fifo, int cached);
AVFrameIter qz_av_fifo_first_frame(AVFifo* fifo, int cached);
int qz_av_fifo_erase(AVFifo* fifo);
int qz_av_fifo_last(AVFifo* fifo, AVFrameIter* iter);
