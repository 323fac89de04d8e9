// Frame FIFO shared by every build of the buffer channels: a byte ring of
// [u32 length][data] records that may wrap at the ring end, one writer that
// drops the oldest frames for room, readers with their own positions.
//
// The index type is a parameter: the SoC programs count frames in 64 bits,
// the radio module's build in 32 bits. Index comparisons are modular, so
// both widths stay correct when the count wraps.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qz::bufchan {

template <typename Index>
struct FrameIter {
    int cached;      // 1: an overrun reader resumes at the oldest frame
    Index index;     // next frame to read
    uint8_t* frame;  // its record in the ring (the write point at the end)
};

// One allocation: this header directly followed by the ring of bufsiz bytes.
template <typename Index>
struct Fifo {
    uint32_t wndx;     // bytes written, modulo 2^32
    uint32_t rndx;     // bytes dropped, modulo 2^32
    uint8_t* wptr;     // where the next record goes
    uint8_t* rptr;     // record of the oldest retained frame
    Index first;       // index of the oldest retained frame
    Index next;        // index the next written frame gets
    int bufsiz;        // ring size in bytes
    uint8_t* bufend;   // one past the ring

    uint8_t* ring() { return reinterpret_cast<uint8_t*>(this + 1); }
    uint32_t used() const { return wndx - rndx; }
    uint32_t space() const { return static_cast<uint32_t>(bufsiz) - used(); }
    Index held() const { return static_cast<Index>(next - first); }

    // p + off inside the ring (off never exceeds the ring size).
    uint8_t* advance(uint8_t* p, size_t off) {
        p += off;
        if (p >= bufend) p -= bufsiz;
        return p;
    }
    // Copies in and out of the ring in at most two pieces.
    uint8_t* put(uint8_t* at, const void* src, size_t len) {
        size_t first_piece = static_cast<size_t>(bufend - at);
        if (len <= first_piece) {
            memcpy(at, src, len);
        } else {
            memcpy(at, src, first_piece);
            memcpy(ring(), static_cast<const uint8_t*>(src) + first_piece, len - first_piece);
        }
        return advance(at, len);
    }
    const uint8_t* get(const uint8_t* at, void* dst, size_t len) {
        size_t first_piece = static_cast<size_t>(bufend - at);
        if (len <= first_piece) {
            memcpy(dst, at, len);
        } else {
            memcpy(dst, at, first_piece);
            memcpy(static_cast<uint8_t*>(dst) + first_piece, ring(), len - first_piece);
        }
        return advance(const_cast<uint8_t*>(at), len);
    }
    uint32_t length_at(const uint8_t* rec) {
        uint32_t len;
        get(rec, &len, sizeof(len));
        return len;
    }

    void drop_oldest() {
        uint32_t len = length_at(rptr);
        first++;
        rptr = advance(rptr, static_cast<size_t>(len) + 4);
        rndx += len + 4;
    }
    void erase() {
        while (first != next) drop_oldest();
    }

    // A reader position is valid while first <= index <= next.
    bool valid(const FrameIter<Index>& it) const {
        return static_cast<Index>(it.index - first) <= static_cast<Index>(next - first);
    }
    FrameIter<Index> newest(int cached) { return FrameIter<Index>{cached, next, wptr}; }
    FrameIter<Index> oldest(int cached) { return FrameIter<Index>{cached, first, rptr}; }
    void to_newest(FrameIter<Index>* it) {
        it->index = next;
        it->frame = wptr;
    }

    // Frames the reader has still to read, after moving an overrun reader.
    Index left(FrameIter<Index>* it) {
        if (!valid(*it)) *it = it->cached ? oldest(it->cached) : newest(it->cached);
        return static_cast<Index>(next - it->index);
    }

    // The frame length, or -1 when the frame can never fit.
    int writev(const iovec* iov, int iovcnt) {
        uint64_t total = 0;
        for (int i = 0; i < iovcnt; i++) total += iov[i].iov_len;
        if (total > INT32_MAX || total + 4 > static_cast<uint64_t>(bufsiz)) return -1;
        uint32_t need = static_cast<uint32_t>(total) + 4;
        while (space() < need) drop_oldest();
        uint32_t len = static_cast<uint32_t>(total);
        wptr = put(wptr, &len, sizeof(len));
        for (int i = 0; i < iovcnt; i++) {
            if (iov[i].iov_len != 0) wptr = put(wptr, iov[i].iov_base, iov[i].iov_len);
        }
        wndx += need;
        next++;
        return static_cast<int>(len);
    }

