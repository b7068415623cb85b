/*
 * Holds one effect of the colour section, chosen by an integer type: plate reverb (0), echo (1),
 * bit crusher with sample hold (2), resonant filter (3), added filtered noise (4) and swept filter
 * (5); any other type passes the signal through. apply_knobs runs once per block before the
 * block's ticks: it turns the colour knob into a side (below or above 0.5) and an amount,
 * redesigns the filters, and returns whether a tail still sounds. tick then processes one sample
 * using per-channel state. A type change clears all state, so a reused effect always starts from
 * silence.
 */
#include "fx/color_fx.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::fx {

namespace {

using dsp::design::cap_hz;
using dsp::design::highpass_hz;
using dsp::design::lowpass_hz;

// Second-order sections of the echo, crusher and noise tones.
constexpr double tone_alpha_div = 1.414;
// The two sections of a fourth-order Butterworth response (2·Q of each).
constexpr double butter_a_div = 1.082392200292394;
constexpr double butter_b_div = 2.613125929752753;

// Whole count from a knob-derived double: NaN gives 0, absurd values saturate.
std::int64_t to_count(double x) noexcept { return dsp::trunc_to_i64(x); }

}  // namespace

ColorFx::ColorFx(double sample_rate_hz)
    : plates_{PlateVerb(PlateMode::exact, sample_rate_hz), PlateVerb(PlateMode::exact, sample_rate_hz)},
      sample_rate_(sample_rate_hz) {
    // 1.6 s of ring; the echo time (190 ms at most from the knob) is also capped at the ring
    // length less 8 samples.
    line_len_ = std::max<std::size_t>(dsp::trunc_to_u64(std::ceil(1.6 * sample_rate_hz)), 16);
    // Both echo rings are sized here, e.g. 76800 samples at 48 kHz; nothing later resizes them.
    for (auto& line : lines_) { line.prepare(line_len_); }
}

// Clears all sound state. echo_time_ at -1 makes the next echo tick start at its target instead of
// gliding from 0.
void ColorFx::reset() noexcept {
    for (auto& s : svf_) { s.reset(); }
    for (int k = 0; k < 2; ++k) {
        bq_a_[k].reset();
        bq_b_[k].reset();
    }
    // The flags skip zeroing the long rings and the plates when they have not run since the last
    // reset.
    if (lines_used_) {
        // The echo write positions stay.
        for (auto& line : lines_) { std::fill_n(line.data(), line.size(), 0.0f); }
        lines_used_ = false;
    }
    held_ = {};
    hold_left_ = {};
    peak_ = {};
    if (plates_used_) {
        for (auto& plate : plates_) { plate.reset(); }
        plates_used_ = false;
    }
    tail_ = 0.0;
    echo_time_ = -1.0;
}

void ColorFx::plate_setup(double a, double p) noexcept {
    const double r = sample_rate_;
    const double low_cut = cap_hz(1350.0, r);
    const double high_cut = cap_hz(1800.0, r);
    plates_used_ = true;
    // Plate input is silent up to amount 0.2, then rises as a square root to 1 at amount 1; a=0.6
    // gives about 0.707.
    plate_in_ = a > 0.2 ? std::sqrt((a - 0.2) / 0.8) : 0.0;
    for (auto& plate : plates_) { plate.apply_knobs(p * 0.45 + 0.5, 0.4, 0.65, 1.0); }
    // Low side: fourth-order low-pass at 1350 Hz, and a 140 Hz filter whose high-pass output tick
    // uses; high side: fourth-order high-pass at 1800 Hz.
    if (low_side_) {
        for (int k = 0; k < 2; ++k) {
            bq_a_[k].set(lowpass_hz(low_cut, r, butter_a_div));
            bq_b_[k].set(lowpass_hz(low_cut, r, butter_b_div));
            svf_[k].design(140.0, 0.7071067811865476, r);
        }
    } else {
        for (int k = 0; k < 2; ++k) {
            bq_a_[k].set(highpass_hz(high_cut, r, butter_a_div));
            bq_b_[k].set(highpass_hz(high_cut, r, butter_b_div));
        }
    }
}

