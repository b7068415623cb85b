/*
 * Builds and runs a plate reverb. The constructor scales the table lengths and tap distances below
 * by the ratio of the running rate to the reference rate, then sizes each ring and stores its
 * nominal delay. apply_knobs clamps the controls. tick passes one sample through an input
 * one-pole, four diffusing allpasses and two cross-fed tank halves, then sums seven weighted taps
 * for each output side. Every tank read and tap distance is multiplied by the glided size, so the
 * rings must hold the delays at size 1. reset zeroes the audio state but keeps the write positions
 * and the controls.
 */
#include "fx/plate.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::fx {

namespace {

// One line's length in samples at the reference rate. extra_room adds fixed room to the ring in
// place of the usual floor of 4 samples.
struct LineSpec {
    double reference;
    bool extra_room;  // the modulated allpasses get 64 samples of room for the modulation
};

// Reference lengths at 29761 Hz, in the order of PlateLineId.
constexpr std::array<LineSpec, plate_line_count> line_specs = {{
    {142, false}, {107, false}, {379, false}, {277, false},
    {672, true}, {908, true},
    {4453, false}, {4217, false},
    {1800, false}, {2656, false},
    {3720, false}, {3163, false},
}};

// Allpass coefficients for diffusers 1 to 4, in the same order as diffusers_.
constexpr std::array<double, 4> diffuser_gains = {0.75, 0.75, 0.625, 0.625};

// An output tap before scaling. line uses tap_line's selector numbering, so 1 is the right first
// delay and 5 is the right second delay.
struct TapSpec {
    double reference;
    std::uint8_t line;
    double gain;
};
constexpr std::array<TapSpec, 7> left_taps = {{
    {266, 1, 0.6}, {2974, 1, 0.6}, {1913, 3, -0.6}, {1996, 5, 0.6},
    {1990, 0, -0.6}, {187, 2, -0.6}, {1066, 4, -0.6},
}};
constexpr std::array<TapSpec, 7> right_taps = {{
    {353, 0, 0.6}, {3627, 0, 0.6}, {1228, 2, -0.6}, {2673, 4, 0.6},
    {2111, 1, -0.6}, {335, 3, -0.6}, {121, 5, -0.6},
}};

}  // namespace

namespace {

// Position `distance` samples behind the write index (the plate makes 26 reads per tick).
[[gnu::always_inline]] inline double behind(const dsp::Ring& ring, double distance) noexcept {
    // Works in double so that a fractional distance keeps its fraction for the interpolating
    // reads.
    return dsp::behind(static_cast<double>(ring.pos()), distance, ring.size());
}

[[gnu::always_inline]] inline double read(const dsp::Ring& ring, double distance) noexcept {
    return dsp::lerp_at(ring.data(), ring.size(), behind(ring, distance));
}

// tick chooses this read only for the modulated allpasses, and only in rounded mode.
[[gnu::always_inline]] inline double read_cubic(const dsp::Ring& ring, double distance) noexcept {
    return dsp::cubic_at(ring.data(), ring.size(), behind(ring, distance));
}

}  // namespace

