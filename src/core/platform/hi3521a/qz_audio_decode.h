// AAC decoding and audio output of the receiver: audio decoder channel 0
// bound to channel 0 of audio output device 1. Entry points:
// qz_plat_pipeline.h.
#pragma once

#include "core/platform/hi3521a/qz_plat_pipeline.h"

#define QZ_AO_DEV 1
// How long a send waits for room in the decoder before it looks at the
// stream's state again.
#define QZ_ADEC_SEND_WAIT_MS 20

int qz_adec_start(QZ_S32 s32AdecChn, QZ_S32 s32Payload);
int qz_adec_stop(QZ_S32 s32AdecChn);
int qz_ao_start(QZ_S32 s32AoDev);
int qz_ao_stop(QZ_S32 s32AoDev);
int qz_ao_bindadec(QZ_S32 s32AoDev, QZ_S32 s32AoChn, QZ_S32 s32AdecChn);
int qz_ao_unbindadec(QZ_S32 s32AoDev, QZ_S32 s32AoChn, QZ_S32 s32AdecChn);
