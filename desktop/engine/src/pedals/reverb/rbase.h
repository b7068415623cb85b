#pragma once
// reverb::RBase: the part every reverb machine holds first, and the laws the machines share.
//
// A Tank with its 1.5 s predelay, two sine LFOs and two smoothed random LFOs for modulation,
// three modulation depths and a stereo tone low-pass on the output. Machines write these fields
// directly. The machines that run the tank set it up in their apply_knobs in this order:
//   - tank.set_size (the machine's size law)
//   - tank.set_decay(lo*(hi/lo)^d), d = decay_position(params.decay)
//   - tank.set_damping (the machine's damping frequency)
//   - tank.set_low_cut (the machine's low-cut source)
//   - tank.set_diffusion_limit, then tank.refresh_decay()
//   - the four input diffuser gains (tank.in_ap[i].gain)
//   - tank.set_predelay(params.predelay)
//   - the modulation settings (random_modulation for Room and Hall), then set_tone.
//
// Threads: built on the control thread (allocates); everything else on the thread that renders.

#include <cstdint>

#include "dsp/dsp.h"
#include "pedals/core/tank.h"

namespace auralith::pedals::reverb {

inline constexpr std::uint32_t random_seed_1 = 0xF784D4B1u;
inline constexpr std::uint32_t random_seed_2 = 0xE6253A28u;

struct RBase {
    core::Tank tank;
    double sample_rate;
    dsp::SineLfo lfo_a;
    dsp::SineLfo lfo_b;
    dsp::RandomLfo random_1;
    dsp::RandomLfo random_2;
    dsp::OnePole tone_l;
    dsp::OnePole tone_r;
    double sine_depth = 0.0;      // samples
    double random_depth = 0.0;    // samples
    double predelay_depth = 0.0;  // samples
    bool tone_on = false;

    explicit RBase(double sample_rate_hz);

    // Tank cleared; both sine phases 0; random LFOs prev = next = 0, phase 1 (generators
    // untouched); tone states 0. Steps, depths, coefficients and the tank's settings stay.
    void reset() noexcept;

    // The `decay` knob as a position in [0, 1] (NaN gives 0).
    [[nodiscard]] static double decay_position(double decay) noexcept;
    // Cutoff of the tone law: 800*27.5^max(0, tone) Hz (NaN counts as 0).
    [[nodiscard]] static double tone_hz(double tone) noexcept;
    // Tone law: tone >= 0.98 turns the low-pass off; otherwise on at tone_hz (at most 0.45*sr).
    void set_tone(double tone) noexcept;
    // Random-modulation law of Room and Hall for the `mod` knob m (NaN counts as 0): random LFO
    // rates, random_depth, predelay_depth, LFO A at 0.35 Hz, sine_depth 0.
    void random_modulation(double m) noexcept;
    // The output tone step of one stereo sample (in place) when the tone is on.
    void apply_tone(double& l, double& r) noexcept {
        if (!tone_on) return;
        l = tone_l.lowpass(l);
        r = tone_r.lowpass(r);
    }
};

}  // namespace auralith::pedals::reverb
