#pragma once
// Reverb machine 4, RSwell: an onset detector (a fast envelope against a slow one) restarts a
// squared gain ramp at each new onset; the ramp swells the tank's input (param2 >= 0.5) or its
// output, over a time from a table chosen by param1.

#include <array>

#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe rswell_recipe{0.0, 0.85, 4, warm_damping_hz, LowCutSource::d0, 0.7175,
                                          {0.6, 0.6, 0.5, 0.5}};

// Swell times in seconds, entries 0 to 22.
inline constexpr std::array<double, 23> swell_times{0.08, 0.1, 0.12, 0.14, 0.17, 0.2, 0.25, 0.3,
                                                    0.35, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0,
                                                    1.2, 1.4, 1.7, 2.0, 2.5, 3.0, 4.0};

class RSwell final : public core::ReverbMachine {
public:
    explicit RSwell(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    // Envelopes and onset detector of one sample of mono level a: an onset drops ramp to 0.
    void detect(double a) noexcept;

    RBase base;
    double fast_env = 0.0;
    double fast_attack;
    double fast_release;
    double slow_env = 0.0;
    double slow_coef;  // attack and release alike
    double since_onset = 1e9;
    double min_gap;
    bool armed = true;
    double ramp = 1.0;
    double ramp_step = 0.001;
    bool pre = false;
};

}  // namespace auralith::pedals::reverb
