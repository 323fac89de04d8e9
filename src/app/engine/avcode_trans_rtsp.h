// The engine's side of the RTSP server: the media callbacks the manager
// registers (the transmitter's viewers read the encoder's frame records, the
// receiver relays what it receives), and the relay's frame skipping.
#pragma once

#include "util/qz_types.h"

// Receiver relay: 0 deliver, -1 skip. After a stall the frames that piled
// up are skipped so the relay stays live. u64NowMs is a monotonic time.
int qz_vlc_lostframe_handele_at(QZ_U32 u32Fps, QZ_U64 u64NowMs);
int qz_vlc_lostframe_handele(QZ_U32 u32Fps);
// Payload type of a frame's encoding type (0 H.264, 1 AAC, 2 H.265).
QZ_U32 qz_rtsp_payload_of(QZ_U32 u32EncType);
