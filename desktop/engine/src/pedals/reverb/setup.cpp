/*
 * Shared set-up helpers for the reverb machines: a decay knob becomes seconds along a geometric
 * range, a tank is configured from a per-machine recipe in a fixed order, the sine-pair law sets
 * LFO rates and depth, and per-sample steps return tank modulation. The short set_up_tank overload
 * only fills TankSettings from the recipe and knobs, then runs the full one. The remaining helpers
 * turn seconds into diffusers and round knobs into ring lengths or table indices.
 */
#include "pedals/reverb/setup.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/dsp.h"
#include "pedals/core/tables.h"

namespace auralith::pedals::reverb {

double decay_seconds(std::size_t type, double decay) noexcept {
    // A type past the table falls back to row 0 rather than reading out of range.
    const core::Range r = core::decay_ranges[type < core::machine_count ? type : 0];
    // Geometric sweep: position 0 gives r.lo and 1 gives r.hi; with lo 1 and hi 4, position 0.5
    // gives 1*4^0.5 = 2 s.
    return r.lo * std::pow(r.hi / r.lo, RBase::decay_position(decay));
}

void set_up_tank(RBase& base, const TankRecipe& recipe, const core::MachineParams& p) noexcept {
    // A gain_scale of 1.0 leaves the recipe's input gains as they are.
    set_up_tank(base, recipe, p, {decay_seconds(recipe.type, p.decay), recipe.diffusion_limit, 1.0, p.predelay});
}

void set_up_tank(RBase& base, const TankRecipe& recipe, const core::MachineParams& p,
                 const TankSettings& settings) noexcept {
    core::Tank& t = base.tank;
    // A fixed size does not read param1 (so an infinite knob cannot make it NaN).
    t.set_size(recipe.size_scale == 0.0 ? recipe.size_offset : recipe.size_scale * p.param1 + recipe.size_offset);
    t.set_decay(settings.decay_s);
    t.set_damping(recipe.damping_hz);
    switch (recipe.low_cut) {
        case LowCutSource::param2: t.set_low_cut(p.param2); break;
        case LowCutSource::d0: t.set_low_cut(p.d[0]); break;
        case LowCutSource::d2: t.set_low_cut(p.d[2]); break;
        case LowCutSource::d3: t.set_low_cut(p.d[3]); break;
        case LowCutSource::fixed_0_6: t.set_low_cut(0.6); break;
        case LowCutSource::plate: t.set_low_cut((0.4 * p.param1 + 0.6) * p.param2); break;
    }
    t.set_diffusion_limit(settings.limit);
    // Runs once both the decay and the diffusion limit are in place.
    t.refresh_decay();
    if (!recipe.keep_gains) {
        for (std::size_t i = 0; i < 4; ++i) t.in_ap[i].gain = recipe.in_gains[i] * settings.gain_scale;
    }
    t.set_predelay(settings.predelay);
}

void sine_pair(RBase& base, double x, double a, double b) noexcept {
    // Depth in samples, e.g. x 0.5, a 0.9, b 0.1 at 48 kHz: 0.55*0.0004*48000 = 10.56 samples.
    base.sine_depth = (a * x + b) * 0.0004 * base.sample_rate;
    base.lfo_a.set_rate(0.9 * x + 0.13);
    base.lfo_b.set_rate(1.3 * x + 0.19);
}

TankMod random_step(RBase& base) noexcept {
    TankMod m;
    // LFO A is ticked only here, so with no predelay depth its phase stands still and m.pre stays
    // 0.
    if (base.predelay_depth > 0.0) m.pre = (base.lfo_a.tick() + 1.0) * base.predelay_depth;
    m.a = base.random_1.tick() * base.random_depth;
    m.b = base.random_2.tick() * base.random_depth;
    return m;
}

TankMod modulation_step(RBase& base) noexcept {
    TankMod m;
    const double sa = base.lfo_a.tick();
    m.a = base.random_1.tick() * base.random_depth + sa * base.sine_depth;
    const double sb = base.lfo_b.tick();
    m.b = base.random_2.tick() * base.random_depth + sb * base.sine_depth;
    return m;
}

core::Diffuser diffuser_of(std::span<const double> seconds, double scale, double sr, double g) {
    std::vector<double> lengths(seconds.begin(), seconds.end());
    for (double& l : lengths) l = l * scale * sr;
    return core::Diffuser(lengths, g);
}

std::size_t slots(double x, std::size_t at_least) noexcept {
    // E.g. x 0.4 rounds to 0, so the default floor gives 2 slots.
    return static_cast<std::size_t>(std::max<std::uint64_t>(at_least, dsp::round_half_up_u64(x)));
}

std::size_t knob_index(double scaled, std::size_t last) noexcept {
    const std::uint64_t i = dsp::round_half_up_u64(scaled);
    // E.g. 27.5 with last 27 rounds to 28 and is held at 27.
    return i > last ? last : static_cast<std::size_t>(i);
}

}  // namespace auralith::pedals::reverb
