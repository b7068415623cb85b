#pragma once
// delay::Base: the part every delay machine holds first, and the laws the machines share.
//
// Two delay lines (line A for the left channel, line B for the right), the delay-time state with
// its time-change law (glide, or a two-head equal-power crossfade), two short diffusers, the
// one-pole filters of the repeats and of the output, the drive and one sine LFO. Machines write
// these fields directly and apply the laws in their own apply_knobs and process, in the order their
// design gives:
//
//   apply_knobs:  set_time(params.time); set_filter / set_lfo / set_drive / set_diffusion /
//             set_low_cut as the machine uses them
//   process, per sample:  advance_time(); m = lfo_next(depth) (+ the machine's own offsets);
//             x = tap_a(m), tap_b(m); diffuse / filter / clip(...) / dc_block ...; write the lines
//
// Bounds: the delay time is held to max(1, min(T, L - 8 - 0.006*sr)); every modulation offset
// passed to tap_a/tap_b/read is held to +-0.006*sr (NaN gives 0) and every read distance to
// [1, N - 2], so no knob value can read outside a line. In-range reads are exactly the plain law.
//
// After reset the first set_time places the delay at its bounded target at once (no glide or
// crossfade from the reset value).
//
// Threads: built on the control thread (allocates); everything else on the thread that renders
// and never allocates.

#include <array>
#include <cmath>
#include <cstddef>

#include "dsp/dsp.h"
#include "pedals/core/allpass.h"
#include "pedals/core/machine.h"

namespace auralith::pedals::delay {

// The delay-time state. Glide mode: `current` is read and glides toward `target` with
// coefficient `fade` per sample. Crossfade mode: `current` is the fading-out head, `target` the
// fading-in head, `fade` the crossfade position in [0, 1] (1 = none running), `pending` the next
// target waiting for the running crossfade (-1 = none), `fade_step` the position step per sample.
struct TimeState {
    enum Mode : unsigned { glide = 0, crossfade = 1 };

    unsigned mode = crossfade;
    double current = 0.0;
    double target = 0.0;
    double fade = 1.0;
    double pending = -1.0;
    double fade_step = 0.0;

    // Glide with time constant `seconds` (coefficient 1 - exp(-1/(seconds*sr))), both delays at
    // `start` samples.
    [[nodiscard]] static TimeState gliding(double seconds, double sample_rate_hz, double start) noexcept;
    // Crossfade of `seconds` (step 1/(seconds*sr)), at rest, both delays at `start` samples.
    [[nodiscard]] static TimeState crossfading(double seconds, double sample_rate_hz, double start) noexcept;

    // The time-change law with an already bounded delay d (glide: new target; crossfade: start,
    // queue or cancel a crossfade).
    void change(double d) noexcept;
    // One sample of the law: the glide step, or the crossfade position and a pending start.
    void advance() noexcept;
    // At rest at `d` (crossfade: position 1, nothing pending).
    void rest_at(double d) noexcept;
};

// |(l + r)/2|: the level of the input mid that the envelopes and onset detectors follow.
[[nodiscard]] inline double mid_level(float l, float r) noexcept {
    return std::fabs((static_cast<double>(l) + r) / 2.0);
}

// Knob x to a table index in 0..last: n*x rounded half up in double, NaN gives 0.
[[nodiscard]] std::size_t knob_index(double x, std::size_t last) noexcept;

// Cycles per delay period of the tempo-locked modulations (tremolo, filter sweep), 34 entries.
inline constexpr std::array<double, 34> cycle_rates{
    1.0 / 32, 1.0 / 24, 1.0 / 18, 1.0 / 16, 1.0 / 12, 1.0 / 10, 1.0 / 9, 1.0 / 8, 1.0 / 7, 1.0 / 6, 1.0 / 5, 1.0 / 4,
    1.0 / 3,  1.0 / 2,  2.0 / 3,  3.0 / 4,  1.0,      4.0 / 3,  3.0 / 2, 5.0 / 2, 3.0,      7.0 / 2, 4.0,
    5.0,      6.0,      7.0,      8.0,      9.0,      10.0,     12.0,    16.0,    18.0,     24.0,    32.0};

// Attack/release envelope follower: value += (x - value)*c, c = attack while x is above value,
// else release; flushed at 1e-18.
struct Envelope {
    double value = 0.0;
    double attack = 1.0;
    double release = 1.0;

