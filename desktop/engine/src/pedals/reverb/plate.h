#pragma once
// Reverb machine 2, Plate: a bright tank (10.7 kHz damping, classic input gains, limit 0.8) with
// both modulated loop allpasses swept by the sine pair; param1 sets the size (0.3 to 0.65) and
// how strongly the param2 low cut acts.

#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe plate_recipe{0.35, 0.3, 2, 10699.40940581447, LowCutSource::plate, 0.8,
                                         {0.75, 0.75, 0.625, 0.625}};

class Plate final : public core::ReverbMachine {
public:
    explicit Plate(double sample_rate_hz) : base(sample_rate_hz) {}
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override { base.reset(); }

    RBase base;
};

}  // namespace auralith::pedals::reverb
