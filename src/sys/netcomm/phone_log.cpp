/*
 * Answers a phone's log request by packing the log directory into an archive and sending it in
 * numbered chunks from a worker thread. qz_phone_getlog_proc starts the thread, and
 * send_log_handle builds, sends and deletes the archive. One static record holds the state, so a
 * single upload runs at a time: u8GetLogStatus tells whether the thread is busy, and bLive,
 * guarded by mtx, whether its session may still be written to. Closing the session only clears
 * bLive, while qz_phone_getlog_stop also waits for the thread.
 */
#include "sys/netcomm/phone_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "util/log/qz_log.h"
#include "util/misc/qz_cmd.h"
#include "util/misc/qz_path.h"
#include "util/vxr/qz_vxr.h"

namespace {

const char* const kLog = "sys.netcomm";
// Pacing between chunks, as phone apps expect them.
constexpr auto kChunkGap = std::chrono::milliseconds(20);

// The unit's one log upload.
struct qz_netphone_getlog_t {
    QZ_U8 command = 0;
    std::atomic<int> u8GetLogStatus{0};  // 1 while an upload runs
    qz_net_session_t* pHandle = nullptr;  // written before the thread starts
    // Used by the thread for every chunk, so the control record must outlive it;
    // qz_phone_getlog_stop gives that point.
    const qz_netcomm_ctrl_t* pstNetCommCtrl = nullptr;
    std::thread thread;
    // Held by the thread around every chunk it writes. The session's close
    // clears bLive under it, so no chunk goes to a session that is gone
    // (whose address a new session may already have).
    std::mutex mtx;
    std::condition_variable cv;
    bool bLive = false;
    // A program leaving without its channel's destroy still ends the thread.
    ~qz_netphone_getlog_t() {
        {
            std::lock_guard<std::mutex> g(mtx);
            bLive = false;
        }
        cv.notify_all();
        // Destroying a std::thread that is still joinable would terminate the program.
        if (thread.joinable()) thread.join();
    }
};

qz_netphone_getlog_t s_stGetLog;

int send_logfile(qz_netphone_getlog_t* info, QZ_U8 kind, QZ_U16 len, QZ_U16 seq, const QZ_U8* data) {
    // Zeroed because the whole record is sent even for a short last chunk; len tells how many data
    // bytes count.
    vxr_vxrget_log_t rec{};
    rec.cmd = kind;
    rec.len = len;
    rec.seq = seq;
    memcpy(rec.data, data, len);
    QZ_U8 out[sizeof(rec)];
    vxr_vxrget_log_pack(&rec, out, sizeof(out));
    return qz_phone_write_callback(info->pstNetCommCtrl, info->pHandle, info->command, out, sizeof(out));
}

// The archive of the log directory, built without a shell.
void tar_archive(const char* archive) {
    // With -C the names inside the archive start at "log" and not at the full path.
    const std::string dir = qz_path("/tmp/cfgfs/");
    const char* argv[] = {"tar", "-C", dir.c_str(), "-zcf", archive, "log", nullptr};
    const int rc = qz_run_argv(argv);
    // Status 1 is tar's "a file changed as we read it": live logs do.
    if (rc != 0) QZ_LOG(kLog, QZ_LOG_WARN, "tar exit status %d", rc);
}

std::atomic<void (*)(const char*)> s_pfnBuild{tar_archive};

void send_log_handle(qz_netphone_getlog_t* info) {
    const std::string archive = qz_path(QZ_PHONE_LOG_ARCHIVE);
    // The builder returns nothing; if it leaves no archive, the open below fails and no chunk is
    // sent.
    s_pfnBuild.load()(archive.c_str());
    struct stat st;
    const QZ_U64 size = stat(archive.c_str(), &st) == 0 ? static_cast<QZ_U64>(st.st_size) : 0;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "------- storeLogName = %s, devStoreOriLogPkgName = %s, size:%llu", "log",
           QZ_PHONE_LOG_ARCHIVE, static_cast<unsigned long long>(size));
    FILE* f = fopen(archive.c_str(), "rb");
    if (f == nullptr) {
        QZ_LOG(kLog, QZ_LOG_WARN, "open file fail");
    } else {
        QZ_U8 buf[QZ_VXRGET_LOG_DATA_LEN];
        QZ_U64 sent = 0;
        QZ_U16 seq = 0;
        while (info->u8GetLogStatus.load() == 1) {
            const size_t n = fread(buf, 1, sizeof(buf), f);
            if (n == 0) {
                if (feof(f)) QZ_LOG(kLog, QZ_LOG_DEBUG, "------- SEND_LOG_FILE_COMPLETE");
                break;
            }
            sent += n;
            seq++;
            // COMPLETE is tested first, so an archive that fits one chunk goes out as a single
            // COMPLETE with seq 1. One of two and a half chunks gives START, CONTINUE, COMPLETE
            // with seq 1, 2, 3.
            const QZ_U8 kind = sent == size ? SEND_LOG_FILE_COMPLETE
                                            : (seq == 1 ? SEND_LOG_FILE_START : SEND_LOG_FILE_CONTINUE);
            // One lock spans the bLive test and the write, so a close cannot slip in between. The
            // owner's write therefore runs with mtx held and must not call
            // qz_phone_getlog_session_closed or qz_phone_getlog_stop from this thread.
            std::unique_lock<std::mutex> g(info->mtx);
            if (!info->bLive) break;
            if (send_logfile(info, kind, static_cast<QZ_U16>(n), seq, buf) != 0) {
                QZ_LOG(kLog, QZ_LOG_WARN, "--- phoneApp --- write failure, upload ended");
                break;
            }
            QZ_LOG(kLog, QZ_LOG_DEBUG, "--- phoneApp --- _qz_send_logfile cmd:%d len:%zu seq:%d...", kind, n, seq);
            // Woken early when the session closes or the channel goes.
            info->cv.wait_for(g, kChunkGap, [info] { return !info->bLive; });
        }
        fclose(f);
    }
    unlink(archive.c_str());
    // Lowered last: whoever sees it down and joins waits only for the thread to return, and the
    // old archive is already gone.
    info->u8GetLogStatus.store(0);
}

}  // namespace

