/*
 * Turns a pedal's knob record into the MachineParams its machines read. Each of the eight d-knobs
 * is held to 0..1, and a negative one takes the machine's default. The family's own knobs are
 * copied unchanged. The time knobs are converted to samples. The delay path picks a free, tapped
 * or tempo-synced time in ms and holds it to the machine's range. The reverb path turns a predelay
 * into samples, and for two types it maps a synced time onto the decay knob instead.
 */
#include "pedals/machine_params.h"

#include <cmath>

#include "dsp/dsp.h"
#include "pedals/core/tables.h"

namespace auralith::pedals {
namespace {

// A type outside the core machine tables has no default row, so the caller falls back to 0.
bool is_machine(std::int64_t type) noexcept {
    return type >= 0 && type < static_cast<std::int64_t>(core::machine_count);
}

// div is rounded half up to a row of core::divisions, so 6.5 picks row 7; any row outside the
// table returns the caller's fallback (0.5 for delay, 0.25 for reverb).
double division(double div, double outside) noexcept {
    const std::int64_t row = dsp::round_half_up_i64(div);
    if (row < 0 || row >= static_cast<std::int64_t>(core::divisions.size())) return outside;
    return core::divisions[static_cast<std::size_t>(row)];
}

}  // namespace

core::MachineParams machine_params(const params::PedalKnobs& k, bool is_delay, std::int64_t type,
                                   double bps, double sr) noexcept {
    core::MachineParams p;
    p.mix = k.mix;
    const auto& defaults = is_delay ? core::delay_defaults : core::reverb_defaults;
    for (std::size_t i = 0; i < 8; ++i) {
        double v = k.d(i);
        // NaN is tested first because it fails every comparison below and would otherwise reach
        // the machine unclamped.
        if (std::isnan(v)) {
            v = 0.0;
        } else if (v < 0.0) {
            // -inf also lands here and takes the default.
            v = is_machine(type) ? defaults[static_cast<std::size_t>(type)][i] : 0.0;
        } else if (v > 1.0) {
            v = 1.0;
        }
        p.d[i] = static_cast<float>(v);
    }
    // The negated sense of the test sends a NaN bps to the 500 ms beat too; bps 2 gives 500 ms,
    // bps 1 gives 1000 ms.
    const double beat_ms = bps > 0.01 ? 1000.0 / bps : 500.0;
    // Rounding half up makes src 1.5 count as synced (2).
    const std::int64_t src = dsp::round_half_up_i64(k.src);

    if (is_delay) {
        p.repeats = k.repeats;
        p.filter = k.filter;
        p.grit = k.grit;
        p.speed = k.speed;
        p.depth = k.depth;
        const core::Range range = core::delay_range_ms(type, p.d[0]);
        double ms = 0.0;
        // A NaN or sub-millisecond tap fails this test and falls through to the free time.
        if (src == 1 && k.tapMs > 1.0) {
            ms = k.tapMs;
        } else if (src == 2) {
            ms = beat_ms * division(k.div, 0.5);
        } else {
            // Exponential sweep over the range: time 0.5 over 60..2500 ms gives 60·sqrt(2500/60),
            // about 387 ms.
            ms = range.lo * std::pow(range.hi / range.lo, dsp::clamp(k.time, 0.0, 1.0));
        }
        // ms to samples: 300 ms at 48 kHz is 14400 samples.
        p.time = sr * (dsp::clamp(ms, range.lo, range.hi) / 1000.0);
        return p;
    }

    p.decay = k.decay;
    p.tone = k.tone;
    p.mod = k.mod;
    p.param1 = k.param1;
    p.param2 = k.param2;
    // Only NaN is caught, so knob 2 gives 3000 ms unheld.
    double predelay_ms = std::isnan(k.predelay) ? 0.0 : k.predelay * 1500.0;
    if (src == 2) {
        const double beats_ms = beat_ms * division(k.div, 0.25);
        // The synced time sets the decay of the machines whose decay is a delay span.
        if (type == core::type_index(core::ReverbType::magneto) ||
            type == core::type_index(core::ReverbType::nonlinear)) {
            const core::Range r = core::decay_ranges[static_cast<std::size_t>(type)];
            const double t = dsp::clamp(beats_ms / 1000.0, r.lo, r.hi);
            // Inverse of the delay's exponential sweep: t at r.lo gives 0, at r.hi gives 1.
            p.decay = std::log(t / r.lo) / std::log(r.hi / r.lo);
        } else {
            // Other reverbs use the synced time as predelay, capped at 1500 ms.
            predelay_ms = dsp::min_of(beats_ms, 1500.0);
        }
    }
    p.predelay = sr * predelay_ms / 1000.0;
    return p;
}

}  // namespace auralith::pedals
