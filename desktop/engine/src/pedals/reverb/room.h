#pragma once
// Reverb machine 0, Room: the tank run small (size 0.16 to 0.46, 0.2 s to 20 s) with a darker
// damping, a density control on d0, slow random modulation of the loop and, in the upper half
// of `mod`, a slow sweep of the predelay.

#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe room_recipe{0.3, 0.16, 0, 3542.381408277775, LowCutSource::param2, 0.7175,
                                        {0.75, 0.75, 0.625, 0.625}};

class Room final : public core::ReverbMachine {
public:
    explicit Room(double sample_rate_hz) : base(sample_rate_hz) {}
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override { base.reset(); }

    RBase base;
};

}  // namespace auralith::pedals::reverb
