// The audio paths and the receiver's video path are not in this tree yet.
// These entry points keep the facade whole and fail plainly: set-up of the
// audio encoder is a no-op so the video path can run alone, everything that
// would need the missing pipelines reports -1.
#include "core/platform/hi3521a/qz_plat_pipeline.h"
#include "util/log/qz_log.h"

namespace {
int missing(const char* func) {
    qz_log_output("core.soc", func, __LINE__, QZ_LOG_ERROR, "pipeline not available in this build");
    return -1;
}
}  // namespace

int qz_plat_decode_video_init(QZ_U32, const qz_video_decode_info_t*) { return missing(__func__); }
int qz_plat_decode_start_video(QZ_U32, EM_STREAM_TYPE_T) { return missing(__func__); }
int qz_plat_decode_stop_video(QZ_U32, EM_STREAM_TYPE_T) { return 0; }
int qz_plat_decode_video_uninit(QZ_U32) { return 0; }
int qz_plat_decode_recv_video(QZ_U32, QZ_U32, QZ_S8*, QZ_U32) { return missing(__func__); }
int qz_plat_decode_query_state(QZ_U32, QZ_U32) { return missing(__func__); }

int qz_plat_encode_audio_init(QZ_U32, const qz_audio_encode_info_t*) {
    QZ_LOG("core.audio_enc", QZ_LOG_NOTICE, "audio capture not available in this build");
    return 0;
}
int qz_plat_encode_audio_start(QZ_U32, EM_STREAM_TYPE_T, qz_data_callback, void*) { return missing(__func__); }
int qz_plat_encode_audio_stop(QZ_U32, EM_STREAM_TYPE_T) { return 0; }
int qz_plat_encode_audio_uninit(QZ_U32) { return 0; }
int qz_plat_decode_audio_init(QZ_U32, const qz_audio_decode_info_t*) { return missing(__func__); }
int qz_plat_decode_start_audio(QZ_U32) { return missing(__func__); }
int qz_plat_decode_stop_audio(QZ_U32) { return 0; }
int qz_plat_decode_audio_uninit(QZ_U32) { return 0; }
int qz_plat_decode_recv_audio(QZ_U32, QZ_U32, QZ_S8*, QZ_U32) { return missing(__func__); }