int vxr_vxrget_log_pack(const vxr_vxrget_log_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstRec == nullptr || pu8Out == nullptr || u32OutLen < sizeof(*pstRec)) return -1;
    memcpy(pu8Out, pstRec->devID, sizeof(pstRec->devID));
    pu8Out[12] = pstRec->cmd;
    qz_put_le16(pu8Out + 13, pstRec->len);
    qz_put_le16(pu8Out + 15, pstRec->seq);
    memcpy(pu8Out + 17, pstRec->data, sizeof(pstRec->data));
    return sizeof(*pstRec);
}

int vxr_vxrget_log_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, vxr_vxrget_log_t* pstRec) {
    if (pu8In == nullptr || pstRec == nullptr || u32Len < sizeof(*pstRec)) return -1;
    memcpy(pstRec->devID, pu8In, sizeof(pstRec->devID));
    pstRec->cmd = pu8In[12];
    pstRec->len = qz_get_le16(pu8In + 13);
    pstRec->seq = qz_get_le16(pu8In + 15);
    memcpy(pstRec->data, pu8In + 17, sizeof(pstRec->data));
    return 0;
}

int qz_phone_getlog_proc(qz_netcomm_ctrl_t* pstCtrl, qz_netphone_session_t* pstSession, const QZ_U8* pu8Frame,
                         QZ_U32 u32FrameLen) {
    if (pstCtrl == nullptr || pstSession == nullptr || pu8Frame == nullptr || u32FrameLen < QZ_VXRNET_HDR_LEN) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    qz_netphone_getlog_t* info = &s_stGetLog;
    QZ_LOG(kLog, QZ_LOG_DEBUG, "phone app get log ...");
    QZ_U8 cmd = pu8Frame[1];
    // The owner decides first; a negative answer ends the request before any upload state is
    // touched.
    if (qz_netcomm_ctrl(pstCtrl, pstSession->pHandle, EM_NETCOMM_CTRL_UPGRADE_REQUEST, &cmd, sizeof(cmd)) < 0) {
        QZ_LOG(kLog, QZ_LOG_WARN, "log request refused, handle:%p", static_cast<void*>(pstSession->pHandle));
        return -1;
    }
    if (info->u8GetLogStatus.load() == 1) {
        QZ_LOG(kLog, QZ_LOG_WARN, "phoneApp, --- getting log...");
        return -1;
    }
    // The last upload has ended (its flag is down): collect its thread.
    if (info->thread.joinable()) info->thread.join();
    info->command = cmd;
    info->pHandle = pstSession->pHandle;
    info->pstNetCommCtrl = pstCtrl;
    {
        std::lock_guard<std::mutex> g(info->mtx);
        // Raised before the thread starts, which would otherwise give up at its first chunk.
        info->bLive = true;
    }
    // Also before the start: set afterwards, it could overwrite the 0 of a thread that had already
    // finished, and every later request would be refused as busy.
    info->u8GetLogStatus.store(1);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "-- qz_phone_getlog_proc -- pstGetlogInfo.command = %02x, pstGetlogInfo.u8GetLogStatus = %d",
           info->command, 1);
    try {
        info->thread = std::thread(send_log_handle, info);
    } catch (const std::system_error&) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "create log thread failure!");
        // No thread exists to lower the flag, so it is done here to let the next request through.
        info->u8GetLogStatus.store(0);
        return -1;
    }
    return 0;
}

void qz_phone_getlog_session_closed(qz_net_session_t* pHandle) {
    qz_netphone_getlog_t* info = &s_stGetLog;
    // Taking the lock waits out a chunk being written. The thread is not joined and may still be
    // building the archive; until it ends, new requests are refused.
    std::lock_guard<std::mutex> g(info->mtx);
    // The close of another session leaves the running upload alone.
    if (info->pHandle != pHandle || !info->bLive) return;
    info->bLive = false;
    info->cv.notify_all();
}

bool qz_phone_getlog_running(qz_net_session_t* pHandle) {
    // Covers the whole life of the thread, including the time before the first chunk.
    return s_stGetLog.u8GetLogStatus.load() == 1 && s_stGetLog.pHandle == pHandle;
}

void qz_phone_getlog_stop(void) {
    qz_netphone_getlog_t* info = &s_stGetLog;
    {
        std::lock_guard<std::mutex> g(info->mtx);
        info->bLive = false;
        info->cv.notify_all();
    }
    // Joined with mtx released, since the thread needs it to see bLive. An archive build in
    // progress is waited for, so this can take a while.
    if (info->thread.joinable()) info->thread.join();
    // Cleared only after the join, because the thread reads it for each chunk.
    info->pHandle = nullptr;
}

void qz_phone_getlog_set_builder(void (*pfnBuild)(const char* ps8Archive)) {
    // Read once per upload, so a change during an upload takes effect with the next one; NULL
    // brings tar back.
    s_pfnBuild.store(pfnBuild != nullptr ? pfnBuild : tar_archive);
}
