/*
 * Implements the shared delay laws: the time state that glides or crossfades between two heads,
 * the knob-to-index rounding, the envelope follower and the onset detector built on two of them,
 * and Base's setters, reads and reset. A machine's apply_knobs calls set_time and the other
 * setters, which only write Base's fields and filter cutoffs. Its per-sample process then calls
 * advance_time, then tap_a/tap_b, which read the lines through hold_mod and the cubic read, then
 * writes the lines. reset clears the signal state and sets fresh, so the next set_time lands at
 * once.
 */
#include "pedals/delay/base.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::pedals::delay {
namespace {

constexpr std::array<double, 4> diffuser_a_ms{1.1, 2.3, 3.7, 4.9};
// Each B time is the A time times 1.07 (1.1*1.07 = 1.177), so the two channels' diffusers do not
// line up.
constexpr std::array<double, 4> diffuser_b_ms{1.177, 2.461, 3.959, 5.243};

// Milliseconds become fractional sample lengths (1.1 ms at 48 kHz is 52.8); every stage starts at
// gain 0 until set_diffusion.
core::Diffuser diffuser_of(const std::array<double, 4>& ms, double sr) {
    std::array<double, 4> samples{};
    for (std::size_t i = 0; i < ms.size(); ++i) samples[i] = ms[i] * sr / 1000.0;
    return core::Diffuser(samples, 0.0);
}

// At least 4 slots: 3 s at 48 kHz gives 144000, 3 s at 1 Hz gives 3 and is raised to 4.
std::size_t line_len(double seconds, double sr) {
    const double n = std::ceil(dsp::max_of(seconds * sr, 0.0));
    return std::max<std::size_t>(4, static_cast<std::size_t>(n));
}

double zero_if_nan(double x) noexcept {
    return std::isnan(x) ? 0.0 : x;
}

}  // namespace

// In glide mode `fade` holds the per-sample coefficient: 0.12 s at 48 kHz gives 1 - exp(-1/5760),
// about 1.736e-4.
TimeState TimeState::gliding(double seconds, double sr, double start) noexcept {
    return {glide, start, start, 1.0 - std::exp(-1.0 / (seconds * sr)), -1.0, 0.0};
}

// Starts at rest (fade 1); 0.04 s at 48 kHz steps 1/1920 per sample.
TimeState TimeState::crossfading(double seconds, double sr, double start) noexcept {
    return {crossfade, start, start, 1.0, -1.0, 1.0 / (seconds * sr)};
}

void TimeState::change(double d) noexcept {
    if (mode == glide) {
        target = d;
        return;
    }
    // While a crossfade runs, only the latest request is queued, and asking for the running target
    // clears the queue.
    if (fade < 1.0) {
        pending = d == target ? -1.0 : d;
    } else if (d != target) {
        current = target;
        target = d;
        fade = 0.0;
        pending = -1.0;
    }
}

void TimeState::advance() noexcept {
    if (mode == glide) {
        current += (target - current) * fade;
        return;
    }
    if (fade < 1.0) {
        fade += fade_step;
        // Position is clamped to 1, and a queued target starts its crossfade on the same sample,
        // from the head just reached.
        if (fade >= 1.0) {
            fade = 1.0;
            if (pending >= 0.0) {
                current = target;
                target = pending;
                fade = 0.0;
                pending = -1.0;
            }
        }
    }
}

void TimeState::rest_at(double d) noexcept {
    current = d;
    target = d;
    // Glide mode keeps `fade`, since there it is the coefficient, not a position.
    if (mode == crossfade) {
        fade = 1.0;
        pending = -1.0;
    }
}

std::size_t knob_index(double x, std::size_t last) noexcept {
    const double v = dsp::round_half_up(static_cast<double>(last) * x);
    // Catches NaN and negatives. Example: last 33, x 0.5 gives 16.5, rounded to 17.
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(last)) return last;
    return static_cast<std::size_t>(v);
}

