#include "util/dataqueue/qz_dataqueue.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_set>

#include "util/dataqueue/qz_fifo.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "util.dataqueue";

struct msg_queue_t {
    qz_fifo_t* fifo = nullptr;
    volatile QZ_U8 u8Status = 0;  // 1 running, 0 stopped; written under lock
    std::mutex lock;
    std::condition_variable condRcv;
    std::condition_variable condSnd;
    unsigned int elsize = 0;
    // Threads inside send/receive/flush; destroy frees the queue only when
    // it drops to 0 (signalled on condIdle).
    int users = 0;
    std::condition_variable condIdle;
};

// Live queues. A handle is looked up here, and counted as a user, before it
// is touched, so a call on a destroyed queue returns -1 instead of reading
// freed memory.
std::mutex g_liveLock;
std::unordered_set<msg_queue_t*> g_live;

// Enters a live queue (counted in users) or yields nullptr.
msg_queue_t* enter(QZ_HANDLE handle) {
    auto* q = static_cast<msg_queue_t*>(handle);
    std::lock_guard<std::mutex> g(g_liveLock);
    if (q == nullptr || g_live.count(q) == 0) return nullptr;
    std::lock_guard<std::mutex> ql(q->lock);
    ++q->users;
    return q;
}

// Called with q->lock held.
void leave(msg_queue_t* q) {
    if (--q->users == 0) q->condIdle.notify_all();
}

}  // namespace

int qz_dataqueue_create(QZ_U32 u32MsgSize, QZ_U32 u32MaxMsgNum, QZ_HANDLE* phandle) {
    if (phandle == nullptr || u32MsgSize == 0 || u32MaxMsgNum == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    QZ_U64 cap = static_cast<QZ_U64>(u32MsgSize) * u32MaxMsgNum;
    // The byte FIFO counts stored bytes in an int.
    if (cap > 0x7fffffffu) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameters!\n");
        return -1;
    }
    msg_queue_t* q = nullptr;
    try {
        q = new msg_queue_t;
    } catch (const std::bad_alloc&) {
        return -1;
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "MsgQueue = %p create failure!\n", static_cast<void*>(q));
        return -1;
    }
    q->fifo = qz_fifo_alloc(static_cast<unsigned int>(cap));
    if (q->fifo == nullptr) {
        delete q;
        return -1;
    }
    q->elsize = u32MsgSize;
    q->u8Status = 1;
    {
        std::lock_guard<std::mutex> g(g_liveLock);
        g_live.insert(q);
    }
    *phandle = q;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "MsgQueue = %p create successed!\n", static_cast<void*>(q));
    return 0;
}

int qz_dataqueue_send(QZ_HANDLE handle, const void* pMsgBuf, QZ_U32 /*u32MsgSize*/, QZ_U8 u8Block) {
    if (pMsgBuf == nullptr) return -1;
    msg_queue_t* q = enter(handle);
    if (q == nullptr) return -1;
    std::unique_lock<std::mutex> lk(q->lock);
    int el = static_cast<int>(q->elsize);
    while (q->u8Status == 1 && qz_fifo_space(q->fifo) < el) {
        if (!u8Block) {
            leave(q);
            return -1;
        }
        q->condSnd.wait(lk);
    }
    if (q->u8Status != 1) {
        leave(q);
        return -1;
    }
    qz_fifo_generic_write(q->fifo, const_cast<void*>(pMsgBuf), el, nullptr);
    q->condRcv.notify_one();
    leave(q);
    return el;
}

int qz_dataqueue_receive(QZ_HANDLE handle, void* pMsgBuf, QZ_U32 /*u32MsgSize*/, QZ_U8 u8Block) {
    if (pMsgBuf == nullptr) return -1;
    msg_queue_t* q = enter(handle);
    if (q == nullptr) return -1;
    std::unique_lock<std::mutex> lk(q->lock);
    int el = static_cast<int>(q->elsize);
    while (q->u8Status == 1 && qz_fifo_size(q->fifo) < el) {
        if (!u8Block) {
            leave(q);
            return -1;
        }
        q->condRcv.wait(lk);
    }
    if (q->u8Status != 1 || qz_fifo_size(q->fifo) < el) {
        leave(q);
        return -1;
    }
    qz_fifo_generic_read(q->fifo, pMsgBuf, el, nullptr);
    q->condSnd.notify_one();
    leave(q);
    return el;
}

namespace {

// With q->lock held.
int flush_locked(msg_queue_t* q) {
    int n = qz_fifo_size(q->fifo);
    qz_fifo_reset(q->fifo);
    q->condSnd.notify_all();
    q->condRcv.notify_all();
    return n;
}

}  // namespace

int qz_dataqueue_flush(QZ_HANDLE handle) {
    msg_queue_t* q = enter(handle);
    if (q == nullptr) return -1;
    std::lock_guard<std::mutex> g(q->lock);
    int n = flush_locked(q);
    leave(q);
    return n;
}

int qz_dataqueue_destroy(QZ_HANDLE handle) {
    auto* q = static_cast<msg_queue_t*>(handle);
    {
        std::lock_guard<std::mutex> g(g_liveLock);
        // Unknown or already destroyed: nothing to release.
        if (q == nullptr || g_live.erase(q) == 0) return 0;
    }
    {
        std::unique_lock<std::mutex> lk(q->lock);
        q->u8Status = 0;
        flush_locked(q);
        q->condIdle.wait(lk, [q] { return q->users == 0; });
    }
    qz_fifo_freep(&q->fifo);
    delete q;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "MsgQueue destroy successed!\n");
    return 0;
}
