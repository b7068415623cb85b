#include "master/isolator.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::master {

namespace {

// Fixed-split band gain per knob step above the centre: 2.8183829312644537 (+9 dB) at 1.
constexpr double split_boost = 1.8183829312644537;

using dsp::BiquadCoefs;
namespace design = dsp::design;

BiquadCoefs low_pass(double f, double sr, double alpha_divisor) noexcept {
    return design::lowpass_hz(f, sr, alpha_divisor);
}

BiquadCoefs high_pass(double f, double sr, double alpha_divisor) noexcept {
    return design::highpass_hz(f, sr, alpha_divisor);
}

// Second-order allpass with the phase of a fourth-order crossover's summed bands at f.
BiquadCoefs all_pass(double f, double sr) noexcept { return design::allpass_butterworth(design::prewarp(f, sr)); }

// Shelves with slope 1.
BiquadCoefs low_shelf(double f, double sr, double gain_a) noexcept {
    const double w = design::omega(f, sr);
    return design::low_shelf(w, design::shelf_alpha(w, gain_a, 1.0), gain_a);
}

BiquadCoefs high_shelf(double f, double sr, double gain_a) noexcept {
    const double w = design::omega(f, sr);
    return design::high_shelf(w, design::shelf_alpha(w, gain_a, 1.0), gain_a);
}

// Peaking section with alpha = sin(w) / 0.8.
BiquadCoefs peak(double f, double sr, double gain_a) noexcept {
    const double w = design::omega(f, sr);
    return design::peak(w, std::sin(w) / 0.8, gain_a);
}

// A smoothed knob moves a quarter of the way per block and lands once within 1e-4.
double smooth_knob(double current, double target) noexcept {
    current += (target - current) * 0.25;
    if (std::fabs(current - target) < 1e-4) { current = target; }
    return current;
}

// Crossover band gain: kill at the bottom, exact unity at the centre, -70 dB law below the
// centre and up to +10 dB above it.
double crossover_gain(double knob) noexcept {
    if (knob <= 0.001) { return 0.0; }
    if (knob == 0.5) { return 1.0; }
    const double db = knob > 0.5 ? 20.0 * (knob - 0.5) : -70.0 * (1.0 - 2.0 * knob) * (1.0 - 2.0 * knob);
    return std::pow(10.0, db / 20.0);
}

double split_gain(double knob) noexcept {
    return knob < 0.5 ? 2.0 * knob : 1.0 + 2.0 * (knob - 0.5) * split_boost;
}

double eq_db(double knob) noexcept {
    return knob >= 0.5 ? 12.0 * (knob - 0.5) : -20.0 * (1.0 - 2.0 * knob);
}

// filterMode truncated toward zero; NaN and values outside the int range give no filter.
int filter_mode_of(double knob) noexcept {
    if (!(std::fabs(knob) < 1e9)) { return 0; }
    return static_cast<int>(std::trunc(knob));
}

// The fixed split with nothing after it acting: the sections run on so that a later block
// starts from their history, and the input passes bit for bit. Both channels at once.
void run_split_untouched(std::array<std::array<dsp::Biquad, 8>, 2>& split, const float* in_l,
                         const float* in_r, float* out_l, float* out_r, std::size_t frames) noexcept {
    auto& l = split[0];
    auto& r = split[1];
    dsp::BiquadPair s0(l[0], r[0]), s1(l[1], r[1]), s2(l[2], r[2]), s3(l[3], r[3]);
    dsp::BiquadPair s4(l[4], r[4]), s5(l[5], r[5]), s6(l[6], r[6]), s7(l[7], r[7]);
    for (std::size_t i = 0; i < frames; ++i) {
        const float raw_l = in_l[i];
        const float raw_r = in_r[i];
        const dsp::Pair x{static_cast<double>(raw_l), static_cast<double>(raw_r)};
        (void)s1.tick(s0.tick(x));
        const dsp::Pair rest = s3.tick(s2.tick(x));
        (void)s5.tick(s4.tick(rest));
        (void)s7.tick(s6.tick(rest));
        out_l[i] = raw_l;
        out_r[i] = raw_r;
    }
    s0.store(l[0], r[0]);
    s1.store(l[1], r[1]);
    s2.store(l[2], r[2]);
    s3.store(l[3], r[3]);
    s4.store(l[4], r[4]);
    s5.store(l[5], r[5]);
    s6.store(l[6], r[6]);
    s7.store(l[7], r[7]);
}

bool any_nan_history(const dsp::Biquad* sections, std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
        const dsp::Biquad& s = sections[k];
        if (std::isnan(s.x1) || std::isnan(s.x2) || std::isnan(s.y1) || std::isnan(s.y2)) { return true; }
    }
    return false;
}

