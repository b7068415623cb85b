#pragma once
// Reverb machine 6, Cloud: three chained 4-stage diffusers of growing length, swept by the sine
// LFOs, feed the tank at full size (1 s to 50 s). param1 sets the diffusers' density, mod the
// speed and depth of their movement.

#include "pedals/core/allpass.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe cloud_recipe{0.0, 1.0, 6, 9394.672194846598, LowCutSource::param2, 0.745,
                                         {0.45, 0.45, 0.375, 0.375}};

class Cloud final : public core::ReverbMachine {
public:
    explicit Cloud(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    RBase base;
    core::Diffuser cloud_a;
    core::Diffuser cloud_b;
    core::Diffuser cloud_c;
    double cloud_depth = 0.0;  // samples
};

}  // namespace auralith::pedals::reverb
