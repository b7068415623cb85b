#pragma once
// Reverb machine 9, Magneto: a multi-head tape echo as a reverb. The mono input is recorded on a
// 2 s loop; 3, 4 or 6 heads read it over a span of 0.2 s to 1.5 s (the decay knob), wobbling
// with wow and flutter, panned alternately, the last head in the middle and fed back through a
// darkening low-pass, a low cut and a saturation (the predelay knob sets the feedback). Short
// diffusers can smear each side. No tank.

#include <array>
#include <cstdint>

#include "dsp/dsp.h"
#include "pedals/core/allpass.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

class Magneto final : public core::ReverbMachine {
public:
    explicit Magneto(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    RBase base;
    dsp::Ring tape;
    core::Diffuser diff_l;
    core::Diffuser diff_r;
    dsp::OnePole fb_lp;
    dsp::OnePole fb_hp;
    dsp::SineLfo flutter;
    double fb_drive = 1.4;
    std::array<float, 6> head_delay{};
    std::array<float, 6> head_target{};
    double glide_coef;
    std::uint64_t heads = 3;
    double feedback = 0.0;
    double wow_depth = 0.0;      // samples
    double flutter_depth = 0.0;  // samples
    bool irregular = false;
    // Set when built and by reset: the next apply_knobs places the heads at their targets.
    bool fresh = true;
};

}  // namespace auralith::pedals::reverb
