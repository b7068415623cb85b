#include "pedals/delay/base.h"

#include <algorithm>
#include <cmath>

#include "dsp/clip.h"
#include "dsp/numeric.h"

namespace auralith::pedals::delay {
namespace {

constexpr std::array<double, 4> diffuser_a_ms{1.1, 2.3, 3.7, 4.9};
constexpr std::array<double, 4> diffuser_b_ms{1.177, 2.461, 3.959, 5.243};

core::Diffuser diffuser_of(const std::array<double, 4>& ms, double sr) {
    std::array<double, 4> samples{};
    for (std::size_t i = 0; i < ms.size(); ++i) samples[i] = ms[i] * sr / 1000.0;
    return core::Diffuser(samples, 0.0);
}

std::size_t line_len(double seconds, double sr) {
    const double n = std::ceil(dsp::max_of(seconds * sr, 0.0));
    return std::max<std::size_t>(4, static_cast<std::size_t>(n));
}

double zero_if_nan(double x) noexcept {
    return std::isnan(x) ? 0.0 : x;
}

}  // namespace

TimeState TimeState::gliding(double seconds, double sr, double start) noexcept {
    return {glide, start, start, 1.0 - std::exp(-1.0 / (seconds * sr)), -1.0, 0.0};
}

TimeState TimeState::crossfading(double seconds, double sr, double start) noexcept {
    return {crossfade, start, start, 1.0, -1.0, 1.0 / (seconds * sr)};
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
    dc_a.set_cutoff(20.0);
    dc_b.set_cutoff(20.0);
    lfo.sr = sr;
}

double Base::bound(double t) const noexcept {
    if (!(t >= 1.0)) return 1.0;
    const double longest = static_cast<double>(line_a.size()) - 8.0 - 0.006 * sample_rate;
    return dsp::max_of(1.0, dsp::min_of(t, longest));
}

void Base::set_time(double t) noexcept {
    const double d = bound(t);
    if (fresh) {
        fresh = false;
        time.current = d;
        time.target = d;
        if (time.mode == TimeState::crossfade) {
            time.fade = 1.0;
            time.pending = -1.0;
        }
        return;
    }
    if (time.mode == TimeState::glide) {
        time.target = d;
        return;
    }
    if (time.fade < 1.0) {
        time.pending = d == time.target ? -1.0 : d;
    } else if (d != time.target) {
        time.current = time.target;
        time.target = d;
        time.fade = 0.0;
        time.pending = -1.0;
    }
}

bool Base::set_filter(double x) noexcept {
    if (!(x > 0.005)) return false;
    if (x <= 0.55) {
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

double Base::set_lfo(double speed, double depth) noexcept {
    const double s = zero_if_nan(speed);
    lfo.step = (7.0 * s * s + 0.05) / sample_rate;
    return 0.0015 * zero_if_nan(depth) * sample_rate;
}

void Base::set_drive(double grit) noexcept {
    drive = dsp::max_of(8.0 * grit + 1.0, 0.001);
}

void Base::set_diffusion(double x) noexcept {
    diffusion_on = x > 0.01;
    if (!diffusion_on) return;
    diffuser_a.set_gain(0.72 * x);
    diffuser_b.set_gain(0.72 * x);
}

void Base::set_low_cut(double x) noexcept {
    const std::int64_t n = std::max<std::int64_t>(0, dsp::round_half_up_i64(x * 20.0));
    low_cut_on = n > 0;
    if (!low_cut_on) return;
    const double hz = low_cut_table[static_cast<std::size_t>(std::min<std::int64_t>(n, 20))];
    low_cut_a.set_cutoff(hz);
    low_cut_b.set_cutoff(hz);
}

void Base::advance_time() noexcept {
    if (time.mode == TimeState::glide) {
        time.current += (time.target - time.current) * time.fade;
        return;
    }
    if (time.fade < 1.0) {
        time.fade += time.fade_step;
        if (time.fade >= 1.0) {
            time.fade = 1.0;
            if (time.pending >= 0.0) {
                time.current = time.target;
                time.target = time.pending;
                time.fade = 0.0;
                time.pending = -1.0;
            }
        }
    }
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

double Base::tap(const dsp::Ring& line, double m) const noexcept {
    const double mod = hold_mod(m);
    if (time.mode == TimeState::glide) return read(line, time.current + mod);
    if (time.fade >= 1.0) return read(line, time.target + mod);
    const double angle = time.fade * (dsp::pi / 2.0);
    return std::sin(angle) * read(line, time.target + mod) + std::cos(angle) * read(line, time.current + mod);
}

double Base::lfo_next(double depth) noexcept {
    if (!(depth > 0.0)) return 0.0;
    return lfo.next() * depth;
}

double Base::clip(double s) noexcept {
    return dsp::rational_clip_keep_nan(s);
}

void Base::reset(double time_samples) noexcept {
    line_a.clear();
    line_b.clear();
    for (dsp::OnePole* f : {&lowpass_a, &lowpass_b, &highpass_a, &highpass_b, &low_cut_a, &low_cut_b, &dc_a, &dc_b}) {
        f->clear();
    }
    diffuser_a.clear();
    diffuser_b.clear();
    lfo.phase = 0.0;
    if (time.mode == TimeState::crossfade) {
        time.fade = 1.0;
        time.pending = -1.0;
    }
    time.current = time_samples;
    time.target = time_samples;
    fresh = true;
}

}  // namespace auralith::pedals::delay
