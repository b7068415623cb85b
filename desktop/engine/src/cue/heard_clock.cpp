#include "cue/heard_clock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace auralith::cue {

namespace {
constexpr double snap_ns = 60'000'000.0;  // an error this large is taken at once
constexpr double side_ns = 4'000'000.0;   // errors past this count towards the one-sided hold
constexpr double hold_s = 0.5;
constexpr double freq_limit = 2'000'000.0;
}  // namespace

double HeardClock::tick(std::uint64_t frames, std::int64_t block, double host_ns) noexcept {
    const double d = static_cast<double>(frames) * 1e9 / rate_hz_;
    const double x = host_ns - d;  // measured offset
    if (!started) {
        offset_ = x;
        age_ = 0.0;
        hold_ = 0.0;
        started = true;
        return d + x;
    }
    const double diff = x - offset_;
    if (std::fabs(diff) > snap_ns) {
        // A jump this large is a new timeline: track it again from the fast start.
        offset_ = x;
        age_ = 0.0;
        hold_ = 0.0;
        return d + x;
    }
    const int sign = diff > side_ns ? 1 : (diff < -side_ns ? -1 : 0);
    const double dt = static_cast<double>(block) / rate_hz_;
    if (sign == 0 || sign != last_sign_) {
        last_sign_ = sign;
        hold_ = 0.0;
        freq_before_hold_ = freq_;
    } else {
        hold_ += dt;
        if (hold_ >= hold_s) {
            // The timeline stepped (a device that underran plays everything later). What the
            // loop took for drift while the error stood on one side was the step: forget it, or
            // every step leaves a false drift of hundreds of ppm that takes half a minute to fade.
            hold_ = 0.0;
            freq_ = freq_before_hold_;
            offset_ = x + freq_ * dt;
            return d + x;
        }
    }
    const double two_pi = 2.0 * std::numbers::pi;
    const double omega = age_ < 2.0 ? two_pi * 0.5 : (age_ < 10.0 ? two_pi * 0.15 : two_pi * 0.03);
    freq_ = std::clamp(freq_ + omega * omega * dt * diff, -freq_limit, freq_limit);
    const double f = offset_ + std::min(2.0 * omega * dt, 1.0) * diff;
    offset_ = f + freq_ * dt;
    age_ += dt;
    return d + f;
}

}  // namespace auralith::cue
