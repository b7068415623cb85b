#include "fx/color_fx.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace auralith::fx {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

double round_half_up(double x) noexcept {
    const double whole = std::floor(x);
    return (x - whole) >= 0.5 ? whole + 1.0 : whole;
}

// Whole number of a double, saturated to a range that any knob-derived count fits; NaN gives 0.
std::int64_t to_count(double x) noexcept {
    constexpr double limit = 4611686018427387904.0;  // 2^62
    if (std::isnan(x)) { return 0; }
    return static_cast<std::int64_t>(std::clamp(x, -limit, limit));
}

struct Coefs {
    double b0, b1, b2, a1, a2;
};

void set(ColorFx::Biquad& bq, const Coefs& c) noexcept {
    bq.b0 = c.b0;
    bq.b1 = c.b1;
    bq.b2 = c.b2;
    bq.a1 = c.a1;
    bq.a2 = c.a2;
}

void set_identity(ColorFx::Biquad& bq) noexcept { set(bq, {1.0, 0.0, 0.0, 0.0, 0.0}); }

// Bilinear low-pass and high-pass sections with alpha = sin(w) / alpha_div, normalised by
// 1 + alpha.
Coefs lowpass(double f, double rate, double alpha_div) noexcept {
    const double w = two_pi * f / rate;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / alpha_div;
    const double n = 1.0 + alpha;
    return {(1.0 - cw) / 2.0 / n, (1.0 - cw) / n, (1.0 - cw) / 2.0 / n, -2.0 * cw / n, (1.0 - alpha) / n};
}

Coefs highpass(double f, double rate, double alpha_div) noexcept {
    const double w = two_pi * f / rate;
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / alpha_div;
    const double n = 1.0 + alpha;
    return {(1.0 + cw) / 2.0 / n, -(1.0 + cw) / n, (1.0 + cw) / 2.0 / n, -2.0 * cw / n, (1.0 - alpha) / n};
}

// Second-order sections of the echo, crusher and noise tones.
constexpr double tone_alpha_div = 1.414;
// The two sections of a fourth-order Butterworth response (2·Q of each).
constexpr double butter_a_div = 1.082392200292394;
constexpr double butter_b_div = 2.613125929752753;

}  // namespace

ColorFx::ColorFx(double sample_rate_hz)
    : plates_{PlateVerb(PlateMode::exact, sample_rate_hz), PlateVerb(PlateMode::exact, sample_rate_hz)},
      sample_rate_(sample_rate_hz) {
    // 1.6 s holds the longest echo (190 ms) many times over and the smoothing glide between
    // echo times without reading past the written part of the ring.
    const double len = std::ceil(1.6 * sample_rate_hz);
    line_len_ = len >= 16.0 && std::isfinite(len) ? static_cast<std::size_t>(len) : 16;
    for (auto& line : lines_) { line.assign(line_len_, 0.0f); }
}

void ColorFx::reset() noexcept {
    for (auto& s : svf_) {
        s.ic1 = 0.0;
        s.ic2 = 0.0;
    }
    for (int k = 0; k < 2; ++k) {
        bq_a_[k].clear();
        bq_b_[k].clear();
        std::fill(lines_[k].begin(), lines_[k].end(), 0.0f);
    }
    held_ = {};
    hold_left_ = {};
    peak_ = {};
    for (auto& plate : plates_) { plate.reset(); }
    tail_ = 0.0;
    echo_time_ = -1.0;
}

