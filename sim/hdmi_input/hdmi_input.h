// The HDMI input of a unit on the host: the text file "/var/hdmi_input"
// under the unit root, one "key=value" a line. One file drives every stand-in
// that sees the input: the media SDK's capture, the HDMI receiver's driver
// requests and the FPGA simulator's records.
//
//   width=1920  height=1080  fps=60  interlace=0  present=1
//   fail=framerate,width,height,present,interlace   (driver requests that fail)
//
// A missing file or key keeps these defaults (1920x1080, 60 fps,
// progressive, present, no failures). The height is the full frame height;
// the HDMI receiver reports the field height of an interlaced input itself.
#pragma once

#include "util/qz_types.h"

#define QZ_HDMI_INPUT_FILE "/var/hdmi_input"

// Bits of u32Fail.
enum {
    QZ_HDMI_FAIL_FRAMERATE = 1,
    QZ_HDMI_FAIL_WIDTH = 2,
    QZ_HDMI_FAIL_HEIGHT = 4,
    QZ_HDMI_FAIL_PRESENT = 8,
    QZ_HDMI_FAIL_INTERLACE = 16,
};

typedef struct {
    QZ_U32 u32Width;
    QZ_U32 u32Height;
    QZ_U32 u32Fps;
    QZ_U32 u32Interlace;
    QZ_U32 u32Present;
    QZ_U32 u32Fail;
} qz_hdmi_input_t;

// 0 (defaults for what the file does not say), -1 for NULL.
int qz_hdmi_input_read(qz_hdmi_input_t* pstInput);
// Replaces the whole file at once (written aside, then renamed); 0 or -1.
int qz_hdmi_input_write(const qz_hdmi_input_t* pstInput);