bool ColorFx::apply_knobs(std::int64_t type, bool open, double color, double color_param) noexcept {
    const double r = sample_rate_;
    // Every cutoff stays below Nyquist; a NaN cutoff takes the top.
    auto cap = [r](double f) { return cap_hz(f, r); };

    if (type != type_) {
        type_ = type;
        reset();
    }
    open_ = open;
    param_ = color_param;
    // When closed, the side and colour keep their last open values and only the amount drops to 0.
    if (open) {
        low_side_ = color < 0.5;
        // Example: colour 0.2 gives the low side with amount 0.6; colour 0.9 gives the high side
        // with amount 0.8.
        amount_ = dsp::min_of(2.0 * std::fabs(color - 0.5), 1.0);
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
                // At 48 kHz each call scales the tail by about 0.912, so it falls below 1e-4 and
                // snaps to 0 after 101 closed blocks.
                if (tail_ < 1e-4) { tail_ = 0.0; }
            }
            plate_setup(a, p);
            break;
        }
        case 1: {
            // The echo counts as sounding while either channel's peak follower is above 1e-4,
            // whether or not the section is open.
            tail_ = dsp::max_of(peak_[0], peak_[1]) > 1e-4 ? 1.0 : 0.0;
            if (open) {
                const double longest = static_cast<double>(line_len_ - 8);
                // Low side spans 55 to 190 ms, high side 55 to 150 ms; a=0.6 on the low side gives
                // 136 ms, 6528 samples at 48 kHz.
                const double ms = a * (low_side_ ? 135.0 : 95.0) + 55.0;
                const double target = ms / 1000.0 * r;
                echo_target_ = dsp::min_of(target, longest);  // NaN takes the longest
            }
            echo_fb_ = p * 0.48 + 0.5;
            echo_coef_ = 1.0 - std::exp(-1.0 / (0.06 * r));
            peak_decay_ = std::exp(-1.0 / (0.08 * r));
            for (int k = 0; k < 2; ++k) {
                if (low_side_) {
                    bq_a_[k].set(lowpass_hz(cap(2500.0), r, tone_alpha_div));
                    bq_b_[k].set(highpass_hz(cap(250.0), r, tone_alpha_div));
                } else {
                    bq_a_[k].set(highpass_hz(cap(2500.0), r, tone_alpha_div));
                    bq_b_[k].set_identity();
                }
            }
            break;
        }
        case 2: {
            tail_ = 0.0;
            const double f = cap(100.0 * std::pow(100.0, a));
            for (auto& bq : bq_a_) { bq.set(highpass_hz(f, r, tone_alpha_div)); }
            break;
        }
        case 3: {
            tail_ = 0.0;
            const double f = cap(80.0 * std::pow(125.0, p));
            // Low side Q falls from 6 to 0.35 with amount, high side Q rises from 0.7 to 8; the
            // mix is fully wet from amount 0.125 on.
            const double q = low_side_ ? 6.0 * std::pow(0.35 / 6.0, a) : 0.7 * std::pow(8.0 / 0.7, a);
            res_q_ = q;
            res_mix_ = dsp::min_of(8.0 * a, 1.0);
            for (auto& s : svf_) { s.design(f, q, r); }
            break;
        }
        case 4: {
            tail_ = 0.0;
            // Low side moves the noise low-pass from 2 kHz down to 60 Hz; high side moves the
            // high-pass from 200 Hz up to 20 kHz before capping.
            const double f = low_side_ ? cap(2000.0 * std::pow(0.03, a)) : cap(200.0 * std::pow(100.0, a));
            for (auto& bq : bq_a_) {
                bq.set(low_side_ ? lowpass_hz(f, r, tone_alpha_div) : highpass_hz(f, r, tone_alpha_div));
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
    // Only types 0 and 1 can report a tail; the bank retires a ringing-out effect once this
    // returns false.
    return tail_ > 0.0;
}

double ColorFx::tick(int channel, double x) noexcept {
    // Any odd channel index shares the right channel's state.
    const int k = channel & 1;
    switch (type_) {
        case 0: {
            const PlateOut out = plates_[k].tick(plate_in_ * x);
            double s = k == 0 ? out.left : out.right;
            s = bq_b_[k].tick(bq_a_[k].tick(s));
            double g = 1.73;
            if (low_side_) {
                svf_[k].tick(s);
                s = svf_[k].hp;
                g = 0.37;
            }
            return x + s * tail_ * g;
        }
        case 1: {
            if (echo_time_ < 0.0) { echo_time_ = echo_target_; }
            echo_time_ += (echo_target_ - echo_time_) * echo_coef_;
            dsp::Ring& line = lines_[k];
            const double read = line.read_linear(echo_time_);
            const double e = bq_b_[k].tick(bq_a_[k].tick(read));
            peak_[k] = dsp::max_of(std::fabs(e), peak_[k] * peak_decay_);
            // The loop gain falls as the echo grows past 0.5, so a feedback near 1 settles
            // instead of running away.
            const double g = peak_[k] > 0.5 ? echo_fb_ * 0.5 / peak_[k] : echo_fb_;
            // Input enters scaled by the amount, so closing stops new input while the feedback
            // keeps existing echoes ringing.
            line.push(g * e + amount_ * x);
            lines_used_ = true;
            return x + 0.9 * e;
        }
        case 2: {
            // Example: p=0.5, a=1 gives n=7 and q=256, so the input snaps to 1/256 steps and is
            // then held for 24 more samples.
            if (hold_left_[k] < 1) {
                const double p = param_;
                const double a = amount_;
                // Bits removed; kept where 2^(15 − n) and its use stay finite and non-zero.
                const double n = dsp::clamp(dsp::round_half_up((p * 0.7 + 0.3) * (a * 10.0)), -985.0, 1015.0);
                const double q = std::exp2(15.0 - n);
                held_[k] = dsp::round_half_up(x * q) / q;
                hold_left_[k] = to_count(std::floor((p * 0.8 + 0.2) * (40.0 * a)));
            } else {
                hold_left_[k] -= 1;
            }
            return low_side_ ? held_[k] : bq_a_[k].tick(held_[k]);
        }
        case 3: {
            dsp::StripSvf& s = svf_[k];
            s.tick(x);
            const double m = res_mix_;
            // On the low side, low-pass plus high-pass leaves a notch at the cutoff; on the high
            // side, the band-pass is divided by Q.
            if (low_side_) { return (1.0 - m) * x + m * (s.lp + s.hp); }
            return (1.0 - m) * x + m * s.bp / res_q_;
        }
        case 4: {
            // One draw per call, whichever the channel.
            const double v = noise_.bipolar();
            const double n = bq_a_[k].tick(v);
            // A parameter or amount of 0 leaves the signal dry.
            return x + param_ * (amount_ * n) * 0.5;
        }
        case 5: {
            dsp::StripSvf& s = svf_[k];
            s.tick(x);
            return low_side_ ? s.lp : s.hp;
        }
        default:
            return x;
    }
}

}  // namespace auralith::fx
