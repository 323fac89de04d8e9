// Picture sizes and stream-type mappings shared by the pipelines.
#include "core/platform/common/qz_codec_media.h"

#include "util/log/qz_log.h"

namespace {

constexpr const char* kLog = "core.soc";

struct SizeRow {
    QZ_PIC_SIZE_E en;
    QZ_U32 w, h;
};

// Enumerator order, for resolution2size.
constexpr SizeRow kSizes[QZ_PIC_BUTT] = {
    {QZ_PIC_VGA, 640, 480},          {QZ_PIC_XGA, 1024, 768},         {QZ_PIC_SXGA, 1400, 1050},
    {QZ_PIC_UXGA, 1600, 1200},       {QZ_PIC_QXGA, 2048, 1536},       {QZ_PIC_WSXGA, 1680, 1050},
    {QZ_PIC_720P, 1280, 720},        {QZ_PIC_1080P, 1920, 1080},      {QZ_PIC_800x600, 800, 600},
    {QZ_PIC_720x576, 720, 576},      {QZ_PIC_720x480, 720, 480},      {QZ_PIC_1280x800, 1280, 800},
    {QZ_PIC_1280x1024, 1280, 1024},  {QZ_PIC_1360x768, 1360, 768},    {QZ_PIC_1366x768, 1366, 768},
    {QZ_PIC_1440x900, 1440, 900},    {QZ_PIC_1600x900, 1600, 900},
};

// The sizes an input may have, in the order they are tried; 1400x1050 is not
// among them.
constexpr QZ_PIC_SIZE_E kMatchOrder[] = {
    QZ_PIC_1080P,    QZ_PIC_720P,     QZ_PIC_VGA,      QZ_PIC_800x600,  QZ_PIC_720x576, QZ_PIC_720x480,
    QZ_PIC_XGA,      QZ_PIC_1280x800, QZ_PIC_1280x1024, QZ_PIC_1360x768, QZ_PIC_1366x768, QZ_PIC_1440x900,
    QZ_PIC_1600x900, QZ_PIC_UXGA,     QZ_PIC_WSXGA,    QZ_PIC_QXGA,
};

}  // namespace

// Finds the enumerator whose width and height both match exactly; nothing is rounded to a near
// size. On -1 *penSize keeps its old value. 1400x1050 fails here although resolution2size returns
// it for QZ_PIC_SXGA.
int qz_interface_codec_size2resolution(QZ_U32 u32Width, QZ_U32 u32Height, QZ_PIC_SIZE_E* penSize) {
    QZ_LOG(kLog, QZ_LOG_TRACE, "----s32Width:%d, -----s32Height:%d", (int)u32Width, (int)u32Height);
    if (penSize == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    for (QZ_PIC_SIZE_E en : kMatchOrder) {
        // The enumerator itself is the row index, so a row of kSizes out of enumerator order would
        // give wrong sizes here and in resolution2size.
        if (kSizes[en].w == u32Width && kSizes[en].h == u32Height) {
            *penSize = en;
            return 0;
        }
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "--- videoWidth:%d, videoHeight:%d, not set", (int)u32Width, (int)u32Height);
    return -1;
}

int qz_interface_codec_resolution2size(QZ_PIC_SIZE_E enSize, QZ_U32* pu32Width, QZ_U32* pu32Height) {
    if (pu32Width == nullptr || pu32Height == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    // Keeps the index within 0 to 16, the rows of kSizes. The cast to int catches negative values
    // even where the compiler makes the enumeration unsigned.
    if ((int)enSize < 0 || enSize >= QZ_PIC_BUTT) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not support resolution!");
        return -1;
    }
    *pu32Width = kSizes[enSize].w;
    *pu32Height = kSizes[enSize].h;
    return 0;
}

// Main video and audio both give 0, so the number names a channel only together with the kind of
// stream.
int qz_vstreamtype_mapping_chn(EM_STREAM_TYPE_T enType) {
    switch (enType) {
    case EM_STREAM_VIDEO_1:
    case EM_STREAM_AUDIO:
        return 0;
    case EM_STREAM_VIDEO_2:
        return 1;
    default:
        QZ_LOG("core.video_enc", QZ_LOG_ERROR, "EM_STREAM_TYPE_T->error :%d", (int)enType);
        return -1;
    }
}

// Same mapping as qz_vstreamtype_mapping_chn, with its own log tag; a new stream type has to be
// added to both.
int qz_videostreamtype_mapping_chn(EM_STREAM_TYPE_T enType) {
    switch (enType) {
    case EM_STREAM_VIDEO_1:
    case EM_STREAM_AUDIO:
        return 0;
    case EM_STREAM_VIDEO_2:
        return 1;
    default:
        QZ_LOG("core.video_comm", QZ_LOG_ERROR, "EM_STREAM_TYPE_T error :%d", (int)enType);
        return -1;
    }
}

// Has no error result: 1 gives the sub stream and any other number, also -1 from a failed mapping,
// gives the main stream.
EM_STREAM_TYPE_T qz_chn_mapping_vstreamtype(int s32Chn) { return s32Chn == 1 ? EM_STREAM_VIDEO_2 : EM_STREAM_VIDEO_1; }

// There is one audio channel, so video types give 0 as well. The unsigned cast turns a negative
// value into a large one, and one comparison covers both ends of the range.
int qz_astreamtype_mapping_chn(EM_STREAM_TYPE_T enType) {
    if ((unsigned)enType < EM_STREAM_BULT) return 0;
    QZ_LOG("core.audio_enc", QZ_LOG_ERROR, "EM_STREAM_TYPE_T->error :%d", (int)enType);
    return -1;
}

// Any channel but 0 gives EM_STREAM_VIDEO_1, which a caller can take as "not audio".
EM_STREAM_TYPE_T qz_chn_mapping_astreamtype(int s32Chn) { return s32Chn == 0 ? EM_STREAM_AUDIO : EM_STREAM_VIDEO_1; }
