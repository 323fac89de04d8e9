// Video encode pipeline of the transmitter: capture, scaler, encoder
// channels and the time-stamp sync thread. Entry points: qz_plat_pipeline.h.
#pragma once

#include "core/platform/hi3521a/qz_plat_pipeline.h"

// 1 while the time-stamp sync thread runs.
int qz_plat3521a_clk_sync_running(void);