template <std::size_t N>
void clear_sections(std::array<dsp::Biquad, N>& sections) noexcept {
    for (dsp::Biquad& s : sections) { s.reset(); }
}

}  // namespace

MasterIso::MasterIso(double sample_rate_hz) noexcept
    : sample_rate_(sample_rate_hz),
      filter_step_(1.0 / (0.008 * sample_rate_hz)),
      gain_coef_(1.0 - std::exp(-1.0 / (0.005 * sample_rate_hz))),
      mix_coef_(1.0 - std::exp(-1.0 / (0.01 * sample_rate_hz))) {
    const double sr = sample_rate_hz;
    // The strip isolator's split, with its rounded Butterworth damping.
    constexpr double d = design::butterworth_divisor_rounded;
    const BiquadCoefs lp300 = low_pass(design::cap_hz(300.0, sr), sr, d);
    const BiquadCoefs hp300 = high_pass(design::cap_hz(300.0, sr), sr, d);
    const BiquadCoefs lp4k = low_pass(design::cap_hz(4000.0, sr), sr, d);
    const BiquadCoefs hp4k = high_pass(design::cap_hz(4000.0, sr), sr, d);
    for (auto& channel : split_) {
        channel[0].set(lp300);
        channel[1].set(lp300);
        channel[2].set(hp300);
        channel[3].set(hp300);
        channel[4].set(lp4k);
        channel[5].set(lp4k);
        channel[6].set(hp4k);
        channel[7].set(hp4k);
    }
}

void MasterIso::process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                        std::size_t frames, const params::IsoParams& knobs) noexcept {
    if (in_l == nullptr || in_r == nullptr) {
        std::fill_n(out_l, frames, 0.0f);
        std::fill_n(out_r, frames, 0.0f);
        return;
    }
    if (knobs.model >= 3.5) {
        run_crossover(in_l, in_r, out_l, out_r, frames, knobs);
    } else {
        run_fixed_split(in_l, in_r, out_l, out_r, frames, knobs);
    }
}

void MasterIso::clear_all_histories() noexcept {
    for (auto& channel : xo_.sections) { clear_sections(channel); }
    for (auto& channel : split_) { clear_sections(channel); }
    for (auto& channel : eq_) { clear_sections(channel); }
    clear_sections(filter_);
}

void MasterIso::design_crossover(double f_lo, double f_hi) noexcept {
    const double sr = sample_rate_;
    const double lo = design::cap_hz(f_lo, sr);
    const double hi = design::cap_hz(f_hi, sr);
    // Exact Butterworth damping: two sections in series form each fourth-order branch.
    constexpr double d = design::butterworth_divisor;
    const BiquadCoefs lp_lo = low_pass(lo, sr, d);
    const BiquadCoefs hp_lo = high_pass(lo, sr, d);
    const BiquadCoefs lp_hi = low_pass(hi, sr, d);
    const BiquadCoefs hp_hi = high_pass(hi, sr, d);
    const BiquadCoefs ap_hi = all_pass(hi, sr);
    for (auto& channel : xo_.sections) {
        channel[0].set(lp_lo);
        channel[1].set(lp_lo);
        channel[2].set(hp_lo);
        channel[3].set(hp_lo);
        channel[4].set(lp_hi);
        channel[5].set(lp_hi);
        channel[6].set(hp_hi);
        channel[7].set(hp_hi);
        channel[8].set(ap_hi);
    }
}

