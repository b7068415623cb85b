/*
 * Builds and resets the state shared by every reverb machine, and holds the tone law and the
 * Room/Hall random-modulation law that apply_knobs calls.
 */
#include "pedals/reverb/rbase.h"

#include <cmath>

#include "dsp/dsp.h"

namespace auralith::pedals::reverb {

RBase::RBase(double sr)
    : tank(sr),
      sample_rate(sr),
      random_1(sr, random_seed_1),
      random_2(sr, random_seed_2),
      tone_l(sr),
      tone_r(sr) {
    // The sine LFOs take their rate from sr, so sr must be set before any set_rate call.
    lfo_a.sr = sr;
    lfo_b.sr = sr;
}

void RBase::reset() noexcept {
    tank.reset();
    lfo_a.phase = 0.0;
    lfo_b.phase = 0.0;
    random_1.reset();
    random_2.reset();
    tone_l.reset();
    tone_r.reset();
}

double RBase::decay_position(double decay) noexcept {
    return dsp::clamp(decay, 0.0, 1.0);
}

double RBase::tone_hz(double tone) noexcept {
    return 800.0 * std::pow(27.5, dsp::max_of(0.0, tone));
}

void RBase::set_tone(double tone) noexcept {
    // Written as a negated comparison so that a NaN tone leaves the filter on.
    tone_on = !(tone >= 0.98);
    if (!tone_on) return;
    const double hz = tone_hz(tone);
    tone_l.set_cutoff(hz);
    tone_r.set_cutoff(hz);
}

void RBase::random_modulation(double m) noexcept {
    const double k = std::isnan(m) ? 0.0 : m;
    // w rises from 0 to 1 over the lower half of mod and then holds. For example, mod 0.25 gives w
    // = 0.5, so random_1 runs at 0.8 Hz.
    const double w = k < 0.5 ? 2.0 * k : 1.0;
    random_1.set_rate(dsp::max_of(0.001, 0.4 + 0.8 * w));
    random_2.set_rate(dsp::max_of(0.001, 0.55 + 1.1 * w));
    sine_depth = 0.0;
    random_depth = sample_rate * (0.9 * w + 0.1) * 0.0005;
    // Only the upper half of mod sweeps the predelay. At 48 kHz, mod 1 gives 0.0012*48000 = 57.6
    // samples.
    predelay_depth = k > 0.5 ? sample_rate * (k - 0.5) * 2.0 * 0.0012 : 0.0;
    lfo_a.set_rate(0.35);
}

}  // namespace auralith::pedals::reverb