double Envelope::coef(double seconds, double sr) noexcept {
    // The floor of one sample keeps a zero or negative time from dividing by zero; the coefficient
    // then stays at or below 1 - 1/e.
    return 1.0 - std::exp(-1.0 / dsp::max_of(seconds * sr, 1.0));
}

Envelope Envelope::of(double attack_s, double release_s, double sr) noexcept {
    return {0.0, coef(attack_s, sr), coef(release_s, sr)};
}

double Envelope::tick(double x) noexcept {
    const double c = x > value ? attack : release;
    value = dsp::flush18(value + (x - value) * c);
    return value;
}

OnsetDetector::OnsetDetector(double sr, double holdoff_s) noexcept
    : fast(Envelope::of(0.002, 0.03, sr)),
      slow(Envelope::of(0.25, 0.25, sr)),
      holdoff(dsp::round_half_up(holdoff_s * sr)) {}

bool OnsetDetector::tick(double x) noexcept {
    fast.tick(x);
    slow.tick(x);
    since_onset += 1.0;
    // With slow at 0.1, the threshold is 0.164 and re-arming needs fast below 0.082; this gap
    // keeps one sustained rise from firing twice.
    const double threshold = 1.6 * slow.value + 0.004;
    if (fast.value < 0.5 * threshold) armed = true;
    if (fast.value > threshold && armed && since_onset > holdoff) {
        armed = false;
        since_onset = 0.0;
        return true;
    }
    return false;
}

void OnsetDetector::reset() noexcept {
    fast.value = 0.0;
    slow.value = 0.0;
    // Far past any holdoff, so the first onset after reset can fire at once.
    since_onset = 1e9;
    armed = true;
}

Base::Base(double sr, double seconds, const TimeState& time_state)
    : time(time_state),
      line_a(line_len(seconds, sr)),
      line_b(line_len(seconds, sr)),
      diffuser_a(diffuser_of(diffuser_a_ms, sr)),
      diffuser_b(diffuser_of(diffuser_b_ms, sr)),
      sample_rate(sr),
      lowpass_a(sr),
      lowpass_b(sr),
      highpass_a(sr),
      highpass_b(sr),
      low_cut_a(sr),
      low_cut_b(sr),
      dc_a(sr),
      dc_b(sr) {
    // Used as low-passes whose output is subtracted, giving a 20 Hz high-pass.
    dc_a.set_cutoff(20.0);
    dc_b.set_cutoff(20.0);
    lfo.sr = sr;
}

double Base::bound(double t) const noexcept {
    if (!(t >= 1.0)) return 1.0;
    // Leaves room for the largest hold_mod offset (288 samples at 48 kHz) and an 8-slot margin:
    // 144000 - 8 - 288 = 143704. A short line can make this negative, and max_of then gives 1.
    const double longest = static_cast<double>(line_a.size()) - 8.0 - 0.006 * sample_rate;
    return dsp::max_of(1.0, dsp::min_of(t, longest));
}

void Base::set_time(double t) noexcept {
    const double d = bound(t);
    // A fresh machine rests at the new time instead of crossfading or gliding from its reset
    // value.
    if (fresh) {
        fresh = false;
        time.rest_at(d);
        return;
    }
    time.change(d);
}

void Base::apply_loop_knobs(const core::MachineParams& p, double depth_factor) noexcept {
    set_time(p.time);
    feedback = feedback_gain(p.repeats);
    filter_on = set_filter(p.filter);
    set_drive(p.grit);
    mod_depth = set_lfo(p.speed, p.depth, depth_factor);
}

