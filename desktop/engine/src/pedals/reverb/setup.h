#pragma once
// The pieces the reverb machines share beyond RBase: the tank set-up routine fed by a constant
// recipe per machine, the sine-pair modulation law, the per-sample modulation steps of the tank
// and the knob-to-table-index helper.
//
// Threads: everything here runs on the thread that renders and never allocates.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "dsp/dsp.h"
#include "pedals/core/allpass.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"

namespace auralith::pedals::reverb {

// Which knob (or product of knobs) sets the tank's low cut.
enum class LowCutSource { param2, d0, d2, d3, plate, fixed_0_6 };

// How a machine runs the tank: size = size_scale*param1 + size_offset, decay range row `type`
// of core::decay_ranges, damping, low-cut source, diffusion limit and the four input diffuser
// gains (keep_gains leaves the gains the tank has).
struct TankRecipe {
    double size_scale;
    double size_offset;
    std::size_t type;
    double damping_hz;
    LowCutSource low_cut;
    double diffusion_limit;
    std::array<double, 4> in_gains;
    bool keep_gains = false;
};

inline constexpr double warm_damping_hz = 4903.32586936799;

// What a machine may give besides its recipe: the decay time in seconds, the diffusion limit,
// a scale of the input gains and the predelay in samples.
struct TankSettings {
    double decay_s;
    double limit;
    double gain_scale;
    double predelay;
};

// Steps 1 to 7 of the set-up: size, decay, damping, low cut, the diffusion limit (then
// refresh_decay), the input gains times gain_scale (unless the recipe keeps them), the predelay.
void set_up_tank(RBase& base, const TankRecipe& recipe, const core::MachineParams& p,
                 const TankSettings& settings) noexcept;
// The same with the recipe's decay range on `decay`, its limit, its gains and the predelay knob.
void set_up_tank(RBase& base, const TankRecipe& recipe, const core::MachineParams& p) noexcept;

// The decay time in seconds of range row `type` at knob `decay` (clamped to [0, 1]).
[[nodiscard]] double decay_seconds(std::size_t type, double decay) noexcept;

// Sine-pair law: sine_depth (a*x + b)*0.0004*sr samples, LFO A at 0.9x + 0.13 Hz, LFO B at
// 1.3x + 0.19 Hz.
void sine_pair(RBase& base, double x, double a, double b) noexcept;

// The modulation of one tank step.
struct TankMod {
    double a = 0.0;
    double b = 0.0;
    double pre = 0.0;
};

// Room and Hall: the predelay sweep (LFO A stepped only while predelay_depth > 0) and both random
// LFOs times random_depth.
[[nodiscard]] TankMod random_step(RBase& base) noexcept;
// The tank modulation of the other machines: LFO A and random LFO 1 give
// a = r1*random_depth + sin A*sine_depth, then LFO B and random LFO 2 give b likewise; the
// predelay stands. (A random LFO at rate 0 settles at 0 after its first step.)
[[nodiscard]] TankMod modulation_step(RBase& base) noexcept;

// A knob scaled to a table index: round half up, then held to [0, last]. NaN, negatives and -inf
// give 0, +inf gives last.
[[nodiscard]] std::size_t knob_index(double scaled, std::size_t last) noexcept;

// A ring length: x rounded half up, at least `at_least` (NaN and negatives give it).
[[nodiscard]] std::size_t slots(double x, std::size_t at_least = 2) noexcept;

// A diffuser of stages `seconds` long (times sr) with gain g. Control thread (allocates).
[[nodiscard]] core::Diffuser diffuser_of(std::span<const double> seconds, double scale, double sr, double g);
[[nodiscard]] inline core::Diffuser diffuser_of(std::initializer_list<double> seconds, double sr, double g) {
    return diffuser_of(std::span<const double>(seconds.begin(), seconds.size()), 1.0, sr, g);
}

// Linear read of `line` d samples behind its write position (d within the ring): the position
// by dsp::behind, the same bits as the two floating remainders of ring_position, cheaper.
[[nodiscard]] inline double read_behind(const dsp::Ring& line, double d) noexcept {
    const std::size_t n = line.size();
    return dsp::lerp_at(line.data(), n, dsp::behind(static_cast<double>(line.pos()), d, n));
}

// A gliding tap of Magneto and Nonlinear: delay += (target - delay)*coef, kept as a 32-bit float
// (so a glide may stop a few samples short of its target), then the linear read of `line` at
// delay + m held to [1, len - 2] behind its write position.
[[nodiscard]] inline double gliding_tap(float& delay, float target, double coef, double m,
                                        const dsp::Ring& line) noexcept {
    const double d = delay;
    delay = static_cast<float>(d + (static_cast<double>(target) - d) * coef);
    return read_behind(line, dsp::clamp(static_cast<double>(delay) + m, 1.0, static_cast<double>(line.size()) - 2.0));
}

// Feedback clip of a driven signal v (already times `drive`), divided by the drive again: the
// rational clip, a NaN kept so that the pedal's runaway guard sees it.
[[nodiscard]] inline double drive_clip(double v, double drive) noexcept {
    return dsp::rational_clip_keep_nan(v) / drive;
}

// Tone step of one stereo sample, then the 32-bit store into frame i of the outputs.
inline void store(RBase& base, double l, double r, float* out_l, float* out_r, std::size_t i) noexcept {
    base.apply_tone(l, r);
    out_l[i] = static_cast<float>(l);
    out_r[i] = static_cast<float>(r);
}

}  // namespace auralith::pedals::reverb
