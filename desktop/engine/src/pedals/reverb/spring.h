#pragma once
// Reverb machine 3, Spring: one to three springs (Coil: a recirculating line whose feedback
// passes ten dispersion allpasses, a damping low-pass, a low cut and a soft clip) fed by their
// own predelay and input drive, panned into stereo. No tank: the base gives only its sine LFOs
// and the tone low-pass. param1 sets the input drive, param2 the number of springs, d0 the low
// cut.

#include <array>

#include "dsp/dsp.h"
#include "pedals/core/allpass.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

// One spring: line, ten dispersion stages, damping, low cut and clip in its loop.
struct Coil {
    core::Diffuser diffuser;
    dsp::Ring line;
    dsp::OnePole damp;
    dsp::OnePole low_cut;
    double drive = 1.6;
    double delay;  // samples, not rounded
    double feedback = 0.5;

    // Spring `index` (0..2) at rate sr.
    Coil(std::size_t index, double sr);
    // x in, m a delay modulation in samples; returns the line's tap (before dispersion).
    [[nodiscard]] double tick(double x, double m) noexcept;
    void reset() noexcept;
};

class Spring final : public core::ReverbMachine {
public:
    explicit Spring(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    RBase base;
    std::array<Coil, 3> coils;
    dsp::Ring in_line;
    double in_drive = 1.0;
    std::size_t coil_count = 2;
    double mod_depth = 0.0;  // samples
};

}  // namespace auralith::pedals::reverb