    // Frames held.
    Index length() const { return held(); }

    // The pieces of `len` bytes starting at p: one, or two when they run
    // past the ring end.
    int pieces(uint8_t* p, size_t len, iovec out[2]) {
        size_t first_piece = static_cast<size_t>(bufend - p);
        if (len <= first_piece) {
            out[0] = {p, len};
            return 1;
        }
        out[0] = {p, first_piece};
        out[1] = {ring(), len - first_piece};
        return 2;
    }

    // Calls fn(pieces, count) for each frame from a copy of `it` until fn
    // returns non-zero or no frame is left. A copy the writer has overrun
    // points into overwritten bytes: it is first moved as its reader would be.
    template <typename Fn>
    int foreach(FrameIter<Index> it, Fn&& fn) {
        left(&it);
        while (it.index != next) {
            uint32_t len = length_at(it.frame);
            uint8_t* data = advance(it.frame, 4);
            iovec iov[2];
            int n = pieces(data, len, iov);
            if (fn(iov, n) != 0) break;
            it.frame = advance(data, len);
            it.index++;
        }
        return 0;
    }

    // Lets fn write a frame of at most `size` bytes in place: fn gets the
    // free space after the length slot as one or two pieces and returns the
    // bytes it wrote. Room is made first as for writev. Returns fn's result;
    // -1 when the frame can never fit, or when fn claims more than `size`
    // (nothing is committed then: the claim would run over older frames).
    template <typename Fn>
    int write_generic(int size, Fn&& fn) {
        if (size < 0 || static_cast<uint64_t>(size) + 4 > static_cast<uint64_t>(bufsiz)) return -1;
        uint32_t need = static_cast<uint32_t>(size) + 4;
        while (space() < need) drop_oldest();
        iovec iov[2];
        int n = pieces(advance(wptr, 4), static_cast<size_t>(size), iov);
        int wrote = fn(iov, n);
        if (wrote > size) return -1;
        if (wrote > 0) {
            uint32_t len = static_cast<uint32_t>(wrote);
            put(wptr, &len, sizeof(len));
            wptr = advance(wptr, static_cast<size_t>(len) + 4);
            wndx += len + 4;
            next++;
        }
        return wrote;
    }

    // The frame length, 0 when nothing is left, -1 when the frame is larger
    // than the iovecs together (the reader stays where it is).
    template <bool Print>
    int readv(const iovec* iov, int iovcnt, FrameIter<Index>* it) {
        if (left(it) == 0) return 0;
        uint32_t len = length_at(it->frame);
        uint64_t space = 0;
        for (int i = 0; i < iovcnt; i++) space += iov[i].iov_len;
        if (space < len) {
            if constexpr (Print) printf("space = %d, fr.size = %d\n", static_cast<int>(space), static_cast<int>(len));
            return -1;
        }
        const uint8_t* p = advance(it->frame, 4);
        uint32_t remain = len;
        for (int i = 0; i < iovcnt && remain > 0; i++) {
            size_t n = iov[i].iov_len < remain ? iov[i].iov_len : remain;
            p = get(p, iov[i].iov_base, n);
            remain -= static_cast<uint32_t>(n);
        }
        it->frame = const_cast<uint8_t*>(p);
        it->index++;
        return static_cast<int>(len);
    }
};

template <typename Index>
Fifo<Index>* fifo_create(int size) {
    if (size <= 0) return nullptr;
    void* mem = malloc(sizeof(Fifo<Index>) + static_cast<size_t>(size));
    if (mem == nullptr) return nullptr;
    auto* f = new (mem) Fifo<Index>{};
    f->bufsiz = size;
    f->wptr = f->rptr = f->ring();
    f->bufend = f->ring() + size;
    return f;
}

template <typename Index>
void fifo_destroy(Fifo<Index>* f) {
    free(f);
}

}  // namespace qz::bufchan
