// The receiver relay's frame skipping, shared by its RTSP sessions.
#include "app/engine/avcode_trans.h"
#include "app/engine/avcode_trans_rtsp.h"
#include "util/misc/qz_time.h"

QZ_U32 qz_rtsp_payload_of(QZ_U32 u32EncType) {
    return u32EncType == 1 ? 97 : (u32EncType == 2 ? 265 : 96);
}

// Decides for one frame: while a skip count is pending it spends one and returns -1, otherwise it
// measures the gap since the previous call and may set a new count.
int qz_vlc_lostframe_handele_at(QZ_U32 u32Fps, QZ_U64 now) {
    qz_avcode_trans_mng_t* m = qz_avcode_trans_get();
    m->u64CurFrameTime = now;
    int result = 0;
    QZ_U32 left = m->u32VLCLostFrameCount.load();
    if (left > 0) {
        m->u32VLCLostFrameCount = left - 1;
        result = -1;
    } else {
        QZ_U32 fps = u32Fps != 0 ? u32Fps : qz_avcode_trans_videoinfo(true, 0).u32SrcFps;
        QZ_U64 last = m->u64LastFrameTime.load();
        QZ_U64 gap = (last != 0 && now > last) ? now - last : 0;
        if (gap > 60) {
            // At 30 fps a 200 ms gap gives 33 ms a frame and (200 - 30) / 33 = 5, so this frame is
            // delivered and the next five are skipped. The cap is one second of frames.
            QZ_U64 per = fps ? 1000 / fps : 0;
            QZ_U64 n = per ? (gap - 30) / per : 0;
            m->u32VLCLostFrameCount = static_cast<QZ_U32>(n < fps ? n : fps);
        }
    }
    m->u64LastFrameTime = now;
    return result;
}

int qz_vlc_lostframe_handele(QZ_U32 u32Fps) {
    return qz_vlc_lostframe_handele_at(u32Fps, qz_gettimeofsystem());
}

