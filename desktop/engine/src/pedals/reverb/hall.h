#pragma once
// Reverb machine 1, Hall: the tank run large (size 0.55 to 1, 0.5 s to 20 s) with soft input
// diffusion, slow random modulation, the predelay sweep of Room and a mid band (1200 Hz, Q 0.6)
// added to the wet signal by d0: a peak of 1.8 at d0 1 down to a cut to 0.2 at d0 0.

#include "dsp/dsp.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe hall_recipe{0.45, 0.55, 1, warm_damping_hz, LowCutSource::param2, 0.69,
                                        {0.375, 0.375, 0.3125, 0.3125}};

class Hall final : public core::ReverbMachine {
public:
    explicit Hall(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    // Clears the base and the mid filters (so they never replay a frozen state).
    void reset() noexcept override;

    RBase base;
    dsp::PedalSvf mid_l;
    dsp::PedalSvf mid_r;
    double mid_gain = 0.0;
};

}  // namespace auralith::pedals::reverb
