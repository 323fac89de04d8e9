// Named buffer channels over the frame FIFO: a process-wide list of
// channels, each with its own lock and condition, and writer/reader handles.
// Shared by every build of the channels; Index is the frame index width and
// PrintOversize whether a reader's too-small buffers are reported.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "util/bufchan/bufchan_fifo.h"

namespace qz::bufchan {

enum { kWriter = 1, kReader = 2 };

// The channel lock. The writer and the readers hold it only for one copy,
// so a waiter spins briefly before it sleeps (adaptive mutex): under a busy
// channel that saves a futex round trip per frame.
class ChanLock {
public:
    ChanLock() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~ChanLock() { pthread_mutex_destroy(&m_); }
    ChanLock(const ChanLock&) = delete;
    ChanLock& operator=(const ChanLock&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    pthread_mutex_t* native() { return &m_; }

private:
    pthread_mutex_t m_;
};

// Broadcast when a frame is written. Its timed waits run on CLOCK_MONOTONIC,
// so a step of the wall clock neither stretches nor cuts a read's time-out.
class ChanCond {
public:
    ChanCond() {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&c_, &a);
        pthread_condattr_destroy(&a);
    }
    ~ChanCond() { pthread_cond_destroy(&c_); }
    ChanCond(const ChanCond&) = delete;
    ChanCond& operator=(const ChanCond&) = delete;
    void broadcast() { pthread_cond_broadcast(&c_); }
    // false once the absolute monotonic deadline has passed.
    bool wait_until(ChanLock& l, const timespec& deadline) {
        return pthread_cond_timedwait(&c_, l.native(), &deadline) != ETIMEDOUT;
    }

private:
    pthread_cond_t c_;
};

// A monotonic deadline `ms` milliseconds from now.
inline timespec deadline_after(int ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec > 999999999L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

template <typename Index>
struct Pool {
    char name[128];
    Fifo<Index>* fifo = nullptr;
    ChanCond cond;
    ChanLock lock;  // the FIFO and every reader position on this channel
    Pool* next = nullptr;
    int handles = 0;  // open handles, under the list lock
};

template <typename Index>
struct PoolCtx {
    int type;  // kWriter or kReader
    Pool<Index>* pool;
    FrameIter<Index> iter;
};

template <typename Index, bool PrintOversize>
class Channels {
public:
    using P = Pool<Index>;
    using Ctx = PoolCtx<Index>;

    static int mkfifo(const char* name, int size) {
        if (name == nullptr || name[0] == '\0' || size <= 0) return -1;
        std::lock_guard<std::mutex> g(lockpool_);
        if (find_locked(name) != nullptr) return -1;
        P* p = new (std::nothrow) P;
        if (p == nullptr) return -1;
        p->fifo = fifo_create<Index>(size);
        if (p->fifo == nullptr) {
            delete p;
            return -1;
        }
        // At most 128 characters, with no terminator when all are used.
        memset(p->name, 0, sizeof(p->name));
        memcpy(p->name, name, strnlen(name, sizeof(p->name)));
        p->next = first_pool_;
        first_pool_ = p;
        return 0;
    }

    // Refused while handles are open: they hold plain pointers to the channel.
    static int unlink(const char* name) {
        if (name == nullptr || name[0] == '\0') return -1;
        P* p;
        {
            std::lock_guard<std::mutex> g(lockpool_);
            P** link = &first_pool_;
            while (*link != nullptr && strncmp((*link)->name, name, sizeof((*link)->name)) != 0) link = &(*link)->next;
            p = *link;
            if (p == nullptr || p->handles != 0) return -1;
            *link = p->next;
        }
        fifo_destroy(p->fifo);
        delete p;
        return 0;
    }

    // mode: 2/3 start at the newest point, 10/11 at the oldest frame; 3/11
    // move an overrun reader to the oldest frame, 2/10 to the newest point;
    // 4 is the writer.
    static Ctx* open(const char* name, int mode) {
        if (name == nullptr || name[0] == '\0') return nullptr;
        struct ModeRow {
            int mode, type, cached;
            bool oldest;
        };
        static constexpr ModeRow kModes[] = {
            {2, kReader, 0, false}, {3, kReader, 1, false}, {4, kWriter, 0, false},
            {10, kReader, 0, true}, {11, kReader, 1, true},
        };
        const ModeRow* row = nullptr;
        for (const ModeRow& r : kModes) {
            if (r.mode == mode) row = &r;
        }
        if (row == nullptr) return nullptr;
        Ctx* h = new (std::nothrow) Ctx{};
        if (h == nullptr) return nullptr;
        P* p;
        {
            std::lock_guard<std::mutex> g(lockpool_);
            p = find_locked(name);
            if (p == nullptr) {
                delete h;
                return nullptr;
            }
            p->handles++;
        }
        h->type = row->type;
        h->pool = p;
        std::lock_guard<ChanLock> g(p->lock);
        h->iter = row->oldest ? p->fifo->oldest(row->cached) : p->fifo->newest(row->cached);
        return h;
    }

    static int close(Ctx* h) {
        if (h == nullptr) return -1;
        if (h->pool != nullptr) {
            std::lock_guard<std::mutex> g(lockpool_);
            h->pool->handles--;
        }
        delete h;
        return 0;
    }

    // Writer: drops every frame. Reader: skips everything unread.
    static int reset(Ctx* h) {
        if (h == nullptr || h->pool == nullptr || (h->type != kWriter && h->type != kReader)) return -1;
        std::lock_guard<ChanLock> g(h->pool->lock);
        if (h->type == kWriter) {
            h->pool->fifo->erase();
        } else {
            h->pool->fifo->to_newest(&h->iter);
        }
        return 0;
    }

    static int writev(Ctx* h, const iovec* iov, int iovcnt) {
        if (h == nullptr || h->type != kWriter || h->pool == nullptr || iov == nullptr || iovcnt <= 0) return -1;
        P* p = h->pool;
        std::lock_guard<ChanLock> g(p->lock);
        int n = p->fifo->writev(iov, iovcnt);
        if (n > 0) p->cond.broadcast();
        return n;
    }

    // The frame length; 0 when none came within `milliseconds` (<= 0: no
    // wait); -1 for a bad call or a frame larger than the iovecs. Such a
    // frame stays in front of this reader: the caller must give larger
    // buffers or reset the handle, or every later read fails the same way.
    static int readv(Ctx* h, const iovec* iov, int iovcnt, int milliseconds) {
        if (h == nullptr || h->type != kReader || h->pool == nullptr || iov == nullptr || iovcnt <= 0) return -1;
        P* p = h->pool;
        timespec deadline{};
        if (milliseconds > 0) deadline = deadline_after(milliseconds);
        std::lock_guard<ChanLock> g(p->lock);
        for (;;) {
            int n = p->fifo->template readv<PrintOversize>(iov, iovcnt, &h->iter);
            if (n != 0) return n;
            if (milliseconds <= 0) return 0;
            // A wait cut short by a signal or a spurious wake-up tries again
            // with the same deadline. One that timed out looks once more: a
            // frame written before the deadline is this reader's even when
            // the thread got the processor back after it.
            if (!p->cond.wait_until(p->lock, deadline))
                return p->fifo->template readv<PrintOversize>(iov, iovcnt, &h->iter);
        }
    }

    // Writer: frames held. Reader: frames it has still to read.
    static int query(Ctx* h) {
        if (h == nullptr || h->pool == nullptr || (h->type != kWriter && h->type != kReader)) return -1;
        std::lock_guard<ChanLock> g(h->pool->lock);
        Fifo<Index>* f = h->pool->fifo;
        return static_cast<int>(h->type == kWriter ? f->length() : f->left(&h->iter));
    }

    // fn(pieces, count) on every retained frame (writer) or every frame the
    // reader has still to read (its position does not move); stops when fn
    // returns non-zero.
    template <typename Fn>
    static int walk(Ctx* h, Fn&& fn) {
        if (h == nullptr || h->pool == nullptr || (h->type != kWriter && h->type != kReader)) return -1;
        std::lock_guard<ChanLock> g(h->pool->lock);
        Fifo<Index>* f = h->pool->fifo;
        return f->foreach(h->type == kWriter ? f->oldest(0) : h->iter, fn);
    }

    // A frame of at most `size` bytes written in place by fn (see
    // Fifo::write_generic); wakes the readers when one was written.
    template <typename Fn>
    static int write_in_place(Ctx* h, int size, Fn&& fn) {
        if (h == nullptr || h->type != kWriter || h->pool == nullptr) return -1;
        P* p = h->pool;
        std::lock_guard<ChanLock> g(p->lock);
        int n = p->fifo->write_generic(size, fn);
        if (n > 0) p->cond.broadcast();
        return n;
    }

    // Runs fn(fifo, ctx) under the channel lock (for queries built on top).
    template <typename Fn>
    static int locked(Ctx* h, Fn&& fn) {
        if (h == nullptr || h->pool == nullptr) return -1;
        std::lock_guard<ChanLock> g(h->pool->lock);
        return fn(h->pool->fifo, h);
    }

private:
    static P* find_locked(const char* name) {
        for (P* p = first_pool_; p != nullptr; p = p->next) {
            if (strncmp(p->name, name, sizeof(p->name)) == 0) return p;
        }
        return nullptr;
    }

    static inline std::mutex lockpool_;
    static inline P* first_pool_ = nullptr;
};

}  // namespace qz::bufchan