PlateVerb::PlateVerb(PlateMode mode, double sample_rate_hz) {
    // At 48000 Hz t is about 1.61285, so the first diffuser's 142 becomes 229.0246.
    const double t = sample_rate_hz / reference_rate_hz;
    const bool rounded = mode == PlateMode::rounded;
    auto scaled_delay = [&](double reference) {
        const double exact = reference * t;
        // In rounded mode 229.0246 becomes 229. Exact mode keeps the fraction for the linear
        // reads.
        return rounded ? dsp::round_half_up(exact) : exact;
    };
    auto build = [&](Line& line, const LineSpec& spec) {
        // A rate that is not a positive number gives the shortest rings rather than a bad size.
        const double exact = spec.reference * t;
        // The ring is sized from the exact length, not from the rounded delay. Both modes
        // therefore get the same rings, and a delay rounded half up never exceeds its ring's
        // length.
        const double ceil_len = exact > 0.0 && std::isfinite(exact) ? std::ceil(exact) : 0.0;
        const auto whole = static_cast<std::size_t>(ceil_len);
        // At 48000 Hz the left modulated allpass needs 1083.83, which rounds up to 1084, so its
        // ring holds 1148. At 500 Hz the first diffuser's 2.39 rounds up to 3 and is raised to 4.
        const std::size_t length = spec.extra_room ? whole + 64 : std::max<std::size_t>(whole, 4);
        line.ring.prepare(length);
        line.delay = scaled_delay(spec.reference);
    };
    for (std::size_t k = 0; k < 4; ++k) {
        build(diffusers_[k], line_specs[k]);
        diffuser_gain_[k] = diffuser_gains[k];
    }
    for (std::size_t k = 0; k < 2; ++k) {
        build(mod_ap_[k], line_specs[4 + k]);
        build(delay_a_[k], line_specs[6 + k]);
        build(ap_b_[k], line_specs[8 + k]);
        build(delay_b_[k], line_specs[10 + k]);
    }
    for (std::size_t k = 0; k < 7; ++k) {
        // At 48000 Hz the left tap of 266 becomes 429.0178, or 429 in rounded mode.
        taps_l_[k] = {scaled_delay(left_taps[k].reference), left_taps[k].line, left_taps[k].gain};
        taps_r_[k] = {scaled_delay(right_taps[k].reference), right_taps[k].line, right_taps[k].gain};
    }
    // The modulation depth is 6 reference samples and grows with the rate. It reaches the cap of
    // 60 at ten times the reference rate.
    excursion_ = std::min(6.0 * t, 60.0);
    lfo_step_ = dsp::two_pi * 0.9 / sample_rate_hz;
    // This is the largest size change per tick. It lets the slewed size cross the whole unit range
    // in 0.35 s, or half of it in 0.175 s.
    size_step_ = 1.0 / (0.35 * sample_rate_hz);
    // One-pole coefficient for a 20 ms time constant. At 48000 Hz it is 1 − exp(−1/960), about
    // 0.00104.
    size_coef_ = 1.0 - std::exp(-1.0 / (0.02 * sample_rate_hz));
    cubic_ = rounded;
    fresh_ = true;
}

void PlateVerb::apply_knobs(double decay, double damping, double bandwidth, double size) noexcept {
    // A loop gain above 1, or a one-pole coefficient outside [0, 1], makes the tank ring up or
    // oscillate; callers derive these from knobs and times that can be out of range.
    if (!std::isnan(decay)) { decay_ = std::clamp(decay, 0.0, 1.0); }
    if (!std::isnan(damping)) { damping_ = std::clamp(damping, 0.0, 1.0); }
    if (!std::isnan(bandwidth)) { bandwidth_ = std::clamp(bandwidth, 0.0, 1.0); }
    // The floor is min_size rather than 0, because every tank distance is multiplied by the size.
    if (!std::isnan(size)) { size_target_ = std::clamp(size, min_size, 1.0); }
    // Only the first call after construction or reset snaps both size stages to the target. Later
    // calls move only size_target_, and tick glides toward it.
    if (fresh_) {
        size_ = size_target_;
        size_slewed_ = size_target_;
        fresh_ = false;
    }
}