void MasterIso::run_crossover(const float* in_l, const float* in_r, float* out_l, float* out_r,
                              std::size_t frames, const params::IsoParams& knobs) noexcept {
    if (!xo_made_) {
        xo_ = Crossover{};
        xo_.pos = {knobs.xLo, knobs.xHi};
        xo_made_ = true;
    }
    if (!xo_active_) {
        // Entering from the fixed split (or the first block): start clean from the dry signal.
        clear_all_histories();
        xo_.gain = {1.0, 1.0, 1.0};
        band_gain_ = {1.0, 1.0, 1.0};
        xo_.mix = 0.0;
        band_mix_ = 0.0;
        xo_.pos = {knobs.xLo, knobs.xHi};
        filter_fade_ = 0.0;
        filter_running_ = false;
        xo_active_ = true;
    }

    xo_.pos[0] = smooth_knob(xo_.pos[0], knobs.xLo);
    xo_.pos[1] = smooth_knob(xo_.pos[1], knobs.xHi);
    const double f_lo = 80.0 * std::pow(2.0, 3.0 * xo_.pos[0]);
    const double f_hi = 1000.0 * std::pow(2.0, 3.0 * xo_.pos[1]);
    if (f_lo != xo_.freqs[0] || f_hi != xo_.freqs[1]) {
        design_crossover(f_lo, f_hi);
        xo_.freqs = {f_lo, f_hi};
    }

    std::array<double, 3> target{1.0, 1.0, 1.0};
    double mix_target = 0.0;
    if (knobs.on >= 0.5) {
        target = {crossover_gain(knobs.lo), crossover_gain(knobs.mid), crossover_gain(knobs.hi)};
        const bool centred = knobs.lo == 0.5 && knobs.mid == 0.5 && knobs.hi == 0.5;
        mix_target = centred ? 0.0 : 1.0;
    }
    const bool bypass = mix_target == 0.0 && xo_.mix == 0.0;

    std::array<double, 3> gain_end = xo_.gain;
    double mix_end = xo_.mix;
    const float* ins[2] = {in_l, in_r};
    float* outs[2] = {out_l, out_r};
    for (int c = 0; c < 2; ++c) {
        auto& s = xo_.sections[c];
        const float* in = ins[c];
        float* out = outs[c];
        std::array<double, 3> gain = xo_.gain;
        double mix = xo_.mix;
        for (std::size_t i = 0; i < frames; ++i) {
            const float raw = in[i];
            const double x = raw;
            const double low = s[8].tick(s[1].tick(s[0].tick(x)));
            const double rest = s[3].tick(s[2].tick(x));
            const double mid = s[5].tick(s[4].tick(rest));
            const double high = s[7].tick(s[6].tick(rest));
            if (bypass) {
                out[i] = raw;
                continue;
            }
            for (int b = 0; b < 3; ++b) { gain[b] += (target[b] - gain[b]) * gain_coef_; }
            mix += (mix_target - mix) * mix_coef_;
            double y = gain[0] * low + gain[1] * mid + gain[2] * high;
            if (mix != 1.0) { y = x + (y - x) * mix; }
            out[i] = static_cast<float>(y);
        }
        gain_end = gain;
        mix_end = mix;

        if (!dsp::all_finite(out, frames)) {  // every sample: a bypassed block passes its input on
            std::fill_n(out, frames, 0.0f);
            clear_sections(s);
        } else if (any_nan_history(s.data(), s.size())) {
            // A NaN that went in while the output did not show it (a bypassed block, a killed
            // band) would otherwise stay in the recursive histories for good.
            clear_sections(s);
        }
    }
    if (!bypass) {
        for (int b = 0; b < 3; ++b) {
            if (std::fabs(gain_end[b] - target[b]) < 1e-6) { gain_end[b] = target[b]; }
        }
        if (std::fabs(mix_end - mix_target) < 1e-6) { mix_end = mix_target; }
        xo_.gain = gain_end;
        xo_.mix = mix_end;
    }
}

