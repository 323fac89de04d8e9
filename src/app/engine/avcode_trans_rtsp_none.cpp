// Stand-in for a tree without the RTSP server: the manager's RTSP steps
// succeed with no server, and the allow-list refuses.
#include "app/engine/avcode_trans.h"
#include "app/engine/avcode_trans_rtsp.h"
#include "util/log/qz_log.h"

namespace {
const char* const kLog = "app.avcode_trans";
}

// Records status 1 with no server behind it and leaves m->hRtsp alone, so the start that follows
// can go on to 2.
int qz_avcode_trans_rtsp_init(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    QZ_LOG(kLog, QZ_LOG_WARN, "no RTSP server in this build");
    m->u8RtspStatus = 1;
    return 0;
}
int qz_avcode_trans_rtsp_start(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    // A start before init leaves the status at 0 yet still returns 0, so the caller learns of it
    // only from the status.
    if (m->u8RtspStatus != 0) m->u8RtspStatus = 2;
    return 0;
}
int qz_avcode_trans_rtsp_stop(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    if (m->u8RtspStatus == 2) m->u8RtspStatus = 1;
    return 0;
}
int qz_avcode_trans_rtsp_uninit(qz_avcode_trans_mng_t* m) {
    std::lock_guard<std::mutex> lk(m->hRtspLock);
    m->u8RtspStatus = 0;
    return 0;
}
// Refuses whatever the arguments and the status are, even after a start that succeeded.
int qz_avcode_trans_add_rtspsession(QZ_U64, const char*, QZ_U32) {
    QZ_LOG(kLog, QZ_LOG_ERROR, "rtsp trans is not started!!!");
    return -1;
}
int qz_avcode_trans_del_rtspsession(QZ_U64, const char*, QZ_U32) {
    QZ_LOG(kLog, QZ_LOG_ERROR, "rtsp trans is not inited!!!");
    return -1;
}