    // Coefficients 1 - exp(-1/max(seconds*sr, 1)) for the two times.
    [[nodiscard]] static Envelope of(double attack_s, double release_s, double sample_rate_hz) noexcept;
    [[nodiscard]] static double coef(double seconds, double sample_rate_hz) noexcept;
    double tick(double x) noexcept;
};

// Sample-and-hold at a reduced rate: ratio = rate/sr (1 = off, the input passes). Each sample
// phase += ratio; when it reaches 1 it loses 1 and the hold takes the input.
struct SampleHold {
    double phase = 1.0;
    double held = 0.0;
    double ratio = 1.0;
    double sr = 48000.0;

    // ratio := 1 when hz >= sr, else max(hz, 100)/sr.
    void set_rate(double hz) noexcept { ratio = hz >= sr ? 1.0 : dsp::max_of(hz, 100.0) / sr; }
    [[nodiscard]] double tick(double x) noexcept {
        if (ratio >= 1.0) return x;
        phase += ratio;
        if (phase >= 1.0) {
            phase -= 1.0;
            held = x;
        }
        return held;
    }
    // Takes a sample at the next step.
    void reset() noexcept {
        phase = 1.0;
        held = 0.0;
    }
};

// Onset detector on a level x: a fast (2 ms / 30 ms) and a slow (250 ms) envelope; the
// threshold is 1.6*slow + 0.004. It re-arms once fast falls below half the threshold and fires
// when fast rises above it, armed, more than `holdoff` frames after the last onset.
struct OnsetDetector {
    Envelope fast;
    Envelope slow;
    double since_onset = 1e9;
    double holdoff;  // frames, holdoff seconds * sr rounded half up
    bool armed = true;

    OnsetDetector(double sample_rate_hz, double holdoff_s) noexcept;
    // True when an onset fires at this sample.
    bool tick(double x) noexcept;
    void reset() noexcept;
};

// Low-cut table, Hz, entries 0..20 (entry 0 is never used).
inline constexpr std::array<double, 21> low_cut_table{0,   20,  40,  60,  80,  100, 120, 140, 160, 180, 200,
                                                      230, 260, 300, 350, 400, 500, 600, 700, 800, 900};

struct Base {
    TimeState time;
    dsp::Ring line_a;
    dsp::Ring line_b;
    core::Diffuser diffuser_a;  // 1.1, 2.3, 3.7, 4.9 ms
    core::Diffuser diffuser_b;  // 1.177, 2.461, 3.959, 5.243 ms
    double sample_rate;
    double drive = 1.0;
    dsp::OnePole lowpass_a, lowpass_b;    // set_filter low-pass of the repeats
    dsp::OnePole highpass_a, highpass_b;  // set_filter high-pass of the repeats
    dsp::OnePole low_cut_a, low_cut_b;    // output low cut (low-cut table)
    dsp::OnePole dc_a, dc_b;              // 20 Hz high-pass of the feedback path
    dsp::SineLfo lfo;
    double lowpass_hz = 20000.0;
    double highpass_hz = 10.0;
    bool filter_on = false;
    bool low_cut_on = false;
    bool diffusion_on = false;
    // Set by reset: the next set_time jumps to its bounded target.
    bool fresh = true;
    // Set by apply_loop_knobs: 1.12*repeats, and the LFO excursion in samples.
    double feedback = 0.0;
    double mod_depth = 0.0;

    // Lines of max(4, ceil(seconds*sr)) slots each.
    Base(double sample_rate_hz, double seconds, const TimeState& time_state);

    // --- knob laws (apply_knobs) ---

    // max(1, min(t, L - 8 - 0.006*sr)), L the length of line A; NaN gives 1.
    [[nodiscard]] double bound(double t) const noexcept;
    // The time-change law with the bounded t (glide: new target; crossfade: start, queue or
    // cancel a crossfade).
    void set_time(double t) noexcept;
    // `filter` knob: at or below 0.005 (or NaN) nothing changes and false returns; otherwise sets
    // the low-pass (18 kHz..1.5 kHz..4.5 kHz) and high-pass (10 Hz..400 Hz) pairs and returns true.
    bool set_filter(double x) noexcept;
    // LFO step (7*speed^2 + 0.05)/sr; returns the modulation depth depth_factor*depth*sr
    // samples. NaN knobs count as 0.
    [[nodiscard]] double set_lfo(double speed, double depth, double depth_factor = 0.0015) noexcept;
    // drive := max(8*grit + 1, 0.001).
    void set_drive(double grit) noexcept;
    // Diffusion knob: above 0.01 turns diffusion on with every stage's gain 0.72*x; otherwise off
    // with the gains left as they were.
    void set_diffusion(double x) noexcept;
    // Low-cut knob: n = round half up(20*x), at least 0; 0 turns the low cut off, otherwise both
    // low cuts take entry min(n, 20) of the table.
    void set_low_cut(double x) noexcept;
    [[nodiscard]] static double feedback_gain(double repeats) noexcept { return 1.12 * repeats; }
    // The knobs most machines apply alike: set_time(time), feedback, filter on from set_filter,
    // drive from grit, and the LFO with mod_depth = depth_factor*depth*sr.
    void apply_loop_knobs(const core::MachineParams& p, double depth_factor = 0.0015) noexcept;