// The sweep filter's sections for this block; returns the share of filtered signal to fade
// towards (0 or 1).
double MasterIso::design_sweep_filter(const params::IsoParams& knobs) noexcept {
    const double sr = sample_rate_;
    filter_pos_ = smooth_knob(filter_pos_, knobs.filter);
    const int mode = filter_mode_of(knobs.filterMode);
    // Resonance 0 gives Q 0.7, close to Butterworth (no peak at the corner); resonance 1 gives
    // Q 7.7, a sharp whistling peak.
    const double q = 7.0 * knobs.filterRes + 0.7;
    const double alpha_div = 2.0 * q;
    double fade_target = 0.0;
    // Left of the centre the low-pass sweeps, right of it the high-pass. Within 0.0005 of the
    // centre, where either would sit at its open end (20 kHz, 20 Hz) and do nothing audible, the
    // filter fades out instead, so a knob resting at the centre leaves the signal untouched.
    if (mode == 1 && filter_pos_ < 0.4995) {
        const double f = design::cap_hz(20.0 * std::pow(1000.0, 2.0 * filter_pos_), sr);
        const BiquadCoefs c = low_pass(f, sr, alpha_div);
        for (auto& section : filter_) { section.set(c); }
        fade_target = 1.0;
        filter_running_ = true;
    } else if (mode == 2 && filter_pos_ > 0.5005) {
        const double f = design::cap_hz(20.0 * std::pow(1000.0, 2.0 * (filter_pos_ - 0.5)), sr);
        const BiquadCoefs c = high_pass(f, sr, alpha_div);
        for (auto& section : filter_) { section.set(c); }
        fade_target = 1.0;
        filter_running_ = true;
    } else if (mode == 1 || mode == 2) {
        if (filter_fade_ == 0.0) {
            // Faded out: hold the section open so that fading in again starts from a running,
            // transparent filter rather than from a jump.
            const BiquadCoefs c = mode == 1 ? low_pass(design::cap_hz(20000.0, sr), sr, alpha_div)
                                      : high_pass(design::cap_hz(20.0, sr), sr, alpha_div);
            for (auto& section : filter_) { section.set(c); }
        }
        filter_running_ = true;
    } else if (filter_fade_ <= 0.0) {
        if (filter_running_) { clear_sections(filter_); }
        filter_running_ = false;
    }
    return fade_target;
}

// The fixed equaliser's sections for this block, their knobs smoothed; true when any band is
// on and away from 0 dB.
bool MasterIso::design_fixed_eq(const params::IsoParams& knobs) noexcept {
    const double sr = sample_rate_;
    bool eq_active = false;
    const std::array<double, 3> eq_knobs{knobs.eqLf, knobs.eqMf, knobs.eqHf};
    if (!eq_pos_set_) {
        eq_pos_ = eq_knobs;
        eq_pos_set_ = true;
    } else {
        for (int b = 0; b < 3; ++b) { eq_pos_[b] = smooth_knob(eq_pos_[b], eq_knobs[b]); }
    }
    const bool eq_on = knobs.eqOn >= 0.5;
    std::array<double, 3> gain_a{1.0, 1.0, 1.0};
    for (int b = 0; b < 3; ++b) {
        const double db = eq_db(eq_pos_[b]);
        if (eq_on && std::fabs(db) > 0.01) { eq_active = true; }
        if (eq_on) { gain_a[b] = std::pow(10.0, db / 40.0); }
    }
    const BiquadCoefs ls = low_shelf(design::cap_hz(320.0, sr), sr, gain_a[0]);
    const BiquadCoefs pk = peak(design::cap_hz(1000.0, sr), sr, gain_a[1]);
    const BiquadCoefs hs = high_shelf(design::cap_hz(8900.0, sr), sr, gain_a[2]);
    for (auto& channel : eq_) {
        channel[0].set(ls);
        channel[1].set(pk);
        channel[2].set(hs);
    }
    return eq_active;
}

