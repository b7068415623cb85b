#pragma once
// Reverb machine 10, Nonlinear: a shaped multi-tap reverb of the gated and reverse kind. The mono
// input runs into a 2.3 s line; 24 taps over a span of 0.05 s to 2 s (the decay knob) read it
// with weights of one of six envelopes (param1), odd taps left, even taps right, each side
// wandering under its own random LFO. The line recirculates once per span through a saturation
// (the predelay knob sets it); short diffusers (param2) and a tank tail (d0 decay, d1 level, d3
// low cut) can follow.

#include <array>

#include "dsp/dsp.h"
#include "pedals/core/allpass.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

class Nonlinear final : public core::ReverbMachine {
public:
    static constexpr std::size_t tap_count = 24;

    explicit Nonlinear(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    RBase base;
    dsp::Ring echo_line;
    core::Diffuser diff_l;
    core::Diffuser diff_r;
    double fb_drive = 1.4;
    std::array<float, tap_count> tap_delay{};
    std::array<float, tap_count> tap_target{};
    std::array<float, tap_count> tap_weight{};
    double glide_coef;
    double span = 1.0;
    double span_target = 1.0;
    double feedback = 0.0;
    double tank_level = 0.5;
    double wander_depth = 0.0;  // samples
    // Set when built and by reset: the next apply_knobs places the taps and the span at their targets.
    bool fresh = true;
};

}  // namespace auralith::pedals::reverb
