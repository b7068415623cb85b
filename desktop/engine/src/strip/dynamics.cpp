#include "strip/dynamics.h"

#include <cmath>

namespace auralith::strip {

namespace {

// Rational tanh-like soft clip reaching +-1 at +-3. The argument is clamped with NaN kept (not
// dsp::rational_clip, which maps NaN to -1): a NaN must reach the filter state so that the
// frame's NaN check catches it, rather than leave a finite spike behind.
double soft(double t) noexcept { return t * (t * t + 27.0) / (9.0 * (t * t) + 27.0); }

// Saturating trapezoidal step; returns the band output, leaves the low output in low.
double saturating_step(StripSvf& f, double u, double& low) noexcept {
    const double arg = clamp_keep_nan(0.35 * (f.a1 * f.ic1 + f.a2 * (u - f.ic2)), -3.0, 3.0);
    const double band = soft(arg) / 0.35;
    low = f.ic2 + f.g * band;
    f.ic1 = flush(2.0 * band - f.ic1);
    f.ic2 = flush(2.0 * low - f.ic2);
    return band;
}

}  // namespace

Compressor Compressor::for_block(double c, double rate_hz) noexcept {
    Compressor cp;
    if (!(c > 0.0)) {
        return cp;
    }
    cp.on = true;
    const double ratio = 1.0 + 4.0 * c;
    cp.threshold = 1.0 - 0.88 * c;
    cp.slope = 1.0 / ratio - 1.0;
    const double makeup = std::pow(1.0 / cp.threshold, 1.0 - 1.0 / ratio);
    cp.out_gain = 0.15 * c + (1.0 - 0.15 * c) * makeup;
    cp.attack = std::exp(-1.0 / (0.003 * rate_hz));
    cp.release = std::exp(-1.0 / (0.12 * rate_hz));
    cp.instant_above_env_only = cp.slope <= 0.0 && cp.threshold > 0.0;
    return cp;
}

CrunchStage CrunchStage::for_block(std::int64_t mode, double cutoff_knob, double res_knob,
                                   double crunch_knob, double rate_hz, StripSvf (&filters)[2][2]) noexcept {
    CrunchStage st;
    st.mode = mode;
    if (mode < 1) {
        return st;
    }
    st.q = 0.707 + 1.543 * std::pow(res_knob, 2.4);
    st.k = 1.0 / (st.q > 0.025 ? st.q : 0.025);
    st.inv_q = 1.0 / st.q;
    st.comp = st.q > 0.70711 ? st.q / std::sqrt(1.0 - 1.0 / (4.0 * st.q * st.q)) : 1.0;
    const double cutoff = 20.0 * std::pow(1000.0, cutoff_knob);
    for (auto& ch : filters) {
        ch[0].design(cutoff, st.q, 2.0 * rate_hz);
        ch[1].design(cutoff, st.q, 2.0 * rate_hz);
    }
    if (crunch_knob > 0.0) {
        st.crunch = true;
        const double h = std::pow(1.0 - crunch_knob, 1.3) * 26.0 - 10.0;
        st.pre = 1.0 / std::pow(10.0, h / 20.0);
        st.post = std::pow(10.0, 6.0 * crunch_knob / 20.0) * std::pow(10.0, h / 20.0);
    }
    st.cascade = mode == 3 || (mode >= 8 && (mode & 4) != 0);
    return st;
}

double run_crunch(const CrunchStage& st, CrunchHistory& h, StripSvf& s1, StripSvf& s2, double y,
                  double& bite) noexcept {
    // Twice oversampled: the midpoint to the previous input, then the input itself.
    double in[2] = {(h.prev + y) * 0.5, y};
    h.prev = y;
    if (st.crunch) {
        double u0 = h.u, f0 = h.f;
        for (double& v : in) {
            const double u = v * st.pre;
            const double au = std::fabs(u);
            if (au > bite) {
                bite = au;
            }
            const double f = log_cosh(u);
            // Antiderivative form: the mean of tanh over the step; near-equal inputs fall back
            // to tanh of the midpoint, where the ratio loses its precision.
            const double z = std::fabs(u - u0) > 1e-5 ? (f - f0) / (u - u0) : std::tanh((u + u0) * 0.5);
            u0 = u;
            f0 = f;
            v = z * st.post;
        }
        h.u = u0;
        h.f = f0;
    }
    double low = 0.0;
    const double band_a = saturating_step(s1, in[0], low);
    const double band_b = saturating_step(s1, in[1], low);
    s1.lp = low;
    s1.bp = band_b;
    s1.hp = in[1] - st.k * band_b - low;
    double bp2 = 0.0;
    if (st.cascade) {
        double low2 = 0.0;
        (void)saturating_step(s2, band_a * st.inv_q, low2);
        const double band2 = saturating_step(s2, band_b * st.inv_q, low2);
        s2.lp = low2;
        s2.bp = band2;
        s2.hp = band_b * st.inv_q - s2.k * band2 - low2;
        bp2 = band2 * st.inv_q * st.comp;
    }
    const std::int64_t m = st.mode;
    if (m <= 7) {
        switch (m) {
        case 1: return s1.lp;
        case 2: return s1.hp;
        case 3: return bp2;
        default: return s1.bp;
        }
    }
    double out = 0.0;
    if ((m & 1) != 0) {
        out += s1.lp;
    }
    if ((m & 2) != 0) {
        out += s1.hp;
    }
    if ((m & 4) != 0) {
        out += bp2;
    }
    return out;
}

}  // namespace auralith::strip