    // --- per-sample laws (process) ---

    // Moves the time state by one sample (glide step, or crossfade position and pending start).
    void advance_time() noexcept { time.advance(); }
    // Offset held to +-0.006*sr (NaN gives 0).
    [[nodiscard]] double hold_mod(double m) const noexcept;
    // Four-point cubic read of `line` at max(1, d) samples behind its write position (the slot
    // written at the end of this sample), d held to [1, N - 2].
    [[nodiscard]] static double read(const dsp::Ring& line, double d) noexcept;
    // The tap of line A / B at the time state's delay plus modulation m (held): one read, or the
    // equal-power crossfade sin(fade*pi/2)*read(target + m) + cos(fade*pi/2)*read(current + m).
    [[nodiscard]] double tap_a(double m) const noexcept { return tap(line_a, m); }
    [[nodiscard]] double tap_b(double m) const noexcept { return tap(line_b, m); }
    [[nodiscard]] double tap(const dsp::Ring& line, double m) const noexcept { return tap(time, line, m); }
    // The same law for another head's time state.
    [[nodiscard]] double tap(const TimeState& head, const dsp::Ring& line, double m) const noexcept;
    // The LFO offset of this sample at mod_depth.
    [[nodiscard]] double lfo_offset() noexcept { return lfo_next(mod_depth); }
    // sin(2*pi*phase)*depth after a phase step when depth > 0; otherwise 0 and the phase stands.
    [[nodiscard]] double lfo_next(double depth) noexcept;
    // Feedback clip s(s^2 + 27)/(9s^2 + 27), +-1 beyond +-3; a NaN stays NaN so the pedal's
    // runaway guard sees it.
    [[nodiscard]] static double clip(double s) noexcept;
    // The repeats filter (low-pass then high-pass) of line A / B.
    [[nodiscard]] double filter_a(double x) noexcept { return highpass_a.highpass(lowpass_a.lowpass(x)); }
    [[nodiscard]] double filter_b(double x) noexcept { return highpass_b.highpass(lowpass_b.lowpass(x)); }
    // The repeats filter when filter_on, else x.
    [[nodiscard]] double repeats_a(double x) noexcept { return filter_on ? filter_a(x) : x; }
    [[nodiscard]] double repeats_b(double x) noexcept { return filter_on ? filter_b(x) : x; }
    // Diffuser (unmodulated) when diffusion_on, else x.
    [[nodiscard]] double diffuse_a(double x) noexcept { return diffusion_on ? diffuser_a.tick(x, 0.0) : x; }
    [[nodiscard]] double diffuse_b(double x) noexcept { return diffusion_on ? diffuser_b.tick(x, 0.0) : x; }
    // The output low cut when low_cut_on, else x.
    [[nodiscard]] double cut_a(double x) noexcept { return low_cut_on ? low_cut_a.highpass(x) : x; }
    [[nodiscard]] double cut_b(double x) noexcept { return low_cut_on ? low_cut_b.highpass(x) : x; }
    // The output stage: diffuser if on, then low cut if on.
    [[nodiscard]] double output_a(double x) noexcept { return cut_a(diffuse_a(x)); }
    [[nodiscard]] double output_b(double x) noexcept { return cut_b(diffuse_b(x)); }
    // The loop write: y = clip(g*f*drive)/drive; y -= dc(y); line := y + input, then advance.
    void write_loop(dsp::Ring& line, dsp::OnePole& dc, double f, double g, double input) const noexcept {
        double y = clip(g * f * drive) / drive;
        y -= dc.lowpass(y);
        line.push(y + input);
    }
    void write_a(double f, double g, double input) noexcept { write_loop(line_a, dc_a, f, g, input); }
    void write_b(double f, double g, double input) noexcept { write_loop(line_b, dc_b, f, g, input); }
    // v minus its 20 Hz low-pass.
    [[nodiscard]] double dc_block_a(double v) noexcept { return v - dc_a.lowpass(v); }
    [[nodiscard]] double dc_block_b(double v) noexcept { return v - dc_b.lowpass(v); }

    // Clears lines and positions, the eight one-pole states, both diffusers and the LFO phase;
    // crossfade at rest; current and target := time (unbounded; the next set_time bounds them).
    void reset(double time_samples) noexcept;
};

}  // namespace auralith::pedals::delay
