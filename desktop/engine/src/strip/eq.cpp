/*
 * Designs the strip equaliser once per block, plus the isolator's fixed crossover.
 * EqBank::apply_knobs turns the smoothed knobs into six sections and sets each design identically
 * on both channels. It also returns an EqPlan whose flags tell EqBank::tick which sections to
 * bypass, so it must run before the block's samples. Model 0 uses paired first-order shelves
 * around two peaks, and model 1 uses the analogue-style shelves and peaks defined here. Model 2
 * builds three shelf or peak sections, or in isolator mode gains for A9Iso, while model 3 writes
 * default sections and an all-false plan.
 */
#include "strip/eq.h"

#include <algorithm>
#include <cmath>

namespace auralith::strip {

namespace {

double tan_of(double freq_hz, double rate_hz) noexcept { return capped_prewarp(freq_hz, rate_hz); }

// Both channels always share one design per slot, while each channel's Biquad keeps its own
// history; reset(ch) clears only one channel.
void set_both(Biquad (&bank)[eq_slots][2], int slot, const Coefs& c) noexcept {
    bank[slot][0].set(c);
    bank[slot][1].set(c);
}

// First-order shelves; two in series give g^2 on the shelf side.
Coefs first_order_low_shelf(double freq_hz, double rate_hz, double g) noexcept {
    return dsp::design::first_order_low_shelf(tan_of(freq_hz, rate_hz), g);
}

Coefs first_order_high_shelf(double freq_hz, double rate_hz, double g) noexcept {
    return dsp::design::first_order_high_shelf(tan_of(freq_hz, rate_hz), g);
}

// Model 1's analogue-style mid peak with centre gain f (bilinear, cutoff prewarped).
Coefs analogue_peak(double freq_hz, double rate_hz, double f) noexcept {
    // qn and d are the numerator and denominator damping, and the response at the prewarped centre
    // is qn/d. A boost raises qn (f=2: qn=0.66, d=0.33) and a cut raises d (f=0.5: d=0.66). With
    // f=1 the numerator equals the denominator and the signal passes unchanged.
    const double t = tan_of(freq_hz, rate_hz);
    const double qn = f > 1.0 ? 0.33 * f : 0.33;
    const double d = f < 1.0 ? 0.33 / f : 0.33;
    const double den = 1.0 + d * t + t * t;
    const double b1 = 2.0 * (t * t - 1.0) / den;
    return Coefs{(1.0 + qn * t + t * t) / den, b1, (1.0 - qn * t + t * t) / den, b1,
                 (1.0 - d * t + t * t) / den};
}

Coefs analogue_low_shelf(double rate_hz, double lin_lo) noexcept {
    // The gain at DC works out to n2, because the numerator taps sum to 4·n2·t²/den against
    // 4·t²/den for the feedback side. lin_lo=1 makes n1 equal d and n2 equal 1, a flat section.
    // The top (lin_lo=2) gives n2=1.9197, and lin_lo=0 gives n2=0, removing DC.
    const double t = tan_of(196.5, rate_hz);
    double d = 1.3158, n1 = 0.0, n2 = 0.0;
    // Above unity all three terms grow linearly with the knob's gain; below unity only the
    // numerator shrinks, with n1 following the square root of the gain.
    if (lin_lo > 1.0) {
        d = 1.3158 + (lin_lo - 1.0) * 0.27749999999999986;
        n1 = 1.3158 + (lin_lo - 1.0) * 0.7638999999999998;
        n2 = 1.0 + (lin_lo - 1.0) * 0.9197;
    } else {
        n1 = 1.3158 * std::sqrt(lin_lo);
        n2 = lin_lo;
    }
    const double den = 1.0 + d * t + t * t;
    return Coefs{(1.0 + n1 * t + n2 * t * t) / den, 2.0 * (n2 * t * t - 1.0) / den,
                 (1.0 - n1 * t + n2 * t * t) / den, 2.0 * (t * t - 1.0) / den, (1.0 - d * t + t * t) / den};
}

Coefs analogue_high_shelf(double rate_hz, double lin_hi) noexcept {
    // This mirrors the low shelf: with alternating signs the taps sum to 4·n0/den against 4/den,
    // so the gain at Nyquist is n0 while DC stays at unity. For example lin_hi=2 gives n0=1.645.
    const double t = tan_of(2862.0, rate_hz);
    double d = 1.5015, n0 = 0.0, n1 = 0.0;
    if (lin_hi > 1.0) {
        d = 1.5015 + (lin_hi - 1.0) * 0.011399999999999855;
        n0 = 1.0 + (lin_hi - 1.0) * 0.645;
        n1 = 1.5015 + (lin_hi - 1.0) * 1.2679999999999998;
    } else {
        n0 = lin_hi;
        n1 = 1.5015 * std::sqrt(lin_hi);
    }
    const double den = 1.0 + d * t + t * t;
    return Coefs{(n0 + n1 * t + t * t) / den, 2.0 * (t * t - n0) / den, (n0 - n1 * t + t * t) / den,
                 2.0 * (t * t - 1.0) / den, (1.0 - d * t + t * t) / den};
}

}  // namespace

// Clamped to 0 at or below 0 and to 2 from 1 up, linear between: x=0.25 gives 0.5 and x=0.5 gives
// unity.
double eq_lin(double x) noexcept {
    if (x <= 0.0) {
        return 0.0;
    }
    return x < 1.0 ? 2.0 * x : 2.0;
}

// Two slopes meet at 0 dB at x=0.5, 6 dB per half-travel above and 26 below. Nothing is clamped,
// so x=3 gives +30 and x=-1 gives -78.
double eq_db(double x) noexcept { return x >= 0.5 ? (2.0 * x - 1.0) * 6.0 : (1.0 - 2.0 * x) * -26.0; }

// Linear from 0 to unity over the lower half, then adds up to 6 dB over the upper half. It is not
// clamped above 1, so x=3 gives about 5.976.
double iso_gain(double x) noexcept {
    if (x <= 0.0) {
        return 0.0;
    }
    // 0.9952623149688795 = 10^(6/20) - 1: +6 dB at the top.
    return x < 0.5 ? 2.0 * x : 1.0 + (2.0 * x - 1.0) * 0.9952623149688795;
}

EqPlan EqBank::apply_knobs(std::int64_t model, const SmoothedKnobs& k, bool iso_mode, double rate_hz) noexcept {
    auto& bank = sections_;
    EqPlan plan;
    // These eq_lin readings serve models 0 and 1; model 2 reads the same knobs through eq_db or
    // iso_gain.
    const double lin_lo = eq_lin(k[Smooth::eqLo]);
    const double lin_hi = eq_lin(k[Smooth::eqHi]);
    // Model 3 gets default sections in every slot and a plan with every flag false.
    if (model == 3) {
        for (int s = 0; s < eq_slots; ++s) {
            set_both(bank, s, Coefs{});
        }
        return plan;
    }
    // The model_2 walk never touches the odd slots. A use flag is false when its knob gives
    // exactly 0 dB, so a centred knob skips its section entirely. In isolator mode all three
    // sections are designed at 0 dB and skipped, and the knob gains go to A9Iso instead.
    if (model == 2) {
        const double db_lo = iso_mode ? 0.0 : eq_db(k[Smooth::eqLo]);
        const double db_mid = iso_mode ? 0.0 : eq_db(k[Smooth::eqMidHi]);
        const double db_hi = iso_mode ? 0.0 : eq_db(k[Smooth::eqHi]);
        set_both(bank, 0, rbj_low_shelf(180.0, rate_hz, db_lo));
        set_both(bank, 1, Coefs{});
        set_both(bank, 2, rbj_peak(1000.0, rate_hz, db_mid, 1.4));
        set_both(bank, 3, Coefs{});
        set_both(bank, 4, rbj_high_shelf(5000.0, rate_hz, db_hi));
        set_both(bank, 5, Coefs{});
        plan.use0 = !iso_mode && db_lo != 0.0;
        plan.use2 = !iso_mode && db_mid != 0.0;
        plan.use4 = !iso_mode && db_hi != 0.0;
        if (iso_mode) {
            plan.iso = true;
            plan.iso_lo = iso_gain(k[Smooth::eqLo]);
            plan.iso_mid = iso_gain(k[Smooth::eqMidHi]);
            plan.iso_hi = iso_gain(k[Smooth::eqHi]);
            // This is an exact comparison, so only when all three knobs sit exactly at the centre
            // does the isolator hand back its input bit for bit.
            plan.iso_unity = plan.iso_lo == 1.0 && plan.iso_mid == 1.0 && plan.iso_hi == 1.0;
        }
        return plan;
    }
    // Shelf pairs are bypassed only at exactly unity gain; the mid slots of models 0 and 1 always
    // run.
    plan.low_used = lin_lo != 1.0;
    plan.high_used = lin_hi != 1.0;
    if (model == 1) {
        // 2.1622776601683795 = 10^(10/20) - 1 (+10 dB); the cut depths are 1 - 10^(-24/20) with
        // the sweep on and 1 - 10^(-27/20) with it off.
        const bool sweep = k[Smooth::pFreq] >= 0.0;
        const double mid_lo = k[Smooth::eqMidLo];
        const double fac_mid = mid_lo >= 0.5
                                   ? 1.0 + (2.0 * mid_lo - 1.0) * 2.1622776601683795
                                   : 1.0 - (1.0 - 2.0 * mid_lo) * (sweep ? 0.9369042655519807 : 0.9553316407849037);
        const double mid_hi = k[Smooth::eqMidHi];
        // off_mid_hi is the factor minus one: +10 dB at the top (factor 3.162) and the sweep-off
        // cut depth at the bottom.
        const double off_mid_hi = mid_hi >= 0.5 ? (2.0 * mid_hi - 1.0) * 2.1622776601683795
                                                : -(1.0 - 2.0 * mid_hi) * 0.9553316407849037;
        // pFreq=0.5 gives 190·sqrt(14.47) ≈ 722.8 Hz. The clamp only limits values above 1, since
        // negative ones switch the sweep off.
        const double sweep_hz = 190.0 * std::pow(14.473684210526315, dsp::clamp(k[Smooth::pFreq], 0.0, 1.0));
        set_both(bank, 0, analogue_low_shelf(rate_hz, lin_lo));
        set_both(bank, 1, Coefs{});
        set_both(bank, 2, analogue_peak(sweep ? sweep_hz : 350.0, rate_hz, fac_mid));
        set_both(bank, 3, analogue_peak(1100.0, rate_hz, sweep ? 1.0 : 1.0 + off_mid_hi));
        set_both(bank, 4, analogue_high_shelf(rate_hz, lin_hi));
        set_both(bank, 5, Coefs{});
        return plan;
    }
    // Model 0 and every unknown index.
    const Coefs low = first_order_low_shelf(112.62899425847698, rate_hz, std::sqrt(lin_lo));
    set_both(bank, 0, low);
    set_both(bank, 1, low);
    // The peaks take the knob's dB law directly, from +6 dB at the top to -26 dB at the bottom.
    set_both(bank, 2, rbj_peak(300.0, rate_hz, eq_db(k[Smooth::eqMidLo]), 1.4));
    set_both(bank, 3, rbj_peak(2000.0, rate_hz, eq_db(k[Smooth::eqMidHi]), 1.4));
    const Coefs high = first_order_high_shelf(4000.0 / 0.6435942529055827, rate_hz, std::sqrt(lin_hi));
    set_both(bank, 4, high);
    set_both(bank, 5, high);
    return plan;
}

void A9Iso::design(double rate_hz) noexcept {
    // Butterworth sections, with the rounded damping the isolator was tuned with; a pair in
    // series forms each fourth-order crossover branch.
    constexpr double d = dsp::design::butterworth_divisor_rounded;
    // Each design is loaded into both sections of its pair, so every branch is one second-order
    // section applied twice.
    const Coefs lpl = rbj_lowpass(300.0, rate_hz, d);
    const Coefs hpl = rbj_highpass(300.0, rate_hz, d);
    const Coefs lph = rbj_lowpass(4000.0, rate_hz, d);
    const Coefs hph = rbj_highpass(4000.0, rate_hz, d);
    for (int i = 0; i < 2; ++i) {
        lp_lo_[i].set(lpl);
        hp_lo_[i].set(hpl);
        lp_hi_[i].set(lph);
        hp_hi_[i].set(hph);
    }
}

// Clears both cascade stages of all four branches.
void A9Iso::reset() noexcept {
    for (int i = 0; i < 2; ++i) {
        lp_lo_[i].reset();
        hp_lo_[i].reset();
        lp_hi_[i].reset();
        hp_hi_[i].reset();
    }
}

}  // namespace auralith::strip
