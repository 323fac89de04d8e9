// The SoC programs' channel API for the typed buffer-channel cases.
#pragma once

#include "util/bufchan/qz_bufchan.h"

namespace qz::test::bufchan {

// Binds the typed cases to this build by handing each static member's arguments and result
// unchanged to one C function. A typed suite is parameterised by a type, so free functions have to
// be wrapped in one; the struct itself keeps no state.
struct SocApi {
    static int mkfifo(const char* n, int s) { return qz_bufchan_mkfifo(n, s); }
    static int unlink(const char* n) { return qz_bufchan_unlink(n); }
    static void* open(const char* n, int m) { return qz_bufchan_open(n, m); }
    static int close(void* h) { return qz_bufchan_close(h); }
    static int reset(void* h) { return qz_bufchan_reset(h); }
    static int writev(void* h, const iovec* v, int n) { return qz_bufchan_writev(h, v, n); }
    static int readv(void* h, const iovec* v, int n, int ms) { return qz_bufchan_readv(h, v, n, ms); }
    static AVFifo* fifo_create(int s) { return qz_av_fifo_create(s); }
    static void fifo_destroy(AVFifo* f) { qz_av_fifo_destroy(f); }
    static int fifo_writev(AVFifo* f, const iovec* v, int n) { return qz_av_fifo_writev(f, v, n); }
    static int fifo_readv(AVFifo* f, const iovec* v, int n, AVFrameIter* it) { return qz_av_fifo_readv(f, v, n, it); }
    static QZ_U64 fifo_left(AVFifo* f, AVFrameIter* it) { return qz_av_fifo_left(f, it); }
    // The iterator comes back by value and the caller passes its address to fifo_readv and
    // fifo_left, so every reader can hold an iterator of its own.
    static AVFrameIter fifo_next_frame(AVFifo* f, int c) { return qz_av_fifo_next_frame(f, c); }
    static AVFrameIter fifo_first_frame(AVFifo* f, int c) { return qz_av_fifo_first_frame(f, c); }
};

}  // namespace qz::test::bufchan
