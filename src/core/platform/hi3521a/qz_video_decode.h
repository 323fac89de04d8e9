// Video decode and display pipeline of the receiver: decoder channel 0,
// scaler group 0, display layer 0 on HDMI, the frame buffer. Entry points:
// qz_plat_pipeline.h.
#pragma once

#include "core/platform/hi3521a/qz_plat_pipeline.h"

// How long a send waits for the decoder before it looks at the stream's
// state again.
#define QZ_VDEC_SEND_WAIT_MS 100
