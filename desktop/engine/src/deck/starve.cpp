/*
 * Checks that the frames a block read are already filled, and fades the deck's output while they
 * are not. block_covered turns a block's travel into one or two span_covered frame checks, split
 * at the loop boundary when the block crossed it. Starvation::guard takes that verdict each block
 * and keeps its gain and the running starvation's start between calls.
 */
#include "deck/starve.h"

#include <algorithm>
#include <cmath>

namespace auralith::deck {

double LoopBounds::wrap(double position) const noexcept {
    if (!wraps()) { return position; }
    const double length = end - start;
    // Forward past the end folds back by whole loop lengths: with loop 1..2, position 2.002 gives
    // 1 + fmod(1.002, 1) = 1.002.
    if (position >= end) { return start + std::fmod(position - start, length); }
    // Below the start only reverse play wraps, counting back from the end: 0.998 gives 2 - 0.002 =
    // 1.998. Forward play keeps the position as it is.
    if (position < start && rate < 0.0) { return end - std::fmod(start - position, length); }
    return position;
}

bool span_covered(std::span<const FrameRange> filled, std::uint64_t frames, double record_rate,
                  double lo, double hi) noexcept {
    if (!std::isfinite(lo) || !std::isfinite(hi)) { return false; }
    const double f = double(frames);
    const double first = std::clamp(std::floor(lo * record_rate), 0.0, f);
    // Two frames past the last read frame cover the interpolation's reach: hi = 47997.5 / 48000 s
    // gives ceil 47998, plus 2 gives 48000.
    const double last = std::clamp(std::ceil(hi * record_rate) + 2.0, 0.0, f);
    return filled_covers(filled, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last));
}

bool block_covered(std::span<const FrameRange> filled, std::uint64_t frames, double record_rate,
                   double from, double to, const LoopBounds& loop) noexcept {
    if (!loop.wraps()) {
        return span_covered(filled, frames, record_rate, std::min(from, to), std::max(from, to));
    }
    const double length = loop.end - loop.start;
    // A block that travelled a whole loop or more has read all of it.
    if (std::fabs(to - from) >= length) {
        return span_covered(filled, frames, record_rate, loop.start, loop.end);
    }
    const double a = loop.wrap(from);
    const double b = loop.wrap(to);
    if (to >= from && b < a) {  // forward across the end: the tail, then the head of the loop
        return span_covered(filled, frames, record_rate, a, loop.end) &&
               span_covered(filled, frames, record_rate, loop.start, b);
    }
    if (to < from && b > a) {  // backward across the start
        return span_covered(filled, frames, record_rate, loop.start, a) &&
               span_covered(filled, frames, record_rate, b, loop.end);
    }
    // Otherwise the wrapped ends bound a single span, read in either direction.
    return span_covered(filled, frames, record_rate, std::min(a, b), std::max(a, b));
}

bool Starvation::guard(bool covered, double t0, double lower, float* left, float* right,
                       std::size_t n, double step, double& ended_pos, double& ended_ms) noexcept {
    bool ended = false;
    double target = 1.0;
    if (!covered) {
        target = 0.0;
        if (start < 0.0) {
            start = t0;
            pos = lower;
        }
    } else if (start >= 0.0) {
        ended_pos = pos;
        ended_ms = (t0 - start) * 1000.0;
        start = -1.0;
        ended = true;
    }
    // Fully open and staying open: the block passes untouched.
    if (gain == target && target == 1.0) { return ended; }
    if (gain == target) {  // held silent: NaNs in unfilled memory must not leak either
        std::fill(left, left + n, 0.0f);
        std::fill(right, right + n, 0.0f);
        return ended;
    }
    // Each sample moves the gain one step toward the target, so with step = 1/96 a full ramp takes
    // 96 samples.
    for (std::size_t i = 0; i < n; ++i) {
        gain = target > gain ? std::min(gain + step, target) : std::max(gain - step, target);
        // Steps of 1 / 96 do not add up to exactly 1 in binary: the last one lands on target.
        if (std::fabs(gain - target) < 1e-9) { gain = target; }
        left[i] = static_cast<float>(left[i] * gain);
        right[i] = static_cast<float>(right[i] * gain);
    }
    return ended;
}

}  // namespace auralith::deck
