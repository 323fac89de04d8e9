// Video modes: the numbers of the input formats that travel in UART
// messages and IPC payloads, and the conversions between a format record and
// a mode number.
#pragma once

#include "util/qz_types.h"

// One input format. From detection, an interlaced format's height is its
// field height (540 for 1080i); from a mode, the full frame height.
typedef struct _qz_inputinfo {
    QZ_S32 s32Width;
    QZ_S32 s32Height;
    QZ_S32 s32Framerate;
    QZ_S32 s32Interlaced;  // 1 interlaced, 0 progressive
    QZ_S32 s32Status;      // 1 signal present
} qz_inputinfo_t;
static_assert(sizeof(qz_inputinfo_t) == 20, "qz_inputinfo_t is 20 bytes");

// The numbers are fixed.
typedef enum {
    QZ_INPUT_MODE_1080I_60 = 13,
    QZ_INPUT_MODE_720P_60 = 14,
    QZ_INPUT_MODE_1080P_60 = 15,
    QZ_INPUT_MODE_800_600 = 34,
    QZ_INPUT_MODE_720_576_P = 35,
    QZ_INPUT_MODE_720_480_P = 36,
    QZ_INPUT_MODE_1024_768 = 37,
    QZ_INPUT_MODE_1280_800 = 38,
    QZ_INPUT_MODE_1280_1024 = 39,
    QZ_INPUT_MODE_1360_768 = 40,
    QZ_INPUT_MODE_1366_768 = 41,
    QZ_INPUT_MODE_1440_900 = 42,
    QZ_INPUT_MODE_1600_900 = 43,
    QZ_INPUT_MODE_1600_1200 = 44,
    QZ_INPUT_MODE_1680_1050 = 45,
    QZ_INPUT_MODE_1080P_50 = 46,
    QZ_INPUT_MODE_1080P_30 = 47,
    QZ_INPUT_MODE_1080P_25 = 48,
    QZ_INPUT_MODE_1080P_24 = 49,
    QZ_INPUT_MODE_1080I_50 = 50,
    QZ_INPUT_MODE_720P_50 = 51,
    QZ_INPUT_MODE_720P_30 = 52,
    QZ_INPUT_MODE_720P_25 = 53,
    QZ_INPUT_MODE_720P_24 = 54,
    QZ_INPUT_MODE_720_576_I = 55,
    QZ_INPUT_MODE_720_480_I = 56,
    QZ_INPUT_MODE_640_480 = 57,
    QZ_INPUT_MODE_BULT = 58,  // no mode
} QZ_INPUT_MODE_T;

#if QZ_BUILD_TX
// Detected format -> mode. TV formats need their exact size, interlace flag
// and rate (field height when interlaced); PC formats their size only.
// No match: 58 stored and -1.
int qz_input_viinfo2vimode(const qz_inputinfo_t* pstInputInfo, QZ_U8* pu8ViMode);
#endif
// Mode -> width, full frame height, interlace and rate; s32Status is left as
// it is. -1 for a number not in the table (58 included).
int qz_input_vimode2viinfo(QZ_U32 u32ViMode, qz_inputinfo_t* pstInputInfo);