PlateOut PlateVerb::tick(double x) noexcept {
    // Input band limit, then four diffusing allpasses (read before write).
    bw_state_ = dsp::one_pole_step(bw_state_, bandwidth_, x);
    double u = bw_state_;
    // Each diffuser writes u + g·v and outputs v − g·a. Part of the input therefore passes
    // straight through at −g, and the rest returns after the line's delay.
    for (std::size_t k = 0; k < 4; ++k) {
        Line& line = diffusers_[k];
        const double g = diffuser_gain_[k];
        const double v = read(line.ring, line.delay);
        const double a = u + g * v;
        line.ring.push(a);
        u = v - g * a;
    }
    const double diffused = u;

    // Size: slew-limited, then smoothed; every tank distance and tap scales with it.
    size_slewed_ += std::clamp(size_target_ - size_slewed_, -size_step_, size_step_);
    size_ += size_coef_ * (size_slewed_ - size_);
    const double d = size_;

    // This tick uses the current phase and stores the advanced one. Subtracting one period keeps
    // the stored phase bounded.
    const double phase = lfo_phase_;
    lfo_phase_ += lfo_step_;
    if (lfo_phase_ > dsp::two_pi) { lfo_phase_ -= dsp::two_pi; }

    for (std::size_t k = 0; k < 2; ++k) {
        // The two halves are modulated in quadrature: the left half by the sine and the right half
        // by the cosine.
        const double m = k == 0 ? std::sin(phase) : std::cos(phase);
        // The left half takes the right half's previous output; the right half takes the left
        // half's output of this tick.
        const double in = diffused + decay_ * tank_out_[1 - k];

        Line& ap = mod_ap_[k];
        // The excursion is added after the size scaling, so the modulation depth stays the same at
        // every size.
        const double ap_distance = excursion_ * m + ap.delay * d;
        const double v = cubic_ ? read_cubic(ap.ring, ap_distance) : read(ap.ring, ap_distance);
        const double a = in + 0.7 * v;
        ap.ring.push(a);
        double o = v - 0.7 * a;

        Line& first = delay_a_[k];
        // Plain delays are written before they are read, whereas the allpasses read first and then
        // write.
        first.ring.push(o);
        o = read(first.ring, first.delay * d);

        damp_state_[k] = dsp::one_pole_step(damp_state_[k], damping_, o);
        // decay_ is applied twice on each pass through a half: here, and again on the cross-feed
        // input.
        o = decay_ * damp_state_[k];

        Line& second_ap = ap_b_[k];
        const double v2 = read(second_ap.ring, second_ap.delay * d);
        const double a2 = o + 0.5 * v2;
        second_ap.ring.push(a2);
        o = v2 - 0.5 * a2;

        Line& second = delay_b_[k];
        second.ring.push(o);
        tank_out_[k] = read(second.ring, second.delay * d);
    }

    double left = 0.0;
    double right = 0.0;
    // Taps read with linear interpolation in both modes and scale with the size, just like the
    // tank distances.
    for (const PlateTap& tap : taps_l_) { left += tap.gain * read(tap_line(tap.line).ring, tap.offset * d); }
    for (const PlateTap& tap : taps_r_) { right += tap.gain * read(tap_line(tap.line).ring, tap.offset * d); }
    out_l_ = left;
    out_r_ = right;
    return {left, right};
}

void PlateVerb::reset() noexcept {
    // Write positions stay where they are.
    auto clear = [](Line& line) { std::fill_n(line.ring.data(), line.ring.size(), 0.0f); };
    for (Line& line : diffusers_) { clear(line); }
    for (std::size_t k = 0; k < 2; ++k) {
        clear(mod_ap_[k]);
        clear(delay_a_[k]);
        clear(ap_b_[k]);
        clear(delay_b_[k]);
    }
    damp_state_ = {};
    bw_state_ = 0.0;
    tank_out_ = {};
    lfo_phase_ = 0.0;
    out_l_ = 0.0;
    out_r_ = 0.0;
    // Makes the next apply_knobs snap the size instead of gliding from the old value.
    fresh_ = true;
}

// Selectors 0 to 4 map as listed. Selector 5, and any larger value, gives the right second delay.
const PlateVerb::Line& PlateVerb::tap_line(std::uint8_t selector) const noexcept {
    switch (selector) {
        case 0: return delay_a_[0];
        case 1: return delay_a_[1];
        case 2: return ap_b_[0];
        case 3: return ap_b_[1];
        case 4: return delay_b_[0];
        default: return delay_b_[1];
    }
}

// delay_b_right and any value outside the enum both fall through to the right second delay.
const PlateVerb::Line& PlateVerb::line(PlateLineId id) const noexcept {
    switch (id) {
        case PlateLineId::diffuser1: return diffusers_[0];
        case PlateLineId::diffuser2: return diffusers_[1];
        case PlateLineId::diffuser3: return diffusers_[2];
        case PlateLineId::diffuser4: return diffusers_[3];
        case PlateLineId::mod_ap_left: return mod_ap_[0];
        case PlateLineId::mod_ap_right: return mod_ap_[1];
        case PlateLineId::delay_a_left: return delay_a_[0];
        case PlateLineId::delay_a_right: return delay_a_[1];
        case PlateLineId::ap_b_left: return ap_b_[0];
        case PlateLineId::ap_b_right: return ap_b_[1];
        case PlateLineId::delay_b_left: return delay_b_[0];
        case PlateLineId::delay_b_right: break;
    }
    return delay_b_[1];
}

// Returns the ring's full size, including any extra room, not the nominal delay.
std::size_t PlateVerb::line_length(PlateLineId id) const noexcept { return line(id).ring.size(); }
double PlateVerb::line_delay(PlateLineId id) const noexcept { return line(id).delay; }

}  // namespace auralith::fx
