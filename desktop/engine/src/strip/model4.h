#pragma once
// Model 4's chain: a three-band isolator on a 150 Hz / 6 kHz crossover whose band gains glide,
// and a two-stage filter (fixed low-pass, fixed high-pass, or one bipolar knob) that fades
// between kinds.

#include <cstdint>

#include "strip/primitives.h"
#include "strip/smoothing.h"

namespace auralith::strip {

enum class FilterKind : std::uint8_t { none = 0, low_pass = 1, high_pass = 2 };

// Per-channel crossover: the band sum low + mid - high is an allpass, so unity gains are flat.
struct Crossover {
    Biquad lp150, hp150, lp6k, hp6k;
    double ap_coef = 0.0, ap_x1 = 0.0, ap_y1 = 0.0, ap_out = 0.0;
    double mid = 0.0, neg_high = 0.0;
};

// Block constants shared by both channels.
struct McBlock {
    double target_low = 1.0, target_mid = 1.0, target_high = 1.0;
    double target_amount = 0.0;
    bool knobs_centred = true;  // all three band knobs exactly at the centre
    FilterKind wanted = FilterKind::none;
    double lp_cutoff = 20000.0, hp_cutoff = 20.0, q = 0.5;
};

struct McParts {
    StripSvf low_a[2], low_b[2], high_a[2], high_b[2];
    Crossover xover[2];
    double gain_low[2] = {1.0, 1.0}, gain_mid[2] = {1.0, 1.0}, gain_high[2] = {1.0, 1.0};
    double amount[2] = {0.0, 0.0};
    FilterKind filter_kind[2] = {FilterKind::none, FilterKind::none};
    double filter_pos[2] = {0.0, 0.0};
    double coef_fast = 0.0, coef_slow = 0.0;
    double fade_step = 0.0;

    // The creation state for the sample rate.
    void create(double rate_hz) noexcept;
    // Forgets one channel's running state; designs stay.
    void reset(int ch) noexcept;

    [[nodiscard]] McBlock block(const SmoothedKnobs& k, double f_on, double f_type, double rate_hz) noexcept;

    // Whether the isolator runs for the channel this block.
    [[nodiscard]] bool isolator_active(const McBlock& b, int ch) const noexcept {
        return !(amount[ch] == 0.0 && b.knobs_centred);
    }
    // One trimmed sample of a channel: crossover, isolator (unless skipped), filter stages.
    double tick(const McBlock& b, int ch, bool isolator, double x) noexcept;
    // End of a channel's block: glides within 1e-6 of their targets land on them.
    void settle(const McBlock& b, int ch) noexcept;
    // True when the channel's running state holds NaN.
    [[nodiscard]] bool poisoned(int ch) const noexcept;
};

}  // namespace auralith::strip
