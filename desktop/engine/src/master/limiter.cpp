/*
 * Limits a stereo signal sample by sample and reports the lowest gain applied over each report
 * period. Each process() call first repairs any out-of-range carried state and derives its time
 * constants from the sample rate. Then, per frame, it runs the optional clipper and trim, takes
 * one peak for both channels, updates the gain with the chosen law, tracks the period minimum and
 * sends each channel through the knee. At the end of the block the report clock decides whether a
 * report is due. reset() rebuilds the object from its sample rate but keeps that clock.
 */
#include "master/limiter.h"

#include <algorithm>
#include <cmath>

namespace auralith::master {

namespace {

// Both laws aim the gain at ceiling / peak, so a fully applied gain puts the louder channel
// exactly on 0.98 before the knee.
constexpr double ceiling = 0.98;
// 1 - 0.98 as a 64-bit value: the knee squeezes everything above the ceiling into this room,
// so no output exceeds 1.
constexpr double knee_room = 1.0 - 0.98;
constexpr double clip_start = 2.4;  // the soft clipper leaves magnitudes up to here alone
constexpr double clip_room = 1.6;   // ...and squeezes the excess into at most this much
constexpr double trim_3db = 0.7079457843841379;        // 10^(-3/20)
constexpr double deep_margin = 1.1885022274370185;     // 10^(1.5/20)

// A gain outside (0, 1] (NaN included) cannot come from the laws; start it over at unity.
double sane_gain(double g) noexcept { return (g > 0.0 && g <= 1.0) ? g : 1.0; }

double soft_clip(double x) noexcept {
    const double a = std::fabs(x);
    if (!(a > clip_start)) { return x; }
    return std::copysign(clip_start + clip_room * std::tanh((a - clip_start) / clip_room), x);
}

// NaN becomes silence here, at the last step. Above 0.98 the tanh term approaches 0.02, so even
// infinity maps to 0.98 + 0.02 = 1; large finite values round to 1.0f.
float knee(double y) noexcept {
    if (std::isnan(y)) { return 0.0f; }
    const double a = std::fabs(y);
    if (a > ceiling) { y = std::copysign(ceiling + knee_room * std::tanh((a - ceiling) / knee_room), y); }
    return static_cast<float>(y);
}

}  // namespace

MasterLimiter::MasterLimiter(double sample_rate_hz) noexcept : sample_rate_(sample_rate_hz) {}

// A freshly built object also restores since_over_ and since_burst_ to their large start values,
// so the first over after a reset counts as a new, non-repeated burst.
void MasterLimiter::reset() noexcept {
    // The state of a new limiter, but for the report clock.
    const double sample_rate_hz = sample_rate_;
    const std::uint64_t period_count = period_count_;
    *this = MasterLimiter(sample_rate_hz);
    period_count_ = period_count;
}

std::optional<double> MasterLimiter::process(const float* in_l, const float* in_r, float* out_l,
                                             float* out_r, std::size_t frames,
                                             const params::LimiterParams& knobs) noexcept {
    // Returns before the state repair and before period_count_ advances, so a block without input
    // leaves the report clock where it was.
    if (in_l == nullptr || in_r == nullptr) {
        std::fill_n(out_l, frames, 0.0f);
        std::fill_n(out_r, frames, 0.0f);
        return std::nullopt;
    }

    // Done once per block: a gain that reached 0 inside a block (an infinite peak gives ceiling /
    // inf = 0) starts over at unity in the next block instead of staying silent.
    applied_gain_ = sane_gain(applied_gain_);
    hold_gain_ = sane_gain(hold_gain_);
    fast_ = sane_gain(fast_);
    slow_ = sane_gain(slow_);
    if (since_deep_ < 0) { since_deep_ = 0; }

    const double sr = sample_rate_;
    // Rounded to the nearest frame: at 48 kHz, H = 1200 and W = 28800.
    const auto hold_frames = static_cast<std::int64_t>(std::floor(0.025 * sr + 0.5));   // H
    const auto window_frames = static_cast<std::int64_t>(std::floor(0.6 * sr + 0.5));   // W
    // Each one-pole coefficient 1 - exp(-1 / (tau * sr)) closes 1 - 1/e of the gap to its target
    // after tau seconds.
    const double fast_rise = 1.0 - std::exp(-1.0 / (0.05 * sr));
    const double slow_fall = 1.0 - std::exp(-1.0 / (0.1 * sr));
    // The per-sample coefficients take one of two time constants each: computed once here.
    const double attack = 1.0 - std::exp(-1.0 / (0.0008 * sr));
    const double release = 1.0 - std::exp(-1.0 / (0.12 * sr));
    const double slow_rise_after_deep = 1.0 - std::exp(-1.0 / (2.5 * sr));
    const double slow_rise = 1.0 - std::exp(-1.0 / (0.25 * sr));
    const bool on = knobs.on >= 0.5;
    const bool clipper = knobs.model >= 0.5;
    const bool simple_law = knobs.law >= 0.5;

    for (std::size_t j = 0; j < frames; ++j) {
        double left = in_l[j];
        double right = in_r[j];

        // The clip flag is taken before clipping and the ratio is recorded before the trim, so a
        // report can show how far the clipper alone reduced the peak; before is above 2.4 whenever
        // clipped holds, so the division is safe.
        if (clipper) {
            const double before = std::fmax(std::fabs(left), std::fabs(right));
            const bool clipped = std::fabs(left) > clip_start || std::fabs(right) > clip_start;
            left = soft_clip(left);
            right = soft_clip(right);
            if (clipped) {
                const double after = std::fmax(std::fabs(left), std::fabs(right));
                period_min_ = std::min(period_min_, after / before);
            }
            left *= trim_3db;
            right *= trim_3db;
        }

        // fmax skips a NaN channel, so a NaN on one side cannot hide an over on the other.
        const double peak = std::fmax(std::fabs(left), std::fabs(right));

        // This law compares the peak after the current gain with the ceiling. Example: a steady
        // 2.0 drives the gain toward 0.98 / 2 = 0.49 with the 0.8 ms attack, and anything below
        // the ceiling lets it release toward 1.
        if (simple_law) {
            const double target = (on && peak * applied_gain_ > ceiling) ? ceiling / std::max(peak, 1e-6) : 1.0;
            const double coefficient = applied_gain_ > target ? attack : release;
            applied_gain_ += coefficient * (std::min(target, 1.0) - applied_gain_);
        } else {
            // The hold law instead compares the raw peak, so its target follows ceiling / peak
            // directly.
            const bool over = on && peak > ceiling;
            const double target = over ? ceiling / std::max(peak, 1e-6) : 1.0;

            // A deep over has a target more than 1.5 dB below the slow envelope; for W samples
            // after one, the slow envelope rises with the 2.5 s constant.
            if (over && target < slow_ * deep_margin) {
                since_deep_ = 0;
            } else if (since_deep_ < window_frames) {
                ++since_deep_;
            }

            // A burst is an over after at least H frames without one; it is a repeat if it began
            // within W frames of the last burst, and only repeats let the slow envelope fall.
            if (over) {
                if (since_over_ >= hold_frames) {  // a new burst
                    repeat_ = since_burst_ < window_frames;
                    since_burst_ = 0;
                }
                since_over_ = 0;
            } else if (since_over_ < hold_frames) {
                ++since_over_;
            }
            if (since_burst_ < window_frames) { ++since_burst_; }

            // A lower or equal target is taken at once and restarts the H-frame hold; a higher
            // target waits until the hold runs out and is then taken whole, leaving the smoothing
            // to fast_.
            if (hold_gain_ >= target) {
                hold_gain_ = target;
                hold_left_ = hold_frames;
            } else if (hold_left_ > 0) {
                --hold_left_;
            } else {
                hold_gain_ = target;
            }

            // The fast envelope follows every drop at once and rises with 50 ms.
            if (hold_gain_ < fast_) {
                fast_ = hold_gain_;
            } else {
                fast_ += (hold_gain_ - fast_) * fast_rise;
            }

            if (slow_ > hold_gain_) {
                if (repeat_) { slow_ += (hold_gain_ - slow_) * slow_fall; }
            } else {
                const double coefficient = since_deep_ < window_frames ? slow_rise_after_deep : slow_rise;
                slow_ += coefficient * (hold_gain_ - slow_);
            }

            applied_gain_ = std::min(fast_, slow_);
        }

        period_min_ = std::min(period_min_, applied_gain_);
        out_l[j] = knee(left * applied_gain_);
        out_r[j] = knee(right * applied_gain_);
    }

    // Only block ends are checked, and the count restarts at 0, so at 44.1 kHz (limit 2940)
    // 128-frame blocks report at frame 2944 and then every 2944 frames.
    period_count_ += frames;
    if (static_cast<double>(period_count_) >= sr / 15.0) {
        period_count_ = 0;
        const double lowest = period_min_;
        period_min_ = 1.0;
        return lowest;
    }
    return std::nullopt;
}

}  // namespace auralith::master
