#pragma once
// Reverb machine 5, Bloom: eight long allpass stages, recirculating through a band-limited clip,
// build a swelling cloud of echoes that feeds the tank; a resonant PedalSvf low-pass replaces the
// base's tone filter. param1 sets the stage lengths (30% to 100%), param2 the recirculation,
// mod a random movement of the stages.

#include "dsp/dsp.h"
#include "pedals/core/allpass.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe bloom_recipe{0.0, 0.9, 5, warm_damping_hz, LowCutSource::d0, 0.745,
                                         {0.6, 0.6, 0.5, 0.5}};

class Bloom final : public core::ReverbMachine {
public:
    explicit Bloom(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    // The recirculating chain of one sample (steps 1 to 4 of the machine): mono input in, the
    // chain's output b out.
    [[nodiscard]] double bloom_step(double x) noexcept;

    RBase base;
    core::Diffuser bloom;
    dsp::OnePole bright;
    dsp::OnePole body;
    double drive = 1.0;
    dsp::PedalSvf svf_l;
    dsp::PedalSvf svf_r;
    double fb_sample = 0.0;
    double fb_gain = 0.0;
    double shrink = 0.0;
    double bloom_depth = 0.0;  // samples
    bool svf_on = false;
};

}  // namespace auralith::pedals::reverb
