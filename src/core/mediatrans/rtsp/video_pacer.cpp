#include "core/mediatrans/rtsp/video_pacer.h"

namespace qz::rtsp {

void VideoPacer::delivered(QZ_U64 pts, QZ_U64 asked, QZ_U64 got) {
    if (last_ != 0 && pts > last_ && pts - last_ <= kMaxIntervalUs) interval_ = pts - last_;
    last_ = pts;
    const QZ_S64 seen = static_cast<QZ_S64>(got) - static_cast<QZ_S64>(pts / 1000);
    if (!known_ || seen < lead_ || got > asked + 1) {
        // It was waited for: that is when frames turn up.
        lead_ = seen;
        known_ = true;
        ready_ = 0;
        step_ = 1;
        return;
    }
    // Found waiting again after a look earlier: the wake-up is well late,
    // so the next look comes sooner.
    if (++ready_ < (step_ > 1 ? kProbeEvery / 5 : kProbeEvery)) return;
    // It was there when asked, perhaps long since: look earlier, twice as
    // far each time the frame is still found waiting. A look too early
    // costs one wait in the source and gives the lead exactly.
    lead_ -= step_;
    if (step_ < static_cast<QZ_S64>(kMaxIntervalUs / 1000)) step_ *= 2;
    ready_ = 0;
}

QZ_U64 VideoPacer::next_due() const {
    if (!known_ || interval_ == 0) return 0;
    const QZ_S64 due = static_cast<QZ_S64>((last_ + interval_) / 1000) + lead_;
    return due > 0 ? static_cast<QZ_U64>(due) : 0;
}

}  // namespace qz::rtsp