bool Base::set_filter(double x) noexcept {
    if (!(x > 0.005)) return false;
    if (x <= 0.55) {
        // x 0.55 gives 18000/12 = 1500 Hz; above that both cutoffs rise, and x 1 gives 4500 Hz and
        // 400 Hz.
        lowpass_hz = 18000.0 * std::pow(1.0 / 12.0, x / 0.55);
        highpass_hz = 10.0;
    } else {
        const double u = (x - 0.55) / 0.45;
        lowpass_hz = 1500.0 * std::pow(3.0, u);
        highpass_hz = 10.0 * std::pow(40.0, u);
    }
    lowpass_a.set_cutoff(lowpass_hz);
    lowpass_b.set_cutoff(lowpass_hz);
    highpass_a.set_cutoff(highpass_hz);
    highpass_b.set_cutoff(highpass_hz);
    return true;
}

double Base::set_lfo(double speed, double depth, double depth_factor) noexcept {
    const double s = zero_if_nan(speed);
    lfo.step = (7.0 * s * s + 0.05) / sample_rate;
    // Speed 1 and depth 1 at 48 kHz give 7.05 cycles per second and 72 samples of depth.
    return depth_factor * zero_if_nan(depth) * sample_rate;
}

void Base::set_drive(double grit) noexcept {
    // The floor keeps write_loop's division by drive away from zero.
    drive = dsp::max_of(8.0 * grit + 1.0, 0.001);
}

void Base::set_diffusion(double x) noexcept {
    diffusion_on = x > 0.01;
    if (!diffusion_on) return;
    diffuser_a.set_gain(0.72 * x);
    diffuser_b.set_gain(0.72 * x);
}

void Base::set_low_cut(double x) noexcept {
    // x 0.025 gives 0.5, rounded up to 1 (20 Hz); x 0.5 gives 10 (200 Hz).
    const std::int64_t n = std::max<std::int64_t>(0, dsp::round_half_up_i64(x * 20.0));
    low_cut_on = n > 0;
    if (!low_cut_on) return;
    const double hz = low_cut_table[static_cast<std::size_t>(std::min<std::int64_t>(n, 20))];
    low_cut_a.set_cutoff(hz);
    low_cut_b.set_cutoff(hz);
}

double Base::hold_mod(double m) const noexcept {
    if (std::isnan(m)) return 0.0;
    const double limit = 0.006 * sample_rate;
    return dsp::clamp(m, -limit, limit);
}

double Base::read(const dsp::Ring& line, double d) noexcept {
    const std::size_t n = line.size();
    const double at = dsp::clamp(dsp::max_of(1.0, d), 1.0, static_cast<double>(n - 2));
    return dsp::cubic_at(line.data(), n, dsp::wrap_once(static_cast<double>(line.pos()) - at, n));
}

double Base::tap(const TimeState& head, const dsp::Ring& line, double m) const noexcept {
    const double mod = hold_mod(m);
    if (head.mode == TimeState::glide) return read(line, head.current + mod);
    if (head.fade >= 1.0) return read(line, head.target + mod);
    // sin² + cos² = 1 keeps the power steady: fade 0 hears only `current`, fade 1 only `target`.
    const double angle = head.fade * (dsp::pi / 2.0);
    return std::sin(angle) * read(line, head.target + mod) + std::cos(angle) * read(line, head.current + mod);
}

double Base::lfo_next(double depth) noexcept {
    // A zero, negative or NaN depth leaves the LFO phase where it stands.
    if (!(depth > 0.0)) return 0.0;
    return lfo.tick() * depth;
}

double Base::clip(double s) noexcept {
    return dsp::rational_clip_keep_nan(s);
}

// Cutoffs, gains, drive and the on flags stay as set.
void Base::reset(double time_samples) noexcept {
    line_a.reset();
    line_b.reset();
    for (dsp::OnePole* f : {&lowpass_a, &lowpass_b, &highpass_a, &highpass_b, &low_cut_a, &low_cut_b, &dc_a, &dc_b}) {
        f->reset();
    }
    diffuser_a.reset();
    diffuser_b.reset();
    lfo.phase = 0.0;
    time.rest_at(time_samples);
    fresh = true;
}

}  // namespace auralith::pedals::delay
