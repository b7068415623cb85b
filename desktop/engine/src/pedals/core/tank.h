#pragma once
// The plate tank at the heart of most reverb machines: a 1.5 s predelay line, four input
// diffusers and a figure-eight loop of two branches, laid out on Dattorro's plate reverberator
// (reference lengths at 29761 Hz, scaled to the running rate). Its decay is set in seconds and
// turned into loop gains; two loop allpasses take modulation; the loop delays and the output
// taps scale with a smoothed size factor; damping low-pass and an optional low cut sit in each
// branch.
//
// Machines set it up in their apply_knobs (set_size, set_decay, set_damping, set_low_cut,
// set_diffusion_limit, then refresh_decay; the input gains directly in in_ap; set_predelay) and
// call tick once per sample. After reset() the next settings of size and predelay are taken
// at once instead of gliding, so a machine that was just reset starts at its settings.
//
// Threads: built on the control thread (allocates); everything else on the thread that renders.

#include <array>
#include <cstddef>

#include "dsp/dsp.h"
#include "pedals/core/allpass.h"

namespace auralith::pedals::core {

struct Tank {
    dsp::Ring pre_line;  // ceil(1.5*sr) + 8 slots (at least 2)
    std::array<AllPass, 4> in_ap;
    AllPass ap_a1;  // modulated
    dsp::Ring delay_a1;
    AllPass ap_a2;
    dsp::Ring delay_a2;
    AllPass ap_b1;  // modulated
    dsp::Ring delay_b1;
    AllPass ap_b2;
    dsp::Ring delay_b2;
    double sample_rate;
    double out_a = 0.0;
    double out_b = 0.0;
    double damp_a = 0.0;
    double damp_b = 0.0;
    double damp_coef = 0.3;
    double damp_hz = 8000.0;  // read only by refresh_decay
    double low_cut_hz = 20.0;
    double low_cut_a = 0.0;
    double low_cut_b = 0.0;
    double low_cut_coef = 0.003;
    double decay_gain = 0.5;
    double decay_time = 2.0;
    double size = 1.0;
    double size_target = 1.0;
    double predelay = 0.0;
    double predelay_target = 0.0;
    double smooth_coef;  // 40 ms smoother of size and predelay
    double delay_total;  // the four loop delay lengths summed
    double diffusion_limit = 0.7;
    double out_l = 0.0;
    double out_r = 0.0;
    bool low_cut_on = false;
    // Set by reset(): the next set_size and set_predelay jump to their targets.
    bool fresh = true;

    explicit Tank(double sample_rate_hz);

    // Length of a ring of reference length `reference` at rate sr: max(2, round half up(L*sr/29761)).
    [[nodiscard]] static std::size_t scaled(double reference, double sample_rate_hz) noexcept;

    // One sample; mod_a/mod_b modulate ap_a1/ap_b1 (samples), pre_mod lengthens the predelay.
    // The result is left in out_l and out_r.
    void tick(double in_l, double in_r, double mod_a, double mod_b, double pre_mod) noexcept;

    // Loop allpass gains and decay_gain from decay_time, size, damp_hz, the low cut and the
    // diffusion limit.
    void refresh_decay() noexcept;
    // decay_gain before the hold at 0.9995, from the gains in place.
    [[nodiscard]] double raw_decay_gain() const noexcept;

    // size_target := x held to [0.05, 1] (NaN gives 0.05); a change above 0.2 is taken at once.
    void set_size(double x) noexcept;
    // decay_time := max(0.02, t) (NaN gives 0.02).
    void set_decay(double t) noexcept;
    // damp_hz := hz, damp_coef := 1 - exp(-2*pi*hz/sr) (NaN and negatives give 0 Hz).
    void set_damping(double hz) noexcept;
    // Knob x: below 0 (and NaN) counts as 0 (400 Hz); 0.98 and up turns the low cut off;
    // otherwise 400*0.05^x Hz.
    void set_low_cut(double x) noexcept;
    void set_diffusion_limit(double c) noexcept;
    // predelay_target := p held to [0, pre_line length - 4] samples (NaN gives 0).
    void set_predelay(double p) noexcept;

    // Silences every ring and state; size and predelay take their targets. Settings stay.
    void reset() noexcept;
};

}  // namespace auralith::pedals::core
