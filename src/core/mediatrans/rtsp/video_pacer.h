// When a playing session's next video frame is due, learnt from the frames
// themselves, so its media thread sleeps until then and sends everything
// that came meanwhile in one go: one wake-up per video frame rather than one
// per frame of either kind.
#pragma once

#include "util/qz_types.h"

namespace qz::rtsp {

// The frame interval comes from the frames' time stamps, and the lead (how
// far the clock runs ahead of the time stamps when a frame turns up) from
// the frames that had to be waited for. A frame that was already there
// says only that the wake-up may be late: now and then the pacer looks
// earlier, by a step that doubles (and sooner) while frames keep being
// there, so one late frame (an encoder hiccup) delays the frames after it
// for a second or two instead of for as many seconds as it was
// milliseconds late.
class VideoPacer {
public:
    // A video frame with time stamp pts (microseconds) was delivered at
    // `got` (ms) by a call made at `asked` (ms).
    void delivered(QZ_U64 pts, QZ_U64 asked, QZ_U64 got);
    // When the next video frame is expected (ms), 0 while not known.
    QZ_U64 next_due() const;
    QZ_U64 interval_us() const { return interval_; }

    // A longer gap is a stall, not the frame rate.
    static constexpr QZ_U64 kMaxIntervalUs = 200000;
    // Frames found waiting between two looks earlier: each look that comes
    // too early costs the thread a wait in the source.
    static constexpr int kProbeEvery = 25;

private:
    QZ_U64 last_ = 0, interval_ = 0;
    int ready_ = 0;
    QZ_S64 lead_ = 0;
    QZ_S64 step_ = 1;
    bool known_ = false;
};

}  // namespace qz::rtsp
