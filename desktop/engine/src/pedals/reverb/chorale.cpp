/*
 * Each channel passes through three formant filters, and their weighted band-pass outputs, plus a
 * quarter of the dry input, feed the tank. Every 32 samples, control_update moves the morph toward
 * a random target and retunes all six filters from the vowel row that apply_knobs picked.
 * ctl_count, morph and the row choice persist across blocks and across reset.
 */
#include "pedals/reverb/chorale.h"

#include <cmath>

namespace auralith::pedals::reverb {
namespace {

constexpr std::array<double, 3> vowel_a{730, 1090, 2440};
constexpr std::array<double, 3> vowel_o{570, 840, 2410};
constexpr std::array<double, 3> vowel_u{300, 870, 2240};

struct VowelRow {
    std::array<double, 3> from;
    std::array<double, 3> to;
};
// Row 6 always runs three vowels (A to O, then A to U past the midpoint).
constexpr std::array<VowelRow, 7> vowels{{{vowel_a, vowel_u},
                                          {vowel_a, vowel_a},
                                          {vowel_a, vowel_o},
                                          {vowel_o, vowel_o},
                                          {vowel_u, vowel_o},
                                          {vowel_u, vowel_u},
                                          {vowel_a, vowel_u}}};
constexpr std::array<double, 3> q_steps{4, 8, 14};
constexpr std::array<double, 3> formant_weights{1.0, 0.6, 0.3};

}  // namespace

Chorale::Chorale(double sr) : base(sr) {
    for (auto* bank : {&f_l, &f_r}) {
        for (dsp::PedalSvf& f : *bank) {
            f = dsp::PedalSvf(sr);
            f.tune(1000.0, 1.4144271570014144);
        }
    }
}

void Chorale::reset() noexcept {
    base.reset();
    for (dsp::PedalSvf& f : f_l) f.reset();
    for (dsp::PedalSvf& f : f_r) f.reset();
}

void Chorale::apply_knobs(const core::MachineParams& p) noexcept {
    set_up_tank(base, chorale_recipe, p);
    vowel = knob_index(6.0 * p.param1, 6);
    three_vowel = vowel >= 6;
    q = q_steps[knob_index(2.0 * p.param2, 2)];
    const double m = p.mod;
    wobble = 0.12 * m;
    base.random_1.set_rate(dsp::max_of(0.001, (2.0 * m + 0.8) * 32.0));
    base.random_2.set_rate(11.2);
    sine_pair(base, m / 2.0, 0.92, 0.08);
    base.set_tone(p.tone);
}

std::array<double, 3> Chorale::formants(double u, double w) const noexcept {
    // A vowel index past the table falls back to row 0.
    const VowelRow& row = vowels[vowel < vowels.size() ? vowel : 0];
    const std::array<double, 3>& from = three_vowel ? vowel_a : row.from;
    // A three-vowel row always starts from A and switches its target from O to U at u 0.5. With w
    // at 1, F1 therefore jumps from 650 Hz just below the midpoint to 515 Hz at it.
    const std::array<double, 3>& to = three_vowel ? (u < 0.5 ? vowel_o : vowel_u) : row.to;
    std::array<double, 3> f{};
    for (std::size_t k = 0; k < 3; ++k) f[k] = (from[k] * (1.0 - u) + to[k] * u) * w;
    return f;
}

void Chorale::control_update() noexcept {
    morph_target = 0.5 * base.random_2.tick() + 0.5;
    // Each update closes 2% of the gap to the target, a smoothing step taken once per 32 samples.
    morph += (morph_target - morph) * 0.02;
    const double w = 1.0 + wobble * base.random_1.tick();
    const std::array<double, 3> f = formants(morph, w);
    // The value k is the inverse quality, with q floored at 0.1; q 8 gives 0.125. process scales
    // each band-pass output by k.
    const double k = 1.0 / dsp::max_of(0.1, q);
    // The right channel's centres sit higher by 0.15 times wobble: mod 1 gives a wobble of 0.12,
    // so the spread is 1.018.
    const double spread = 1.0 + 0.15 * wobble;
    for (std::size_t j = 0; j < 3; ++j) {
        f_l[j].tune(f[j], k);
        f_r[j].tune(f[j] * spread, k);
    }
}

void Chorale::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                     std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        // The count is pre-incremented, so the first retune comes on the 32nd sample processed and
        // then every 32 samples, counted across block boundaries.
        if (++ctl_count > 31) {
            control_update();
            ctl_count = 0;
        }
        const double xl = in_l[i];
        const double xr = in_r[i];
        double sum_l = 0.0;
        double sum_r = 0.0;
        for (std::size_t j = 0; j < 3; ++j) {
            f_l[j].tick(xl);
            f_r[j].tick(xr);
            sum_l += formant_weights[j] * f_l[j].k * f_l[j].bp;
            sum_r += formant_weights[j] * f_r[j].k * f_r[j].bp;
        }
        const TankMod m = modulation_step(base);
        // The tank receives 0.25 of the dry signal plus 1.6 times the weighted formant sum on each
        // side.
        base.tank.tick(0.25 * xl + 1.6 * sum_l, 0.25 * xr + 1.6 * sum_r, m.a, m.b, 0.0);
        store(base, base.tank.out_l, base.tank.out_r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