void ColorFx::plate_setup(double a, double p) noexcept {
    const double r = sample_rate_;
    const double low_cut = std::min(1350.0, 0.49 * r);
    const double high_cut = std::min(1800.0, 0.49 * r);
    plate_in_ = a > 0.2 ? std::sqrt((a - 0.2) / 0.8) : 0.0;
    for (auto& plate : plates_) { plate.set_controls(p * 0.45 + 0.5, 0.4, 0.65, 1.0); }
    if (low_side_) {
        for (int k = 0; k < 2; ++k) {
            set(bq_a_[k], lowpass(low_cut, r, butter_a_div));
            set(bq_b_[k], lowpass(low_cut, r, butter_b_div));
            svf_[k].design(140.0, 0.7071067811865476, r);
        }
    } else {
        for (int k = 0; k < 2; ++k) {
            set(bq_a_[k], highpass(high_cut, r, butter_a_div));
            set(bq_b_[k], highpass(high_cut, r, butter_b_div));
        }
    }
}

bool ColorFx::prepare(std::int64_t type, bool open, double color, double color_param) noexcept {
    const double r = sample_rate_;
    // Every cutoff stays below Nyquist; a NaN cutoff takes the top.
    auto cap = [r](double f) { return std::isnan(f) || f > 0.49 * r ? 0.49 * r : f; };

    if (type != type_) {
        type_ = type;
        reset();
    }
    open_ = open;
    param_ = color_param;
    if (open) {
        low_side_ = color < 0.5;
        amount_ = std::min(2.0 * std::fabs(color - 0.5), 1.0);
        color_ = color;
    } else {
        amount_ = 0.0;
    }
    const double a = amount_;
    const double p = color_param;

    switch (type_) {
        case 0: {
            if (open) {
                tail_ = 1.0;
            } else {
                // One call per 128-frame block: a 29 ms decay of the tail's level.
                tail_ *= std::exp(-128.0 / (0.029 * r));
                if (tail_ < 1e-4) { tail_ = 0.0; }
            }
            plate_setup(a, p);
            break;
        }
        case 1: {
            tail_ = std::max(peak_[0], peak_[1]) > 1e-4 ? 1.0 : 0.0;
            if (open) {
                const double longest = static_cast<double>(line_len_ - 8);
                const double ms = a * (low_side_ ? 135.0 : 95.0) + 55.0;
                const double target = ms / 1000.0 * r;
                echo_target_ = std::isnan(target) ? longest : std::min(target, longest);
            }
            echo_fb_ = p * 0.48 + 0.5;
            echo_coef_ = 1.0 - std::exp(-1.0 / (0.06 * r));
            peak_decay_ = std::exp(-1.0 / (0.08 * r));
            for (int k = 0; k < 2; ++k) {
                if (low_side_) {
                    set(bq_a_[k], lowpass(cap(2500.0), r, tone_alpha_div));
                    set(bq_b_[k], highpass(cap(250.0), r, tone_alpha_div));
                } else {
                    set(bq_a_[k], highpass(cap(2500.0), r, tone_alpha_div));
                    set_identity(bq_b_[k]);
                }
            }
            break;
        }
        case 2: {
            tail_ = 0.0;
            const double f = cap(100.0 * std::pow(100.0, a));
            for (int k = 0; k < 2; ++k) { set(bq_a_[k], highpass(f, r, tone_alpha_div)); }
            break;
        }
        case 3: {
            tail_ = 0.0;
            const double f = cap(80.0 * std::pow(125.0, p));
            const double q = low_side_ ? 6.0 * std::pow(0.35 / 6.0, a) : 0.7 * std::pow(8.0 / 0.7, a);
            res_q_ = q;
            res_mix_ = std::min(8.0 * a, 1.0);
            for (auto& s : svf_) { s.design(f, q, r); }
            break;
        }
        case 4: {
            tail_ = 0.0;
            const double f = low_side_ ? cap(2000.0 * std::pow(0.03, a)) : cap(200.0 * std::pow(100.0, a));
            for (int k = 0; k < 2; ++k) {
                set(bq_a_[k], low_side_ ? lowpass(f, r, tone_alpha_div) : highpass(f, r, tone_alpha_div));
            }
            break;
        }
        case 5: {
            tail_ = 0.0;
            const double f = low_side_ ? cap(20000.0 * std::pow(0.001, a)) : cap(20.0 * std::pow(1000.0, a));
            // A negative (or NaN) parameter has no real power; it takes the floor of 0.707
            // instead of a NaN design.
            const double q = (p > 0.0 ? std::pow(p, 2.4) : 0.0) * 1.543 + 0.707;
            for (auto& s : svf_) { s.design(f, q, r); }
            break;
        }
        default:
            tail_ = 0.0;
            break;
    }
    return tail_ > 0.0;
}

