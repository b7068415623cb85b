/*
 * Runs a shaped multi-tap reverb. Each sample, 24 gliding taps read a mono echo line, odd taps
 * summing left and even taps right, each side offset by its own random LFO. A separate read at the
 * full span is saturated and fed back into the line with the new input. The taps then pass through
 * optional diffusers and an optional tank tail. apply_knobs computes tap targets, normalized
 * weights and the tank set-up; reset raises fresh, so the next apply_knobs snaps taps and span to
 * their targets instead of gliding.
 */
#include "pedals/reverb/nonlinear.h"

#include <cmath>

namespace auralith::pedals::reverb {
namespace {

// Envelope shape s at place h in (0, 1].
double envelope(std::size_t s, double h) noexcept {
    switch (s) {
        case 0: return h * h;
        case 1: return h;
        case 2: return std::sqrt(h);
        case 3: return 1.0;
        case 4: {
            // Shape 4 is a bump centred on the middle tap: h = 0.5 gives 1, and h = 0.72 gives
            // about e^-1.
            const double u = (h - 0.5) / 0.22;
            return std::exp(-(u * u));
        }
        // Any shape index from 5 up is a V: h = 0.5 gives 0 and h = 1 gives 1, so the middle taps
        // go quiet.
        default: return std::fabs(2.0 * h - 1.0);
    }
}

constexpr TankRecipe nonlinear_tail{0.0, 0.8, 10, 3542.381408277775, LowCutSource::d3, 0.7175, {}, true};

}  // namespace

Nonlinear::Nonlinear(double sr)
    : base(sr),
      echo_line(slots(2.3 * sr)),
      diff_l(diffuser_of({0.0023, 0.0041, 0.0067, 0.0097}, sr, 0.0)),
      diff_r(diffuser_of({0.0029, 0.0047, 0.0071, 0.0103}, sr, 0.0)),
      glide_coef(1.0 - std::exp(-1.0 / (0.04 * sr))) {}

void Nonlinear::reset() noexcept {
    base.reset();
    echo_line.reset();
    diff_l.reset();
    diff_r.reset();
    tap_delay = tap_target;
    span = span_target;
    fresh = true;
}

void Nonlinear::apply_knobs(const core::MachineParams& p) noexcept {
    const double sr = base.sample_rate;
    span_target = decay_seconds(10, p.decay) * sr;
    // The span jumps only on the first placement; after that process glides it toward span_target.
    if (fresh || tap_delay[0] == 0.0f) span = span_target;
    const std::size_t shape = knob_index(5.0 * p.param1, 5);
    double energy = 0.0;
    for (std::size_t i = 0; i < tap_count; ++i) {
        const double h = static_cast<double>(i + 1) / static_cast<double>(tap_count);
        // (7i) mod 5 cycles 0..4 and pulls each tap up to 0.052 of the span earlier, to break the
        // even grid. For example, i = 1 gives j = 2, so the tap sits at h - 0.026.
        const double j = static_cast<double>((7 * i) % 5);
        tap_target[i] = static_cast<float>((h - 0.013 * j) * span_target);
        if (fresh || tap_delay[i] == 0.0f) tap_delay[i] = tap_target[i];
        tap_weight[i] = static_cast<float>(envelope(shape, h));
        energy += static_cast<double>(tap_weight[i]) * tap_weight[i];
    }
    fresh = false;
    // Scales the weights so their squares sum to 1.21. If every weight is zero, the scale stays
    // 1.1 and the taps stay silent.
    const double scale = energy > 0.0 ? 1.1 / std::sqrt(energy) : 1.1;
    for (float& w : tap_weight) w = static_cast<float>(w * scale);
    const double g = 0.7 * p.param2;
    diff_l.set_gain(g);
    diff_r.set_gain(g);
    feedback = 0.9 * p.predelay / (1.5 * sr);

    // The tank tail: its own decay law on d0 (0.3 s to 6 s), the input gains it was built with,
    // no predelay.
    set_up_tank(base, nonlinear_tail, p, {0.3 * std::pow(20.0, p.d[0]), nonlinear_tail.diffusion_limit, 1.0, 0.0});
    // A d1 below 0.02 turns the tank tail off, and process then skips the tank entirely.
    tank_level = p.d[1] < 0.02f ? 0.0 : static_cast<double>(p.d[1]);
    // Gives d2 = 0 a 0.2 Hz wander and d2 = 1 a 3.0 Hz wander. The second LFO runs 1.3 times
    // faster so the two sides do not move together.
    const double rate = 2.8 * p.d[2] + 0.2;
    base.random_1.set_rate(dsp::max_of(0.001, rate));
    base.random_2.set_rate(dsp::max_of(0.001, 1.3 * rate));
    wander_depth = 0.0012 * p.mod * sr;
    sine_pair(base, p.mod / 2.0, 0.92, 0.08);
    base.set_tone(p.tone);
}

void Nonlinear::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                       std::size_t frames) noexcept {
    const bool diffuse = diff_l.gain > 0.0;
    const double level = tank_level;
    // The full-span read is clamped to between 1 and size-2 samples behind, whatever the span knob
    // asks for.
    const double line_max = static_cast<double>(echo_line.size()) - 2.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double m1 = base.random_1.tick() * wander_depth;
        const double m2 = base.random_2.tick() * wander_depth;
        // The span glides with the same 40 ms coefficient as the taps.
        span += (span_target - span) * glide_coef;
        double a = 0.0;
        double b = 0.0;
        for (std::size_t j = 0; j < tap_count; ++j) {
            const bool odd = (j & 1u) != 0;
            const double e = gliding_tap(tap_delay[j], tap_target[j], glide_coef, odd ? m1 : m2, echo_line);
            if (odd) {
                a += tap_weight[j] * e;
            } else {
                b += tap_weight[j] * e;
            }
        }
        const double e = read_behind(echo_line, dsp::clamp(span, 1.0, line_max));
        const double y = drive_clip(e * feedback * fb_drive, fb_drive);
        echo_line.push((static_cast<double>(in_l[i]) + in_r[i]) * 0.5 + y);
        if (diffuse) {
            a = diff_l.tick(a, 0.0);
            b = diff_r.tick(b, 0.0);
        }
        // With the tail off, the tank is not ticked at all, so it keeps whatever state it held.
        if (level > 0.0) {
            const TankMod m = modulation_step(base);
            base.tank.tick(a, b, m.a, m.b, 0.0);
            a += level * base.tank.out_l;
            b += level * base.tank.out_r;
        }
        store(base, a, b, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
