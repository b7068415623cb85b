/*
 * Builds model 4's per-channel chain. `create` designs the fixed 150 Hz and 6 kHz crossover
 * biquads and the glide and fade rates. `block` turns the smoothed knobs into one McBlock of band
 * targets, filter kind and cutoffs, and redesigns the filter stages. `tick` then runs each sample
 * through the crossover, the gliding isolator, two cascaded SVF stages and a crossfade set by
 * `filter_pos`. `settle` snaps the glides at block end, `reset` clears one channel, and `poisoned`
 * reports NaN in a channel's first-stage states.
 */
#include "strip/model4.h"

#include <algorithm>
#include <cmath>

namespace auralith::strip {

namespace {

double band_target(double x) noexcept {
    if (x <= 0.001) {
        return 0.0;
    }
    if (x == 0.5) {
        return 1.0;
    }
    const double db = x > 0.5 ? (2.0 * x - 1.0) * 6.0 : -70.0 * (1.0 - 2.0 * x) * (1.0 - 2.0 * x);
    return std::pow(10.0, db / 20.0);
}

// Lands a glide on its target once it is within 1e-6. This lets `amount` reach exactly 1.0, so
// `tick` takes its unblended path. It also lets `amount` reach exactly 0.0, so `isolator_active`
// can turn false again.
void snap(double& v, double target) noexcept {
    if (std::fabs(v - target) <= 1e-6) {
        v = target;
    }
}

}  // namespace

// Overwrites every field of both channels with defaults before designing, so any earlier state or
// fade is gone.
void McParts::create(double rate_hz) noexcept {
    *this = McParts{};
    const double f6k = dsp::design::cap_hz(6000.0, rate_hz);
    const Coefs lp150 = rbj_lowpass(150.0, rate_hz, 1.0);
    const Coefs hp150 = rbj_highpass(150.0, rate_hz, 1.0);
    const Coefs lp6k = rbj_lowpass(f6k, rate_hz, 1.0);
    const Coefs hp6k = rbj_highpass(f6k, rate_hz, 1.0);
    // Gives the first-order allpass its corner at the same capped 6 kHz as the split above it.
    const double t = dsp::design::prewarp(f6k, rate_hz);
    for (Crossover& x : xover) {
        x.lp150.set(lp150);
        x.hp150.set(hp150);
        x.lp6k.set(lp6k);
        x.hp6k.set(hp6k);
        x.ap_coef = (t - 1.0) / (t + 1.0);
    }
    // These are one-pole coefficients with 5 ms (band gains) and 10 ms (isolator amount) time
    // constants. At 48 kHz, `fade_step` is 1/480, so a filter fades fully in or out over 480
    // samples.
    coef_fast = 1.0 - std::exp(-1.0 / (0.005 * rate_hz));
    coef_slow = 1.0 - std::exp(-1.0 / (0.01 * rate_hz));
    fade_step = 1.0 / (0.01 * rate_hz);
}

// Puts gains back at unity, `amount` at 0 and the filter at none with position 0. The channel's
// next block then starts dry, not mid-glide or mid-fade.
void McParts::reset(int ch) noexcept {
    low_a[ch].reset();
    low_b[ch].reset();
    high_a[ch].reset();
    high_b[ch].reset();
    Crossover& x = xover[ch];
    x.lp150.reset();
    x.hp150.reset();
    x.lp6k.reset();
    x.hp6k.reset();
    x.ap_x1 = x.ap_y1 = x.ap_out = x.mid = x.neg_high = 0.0;
    gain_low[ch] = gain_mid[ch] = gain_high[ch] = 1.0;
    amount[ch] = 0.0;
    filter_kind[ch] = FilterKind::none;
    filter_pos[ch] = 0.0;
}

// Computed once per block for both channels. Target amount is 1 as soon as any band knob leaves
// 0.5 exactly, and it glides back to 0 only when all three are centred again.
McBlock McParts::block(const SmoothedKnobs& k, double f_on, double f_type, double rate_hz) noexcept {
    McBlock b;
    const double lo = k[Smooth::eqLo], mid = k[Smooth::eqMidHi], hi = k[Smooth::eqHi];
    b.target_low = band_target(lo);
    b.target_mid = band_target(mid);
    b.target_high = band_target(hi);
    b.knobs_centred = lo == 0.5 && mid == 0.5 && hi == 0.5;
    b.target_amount = b.knobs_centred ? 0.0 : 1.0;

    // `f_type` splits into thirds. Below 1/3 gives a high-pass only, above 2/3 a low-pass only,
    // and the middle a bipolar knob. The negated `f_on` test also treats NaN as off.
    const int type = f_type < 1.0 / 3.0 ? 0 : (f_type > 2.0 / 3.0 ? 2 : 1);
    const double f = k[Smooth::filterFreq];
    if (!(f_on >= 0.5)) {
        b.wanted = FilterKind::none;
    } else if (type == 0) {
        b.wanted = FilterKind::high_pass;
    } else if (type == 2) {
        b.wanted = FilterKind::low_pass;
    } else {
        // In bipolar mode, 0.45..0.55 is a dead zone where no filter is wanted.
        b.wanted = f < 0.45 ? FilterKind::low_pass : (f > 0.55 ? FilterKind::high_pass : FilterKind::none);
    }
    switch (type) {
    case 0:
        b.lp_cutoff = 20000.0;
        b.hp_cutoff = 20.0 * std::pow(1000.0, f);
        break;
    case 1:
        // Bipolar low-pass runs 20 Hz to 18 kHz over f = 0..0.45; for example, f = 0.3 gives 20 *
        // 900^(2/3), about 1.86 kHz. Its high-pass runs 35 Hz to 20 kHz over f = 0.55..1.
        b.lp_cutoff = 20.0 * std::pow(900.0, dsp::min_of(f, 0.45) / 0.45);
        b.hp_cutoff = f > 0.55 ? 35.0 * std::pow(571.4285714285714, (f - 0.55) / 0.45) : 35.0;
        break;
    default:
        b.lp_cutoff = 20.0 * std::pow(1000.0, f);
        b.hp_cutoff = 20.0;
        break;
    }
    // Resonance 0 gives q = 1, so b.q = sqrt((0 + 1) / 2), about 0.707. Resonance 1 gives q of
    // about 2.07.
    const double q = std::pow(2.065591117977289, k[Smooth::filterRes]);
    b.q = std::sqrt((q * std::sqrt(q * q - 1.0) + q * q) / 2.0);

    for (int ch = 0; ch < 2; ++ch) {
        // A filter fading out keeps the cutoff it had, so the fade does not sweep.
        const bool lp_fading_out = filter_kind[ch] == FilterKind::low_pass && filter_pos[ch] > 0.0 &&
                                   b.wanted != FilterKind::low_pass;
        const bool hp_fading_out = filter_kind[ch] == FilterKind::high_pass && filter_pos[ch] > 0.0 &&
                                   b.wanted != FilterKind::high_pass;
        if (!lp_fading_out) {
            low_a[ch].design(b.lp_cutoff, b.q, rate_hz);
            low_b[ch].design(b.lp_cutoff, b.q, rate_hz);
        }
        if (!hp_fading_out) {
            high_a[ch].design(b.hp_cutoff, b.q, rate_hz);
            high_b[ch].design(b.hp_cutoff, b.q, rate_hz);
        }
    }
    return b;
}

double McParts::tick(const McBlock& b, int ch, bool isolator, double x) noexcept {
    Crossover& xo = xover[ch];
    const double lo = xo.lp150.tick(x);
    const double hi1 = xo.hp150.tick(x);
    xo.mid = xo.lp6k.tick(-hi1);
    xo.neg_high = xo.hp6k.tick(-hi1);
    // First-order allpass at 6 kHz keeps the low band in phase with the split above it.
    const double low = xo.ap_coef * lo + xo.ap_x1 - xo.ap_coef * xo.ap_y1;
    xo.ap_x1 = lo;
    xo.ap_y1 = flush(low);
    xo.ap_out = low;

    double e = x;
    if (isolator) {
        gain_low[ch] += (b.target_low - gain_low[ch]) * coef_fast;
        gain_mid[ch] += (b.target_mid - gain_mid[ch]) * coef_fast;
        gain_high[ch] += (b.target_high - gain_high[ch]) * coef_fast;
        amount[ch] += (b.target_amount - amount[ch]) * coef_slow;
        const double v = low * gain_low[ch] + xo.mid * gain_mid[ch] - xo.neg_high * gain_high[ch];
        e = amount[ch] == 1.0 ? v : x + (v - x) * amount[ch];
    }

    // Both stages of both kinds run every sample, even when no filter sounds. Their states
    // therefore follow the signal whenever a fade starts.
    low_a[ch].tick(e);
    low_b[ch].tick(low_a[ch].lp);
    high_a[ch].tick(e);
    high_b[ch].tick(high_a[ch].hp);

    // Kind changes only while the position is 0. A mismatch first fades the old kind down to 0. On
    // the next sample the new kind is adopted and fades up, capped at 1. `none` never ramps up. So
    // low-pass to high-pass takes 480 samples out, then 480 in, at 48 kHz.
    double& pos = filter_pos[ch];
    FilterKind& kind = filter_kind[ch];
    if (pos == 0.0) {
        kind = b.wanted;
    }
    if (kind == b.wanted) {
        if (b.wanted != FilterKind::none && pos < 1.0) {
            pos = std::min(pos + fade_step, 1.0);
        }
    } else {
        pos -= fade_step;
        if (pos <= 0.0) {
            pos = 0.0;
        }
    }
    if (pos > 0.0) {
        const double f = kind == FilterKind::low_pass ? low_b[ch].lp : high_b[ch].hp;
        // At full position the filtered sample is returned unblended.
        return pos == 1.0 ? f : e + (f - e) * pos;
    }
    return e;
}

void McParts::settle(const McBlock& b, int ch) noexcept {
    snap(gain_low[ch], b.target_low);
    snap(gain_mid[ch], b.target_mid);
    snap(gain_high[ch], b.target_high);
    snap(amount[ch], b.target_amount);
}

// Checks one state from the crossover and one from each first filter stage of the channel.
bool McParts::poisoned(int ch) const noexcept {
    return std::isnan(xover[ch].lp150.y1) || std::isnan(low_a[ch].ic1) || std::isnan(high_a[ch].ic1);
}

}  // namespace auralith::strip
