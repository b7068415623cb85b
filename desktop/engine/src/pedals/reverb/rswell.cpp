/*
 * Swells the tank's sound after each detected onset. A fast and a slow envelope of the mono
 * input's magnitude drive an armed trigger that resets a ramp to 0; the ramp then climbs by
 * ramp_step each sample, and its square scales either the tank input or the tank output.
 * apply_knobs picks the swell time, the placement of the gain, the sine-pair modulation and the
 * tone.
 */
#include "pedals/reverb/rswell.h"

#include <cmath>

#include "dsp/dsp.h"

namespace auralith::pedals::reverb {
namespace {

double envelope_coef(double seconds, double sr) {
    // The floor of one sample means a zero or negative time gives a coefficient of 1-e^-1 instead
    // of dividing by zero.
    return 1.0 - std::exp(-1.0 / dsp::max_of(1.0, seconds * sr));
}

}  // namespace

RSwell::RSwell(double sr)
    : base(sr),
      fast_attack(envelope_coef(0.002, sr)),
      fast_release(envelope_coef(0.03, sr)),
      slow_coef(envelope_coef(0.25, sr)),
      min_gap(static_cast<double>(dsp::round_half_up_u64(0.08 * sr))) {}

void RSwell::reset() noexcept {
    base.reset();
    fast_env = 0.0;
    slow_env = 0.0;
    armed = true;
    // A large count lets the very first onset pass the minimum gap.
    since_onset = 1e9;
    ramp = 1.0;
}

void RSwell::apply_knobs(const core::MachineParams& p) noexcept {
    set_up_tank(base, rswell_recipe, p);
    const std::size_t n = knob_index(22.0 * p.param1, swell_times.size() - 1);
    // The ramp goes from 0 to 1 in swell_times[n] seconds.
    ramp_step = 1.0 / (swell_times[n] * base.sample_rate);
    pre = p.param2 >= 0.5;
    sine_pair(base, p.mod, 0.9, 0.1);
    base.set_tone(p.tone);
}

void RSwell::detect(double a) noexcept {
    fast_env = dsp::flush18(fast_env + (a - fast_env) * (fast_env < a ? fast_attack : fast_release));
    slow_env = dsp::flush18(slow_env + (a - slow_env) * slow_coef);
    since_onset += 1.0;
    // Fires when the fast envelope rises above 1.6 times the slow one plus a 0.004 floor. It
    // re-arms only after the fast envelope falls below half that level, which gives hysteresis.
    const double h = 1.6 * slow_env + 0.004;
    if (fast_env < 0.5 * h) armed = true;
    if (fast_env > h && armed && since_onset > min_gap) {
        armed = false;
        since_onset = 0.0;
        ramp = 0.0;
    }
}

void RSwell::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                    std::size_t frames) noexcept {
    const double step = ramp_step;
    const bool before = pre;
    for (std::size_t i = 0; i < frames; ++i) {
        const double x_l = in_l[i];
        const double x_r = in_r[i];
        detect(std::fabs((x_l + x_r) * 0.5));
        const TankMod m = modulation_step(base);
        ramp = dsp::min_of(1.0, ramp + step);
        // Squaring softens the start: halfway up the ramp, the gain is 0.25.
        const double g = ramp * ramp;
        double l = 0.0;
        double r = 0.0;
        // Scaling before the tank leaves the tail already in the tank untouched. Scaling after the
        // tank ducks the whole output, the old tail included.
        if (before) {
            base.tank.tick(g * x_l, g * x_r, m.a, m.b, 0.0);
            l = base.tank.out_l;
            r = base.tank.out_r;
        } else {
            base.tank.tick(x_l, x_r, m.a, m.b, 0.0);
            l = g * base.tank.out_l;
            r = g * base.tank.out_r;
        }
        store(base, l, r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
