#include "engine/lost_time.h"

#include <algorithm>
#include <cmath>

namespace auralith::engine {

namespace {

constexpr double window_ms = 250.0;
// A window minimum this far above the history's smallest is a suspected loss...
constexpr double suspect_ms = 12.0;
// ...and this far above it a resynchronisation of the host clock.
constexpr double resync_ms = 1000.0;
// Two suspected minima within this of each other confirm the loss.
constexpr double confirm_ms = 3.0;

}  // namespace

void LostTime::append(double m) noexcept {
    if (history_len_ == history_.size()) { return; }  // never reached: the limit is 4
    history_[history_len_++] = m;
    if (history_len_ > history_limit) {
        std::copy(history_.begin() + 1, history_.begin() + history_len_, history_.begin());
        --history_len_;
    }
}

void LostTime::confirm(double x) noexcept {
    history_[0] = x;
    history_[1] = x;
    history_len_ = 2;
}

double LostTime::measure(std::uint64_t frame, double now_ms, double rate_hz) noexcept {
    if (seen_ && last_frame_ == frame) { return lost_; }
    seen_ = true;
    last_frame_ = frame;
    lost_ = 0.0;

    if (reference_ms_ == 0.0) {
        reference_ms_ = now_ms;
        reference_frame_ = frame;
        window_start_ms_ = now_ms;
        return lost_;
    }

    const double frames_since = static_cast<double>(frame) - static_cast<double>(reference_frame_);
    const double lag = (now_ms - reference_ms_) - frames_since / rate_hz * 1000.0;
    window_min_ = std::min(window_min_, lag);

    if (!(now_ms - window_start_ms_ >= window_ms)) { return lost_; }
    const double m = window_min_;
    window_min_ = std::numeric_limits<double>::infinity();
    window_start_ms_ = now_ms;
    if (!std::isfinite(m)) { return lost_; }

    if (history_len_ >= 2) {
        const double h = *std::min_element(history_.begin(), history_.begin() + history_len_);
        const double r = m - h;
        if (r > resync_ms) {
            history_len_ = 0;
            candidate_pending_ = false;
        } else if (r >= suspect_ms) {
            if (!candidate_pending_ || m < candidate_ - confirm_ms) {
                candidate_ = m;
                candidate_pending_ = true;
                return lost_;
            }
            const double c = candidate_;
            const double x = std::isnan(m) ? c : std::min(c, m);
            candidate_ = m;
            candidate_pending_ = m > c + confirm_ms;
            if (x - h > 0.0) {
                confirm(x);
                lost_ = x - h;
                ++seq_;
            }
            return lost_;
        } else {
            candidate_pending_ = false;
        }
    }
    append(m);
    return lost_;
}

}  // namespace auralith::engine
