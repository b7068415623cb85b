#pragma once
// Reverb machine 7, Chorale: a choir-like reverb. Each channel passes three formant band-passes
// whose centres morph between two vowels (a random morph, a fast random wobble); with a quarter
// of the dry input they feed the tank. param1 picks the vowel row (the last row runs three
// vowels), param2 the formants' quality.

#include <array>
#include <cstdint>

#include "dsp/dsp.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

inline constexpr TankRecipe chorale_recipe{0.0, 0.8, 7, 3542.381408277775, LowCutSource::fixed_0_6, 0.69,
                                           {0.525, 0.525, 0.4375, 0.4375}};

class Chorale final : public core::ReverbMachine {
public:
    explicit Chorale(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    // Clears the base and the formant states; vowel, quality, morph and the control count stay.
    void reset() noexcept override;

    // Formant frequencies F1..F3 of the current row at morph position u and wobble factor w.
    [[nodiscard]] std::array<double, 3> formants(double u, double w) const noexcept;

    RBase base;
    std::array<dsp::PedalSvf, 3> f_l;
    std::array<dsp::PedalSvf, 3> f_r;
    std::uint64_t vowel = 1;
    double q = 8.0;
    double wobble = 0.0;
    std::int64_t ctl_count = 0;
    double morph = 0.0;
    double morph_target = 0.0;
    bool three_vowel = false;

private:
    void control_update() noexcept;
};

}  // namespace auralith::pedals::reverb