double ColorFx::process(int channel, double x) noexcept {
    const int k = channel & 1;
    switch (type_) {
        case 0: {
            const PlateOut out = plates_[k].tick(plate_in_ * x);
            double s = k == 0 ? out.left : out.right;
            s = bq_b_[k].step(bq_a_[k].step(s));
            double g = 1.73;
            if (low_side_) {
                svf_[k].step(s);
                s = svf_[k].hp;
                g = 0.37;
            }
            return x + s * tail_ * g;
        }
        case 1: {
            if (echo_time_ < 0.0) { echo_time_ = echo_target_; }
            echo_time_ += (echo_target_ - echo_time_) * echo_coef_;
            const std::vector<float>& line = lines_[k];
            const double len = static_cast<double>(line_len_);
            const double raw = static_cast<double>(write_pos_[k]) - echo_time_;
            const double pos = std::fmod(std::fmod(raw, len) + len, len);
            std::size_t i = pos >= 0.0 ? static_cast<std::size_t>(pos) : 0;  // NaN reads 0
            if (i >= line_len_) { i = 0; }
            const std::size_t j = i + 1 >= line_len_ ? 0 : i + 1;
            const double f = pos - static_cast<double>(i);
            const double read = static_cast<double>(line[i]) * (1.0 - f) + static_cast<double>(line[j]) * f;
            const double e = bq_b_[k].step(bq_a_[k].step(read));
            peak_[k] = std::max(std::fabs(e), peak_[k] * peak_decay_);
            // The loop gain falls as the echo grows past 0.5, so a feedback near 1 settles
            // instead of running away.
            const double g = peak_[k] > 0.5 ? echo_fb_ * 0.5 / peak_[k] : echo_fb_;
            lines_[k][write_pos_[k]] = static_cast<float>(g * e + amount_ * x);
            if (++write_pos_[k] >= line_len_) { write_pos_[k] = 0; }
            return x + 0.9 * e;
        }
        case 2: {
            if (hold_left_[k] < 1) {
                const double p = param_;
                const double a = amount_;
                // Bits removed; kept where 2^(15 − n) and its use stay finite and non-zero.
                const double n = std::clamp(round_half_up((p * 0.7 + 0.3) * (a * 10.0)), -985.0, 1015.0);
                const double q = std::exp2(15.0 - n);
                held_[k] = round_half_up(x * q) / q;
                hold_left_[k] = to_count(std::floor((p * 0.8 + 0.2) * (40.0 * a)));
            } else {
                hold_left_[k] -= 1;
            }
            return low_side_ ? held_[k] : bq_a_[k].step(held_[k]);
        }
        case 3: {
            StripSvf& s = svf_[k];
            s.step(x);
            const double m = res_mix_;
            if (low_side_) { return (1.0 - m) * x + m * (s.lp + s.hp); }
            return (1.0 - m) * x + m * s.bp / res_q_;
        }
        case 4: {
            std::uint32_t s = noise_;
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            noise_ = s;
            const double v = static_cast<double>(s) * (1.0 / 4294967296.0) * 2.0 - 1.0;
            const double n = bq_a_[k].step(v);
            return x + param_ * (amount_ * n) * 0.5;
        }
        case 5: {
            StripSvf& s = svf_[k];
            s.step(x);
            return low_side_ ? s.lp : s.hp;
        }
        default:
            return x;
    }
}

}  // namespace auralith::fx
