#pragma once
// Reverb machine 8, Shimmer: one or two pitch shifters on the dry input and/or the reverb's own
// output, a 140 Hz low cut and a soft clip, added to the dry input in front of the tank. param1
// and d0 pick the intervals (d0 0 turns the second voice off), param2 their level, d1 the
// source, d2 the tank's low cut.

#include <array>
#include <cstdint>

#include "dsp/dsp.h"
#include "pedals/core/machine.h"
#include "pedals/core/pitch_shifter.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe shimmer_recipe{0.0, 0.9, 8, 9394.672194846598, LowCutSource::d2, 0.7175,
                                           {0.6, 0.6, 0.5, 0.5}};

// Intervals in semitones (no 0: the middle entries detune by a tenth of a semitone).
inline constexpr std::array<double, 28> shift_steps{-12, -11, -10, -9, -8, -7, -6,   -5, -4, -3,
                                                    -2,  -1,  -0.1, 0.1, 1, 2, 3,    4,  5,  6,
                                                    7,   8,   9,   10,  11, 12, 19, 24};

class Shimmer final : public core::ReverbMachine {
public:
    explicit Shimmer(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    RBase base;
    core::PitchShifter shift_a;
    core::PitchShifter shift_b;
    dsp::OnePole shift_hp_l;
    dsp::OnePole shift_hp_r;
    double clip_drive = 2.5;
    double amount = 0.0;
    std::uint64_t route = 1;
    double fb_l = 0.0;
    double fb_r = 0.0;
    bool voice_b = false;
};

}  // namespace auralith::pedals::reverb
