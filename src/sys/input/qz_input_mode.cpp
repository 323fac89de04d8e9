/*
 * Translates between a measured input format and a mode number by scanning one table in both
 * directions. The table stores full frame heights, so the lookup from a format halves the height
 * of interlaced rows before comparing, while the lookup from a mode returns it unhalved. Feeding
 * an interlaced result of the second function straight into the first therefore finds no match
 * until its height is halved.
 */
#include "sys/input/qz_input_mode.h"

#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.input";

struct ModeRow {
    QZ_U8 mode;
    QZ_S32 width;
    QZ_S32 height;  // full frame height
    QZ_S32 interlaced;
    QZ_S32 rate;
    bool pc;  // a PC format: detected by its size alone
};

// In the order a detected format is tested; the first match wins.
const ModeRow kModes[] = {
    {QZ_INPUT_MODE_1080I_60, 1920, 1080, 1, 60, false},
    {QZ_INPUT_MODE_720P_60, 1280, 720, 0, 60, false},
    {QZ_INPUT_MODE_1080P_60, 1920, 1080, 0, 60, false},
    {QZ_INPUT_MODE_1080P_50, 1920, 1080, 0, 50, false},
    {QZ_INPUT_MODE_1080P_30, 1920, 1080, 0, 30, false},
    {QZ_INPUT_MODE_1080P_25, 1920, 1080, 0, 25, false},
    {QZ_INPUT_MODE_1080P_24, 1920, 1080, 0, 24, false},
    {QZ_INPUT_MODE_1080I_50, 1920, 1080, 1, 50, false},
    {QZ_INPUT_MODE_720P_50, 1280, 720, 0, 50, false},
    {QZ_INPUT_MODE_720P_30, 1280, 720, 0, 30, false},
    {QZ_INPUT_MODE_720P_25, 1280, 720, 0, 25, false},
    {QZ_INPUT_MODE_720P_24, 1280, 720, 0, 24, false},
    {QZ_INPUT_MODE_720_480_P, 720, 480, 0, 60, false},
    {QZ_INPUT_MODE_720_480_I, 720, 480, 1, 60, false},
    {QZ_INPUT_MODE_720_576_P, 720, 576, 0, 50, false},
    {QZ_INPUT_MODE_720_576_I, 720, 576, 1, 50, false},
    {QZ_INPUT_MODE_1024_768, 1024, 768, 0, 60, true},
    {QZ_INPUT_MODE_1280_800, 1280, 800, 0, 60, true},
    {QZ_INPUT_MODE_1280_1024, 1280, 1024, 0, 60, true},
    {QZ_INPUT_MODE_1360_768, 1360, 768, 0, 60, true},
    {QZ_INPUT_MODE_1366_768, 1366, 768, 0, 60, true},
    {QZ_INPUT_MODE_1440_900, 1440, 900, 0, 60, true},
    {QZ_INPUT_MODE_1600_900, 1600, 900, 0, 60, true},
    {QZ_INPUT_MODE_1600_1200, 1600, 1200, 0, 60, true},
    {QZ_INPUT_MODE_1680_1050, 1680, 1050, 0, 60, true},
    {QZ_INPUT_MODE_800_600, 800, 600, 0, 60, true},
    {QZ_INPUT_MODE_640_480, 640, 480, 0, 60, true},
};

}  // namespace

#if QZ_BUILD_TX
// For example, 1920x540 interlaced at 60 matches the first row and gives 13, while 1920x1080
// progressive at 50 passes over the rows for 60 and gives 46.
int qz_input_viinfo2vimode(const qz_inputinfo_t* pstInputInfo, QZ_U8* pu8ViMode) {
    if (pstInputInfo == nullptr || pu8ViMode == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    const qz_inputinfo_t& in = *pstInputInfo;
    for (const ModeRow& r : kModes) {
        if (in.s32Width != r.width) continue;
        // Interlace and rate are ignored for PC rows, so 1024x768 at 75 still gives 37.
        if (r.pc) {
            if (in.s32Height != r.height) continue;
        } else {
            // Detection reports an interlaced format by its field height.
            const QZ_S32 h = r.interlaced ? r.height / 2 : r.height;
            // All three must agree: 720x480 interlaced at 60 has to arrive as 720x240 with the
            // flag set.
            if (in.s32Height != h || in.s32Interlaced != r.interlaced || in.s32Framerate != r.rate) continue;
        }
        *pu8ViMode = r.mode;
        return 0;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "--- videoWidth:%d, videoHeight:%d,I:%d refq:%d not set", in.s32Width, in.s32Height,
           in.s32Interlaced, in.s32Framerate);
    *pu8ViMode = QZ_INPUT_MODE_BULT;
    return -1;
}
#endif

// On failure the record is left untouched. Mode 13 gives 1920x1080, interlaced, 60, with the
// height not halved.
int qz_input_vimode2viinfo(QZ_U32 u32ViMode, qz_inputinfo_t* pstInputInfo) {
    if (pstInputInfo == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    for (const ModeRow& r : kModes) {
        // The full 32-bit number is compared, so 269 does not pass for 13 although their low bytes
        // are equal.
        if (r.mode != u32ViMode) continue;
        pstInputInfo->s32Width = r.width;
        pstInputInfo->s32Height = r.height;
        pstInputInfo->s32Interlaced = r.interlaced;
        pstInputInfo->s32Framerate = r.rate;
        return 0;
    }
    QZ_LOG(kLog, QZ_LOG_ERROR, "--qz_input_vimode2viinfo --vimode[%d]", static_cast<int>(u32ViMode));
    return -1;
}