// A channel whose output or filter history holds a NaN or an infinity starts its sections
// afresh; a bad output is silenced. Every sample is checked: a bypassed block passes its input on.
void MasterIso::clear_if_not_finite(int c, float* out, std::size_t frames) noexcept {
    auto& s = split_[c];
    auto& eq = eq_[c];
    dsp::Biquad& sweep = filter_[c];
    if (!dsp::all_finite(out, frames)) {
        std::fill_n(out, frames, 0.0f);
        clear_sections(s);
        clear_sections(eq);
        sweep.reset();
    } else if (any_nan_history(s.data(), s.size()) || any_nan_history(eq.data(), eq.size()) ||
               any_nan_history(&sweep, 1)) {
        clear_sections(s);
        clear_sections(eq);
        sweep.reset();
    }
}

void MasterIso::run_fixed_split(const float* in_l, const float* in_r, float* out_l, float* out_r,
                                std::size_t frames, const params::IsoParams& knobs) noexcept {
    xo_active_ = false;

    std::array<double, 3> target{1.0, 1.0, 1.0};
    double mix_target = 0.0;
    if (knobs.on >= 0.5) {
        target = {split_gain(knobs.lo), split_gain(knobs.mid), split_gain(knobs.hi)};
        const bool unity = target[0] == 1.0 && target[1] == 1.0 && target[2] == 1.0;
        mix_target = unity ? 0.0 : 1.0;
    }
    const bool bypass = mix_target == 0.0 && band_mix_ == 0.0;

    const double fade_target = design_sweep_filter(knobs);
    const bool eq_model = knobs.model >= 2.5 && knobs.model < 3.5;
    const bool eq_active = eq_model && design_fixed_eq(knobs);

    std::array<double, 3> gain_end = band_gain_;
    double mix_end = band_mix_;
    double fade_end = filter_fade_;
    const float* ins[2] = {in_l, in_r};
    float* outs[2] = {out_l, out_r};
    const bool touched = !bypass || eq_model || filter_running_;
    if (!touched) { run_split_untouched(split_, in_l, in_r, out_l, out_r, frames); }
    for (int c = 0; c < 2; ++c) {
        auto& s = split_[c];
        auto& eq = eq_[c];
        dsp::Biquad& sweep = filter_[c];
        const float* in = ins[c];
        float* out = outs[c];
        std::array<double, 3> gain = band_gain_;
        double mix = band_mix_;
        double fade = filter_fade_;
        for (std::size_t i = 0; touched && i < frames; ++i) {
            const float raw = in[i];
            const double x = raw;
            const double low = s[1].tick(s[0].tick(x));
            const double rest = s[3].tick(s[2].tick(x));
            const double mid = s[5].tick(s[4].tick(rest));
            const double high = s[7].tick(s[6].tick(rest));
            double y = x;
            if (!bypass) {
                for (int b = 0; b < 3; ++b) { gain[b] += (target[b] - gain[b]) * gain_coef_; }
                mix += (mix_target - mix) * mix_coef_;
                y = gain[0] * low + gain[1] * mid + gain[2] * high;
                if (mix != 1.0) { y = x + (y - x) * mix; }
            }
            double stage = y;
            if (eq_model) {
                const double z = eq[2].tick(eq[1].tick(eq[0].tick(y)));
                if (eq_active) { stage = z; }
            }
            if (filter_running_) {
                const double w = sweep.tick(stage);
                if (fade != fade_target) {
                    fade = fade < fade_target ? std::min(fade + filter_step_, fade_target)
                                              : std::max(fade - filter_step_, fade_target);
                    fade = std::clamp(fade, 0.0, 1.0);
                }
                if (fade == 1.0) {
                    stage = w;
                } else if (fade != 0.0) {
                    stage = stage + (w - stage) * fade;
                }
            }
            out[i] = static_cast<float>(stage);
        }
        gain_end = gain;
        mix_end = mix;
        fade_end = fade;

        clear_if_not_finite(c, out, frames);
    }
    if (!bypass) {
        for (int b = 0; b < 3; ++b) {
            if (std::fabs(gain_end[b] - target[b]) < 1e-6) { gain_end[b] = target[b]; }
        }
        if (std::fabs(mix_end - mix_target) < 1e-6) { mix_end = mix_target; }
        band_gain_ = gain_end;
        band_mix_ = mix_end;
    }
    if (filter_running_) { filter_fade_ = fade_end; }
}

}  // namespace auralith::master
