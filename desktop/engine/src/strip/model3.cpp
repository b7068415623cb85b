/*
 * Runs model 3's extra per-channel stages around the fader. prepare_block is called once per
 * block: it turns smoothed knobs into a Model3Block of switches and gains and retunes every filter
 * for both channels. Per sample, pre_fader takes either the return path (soft clip and a one-pole
 * low cut) or the channel path (drive, ramped low-pass, sculpt peak, ramped high-pass). post_fader
 * then runs the ramped multi-filter. Model3Pair does the same per-sample work on both channels as
 * Pair lanes: it loads Model3Parts' state when built, and store writes it back.
 */
#include "strip/model3.h"

#include <cmath>

namespace auralith::strip {

namespace {

// Frequencies are capped at 0.49 * rate; a NaN frequency takes the cap as well.
double cap(double freq_hz, double rate_hz) noexcept {
    // NaN > top is false, so NaN is tested separately to reach the cap too.
    const double top = 0.49 * rate_hz;
    return std::isnan(freq_hz) || freq_hz > top ? top : freq_hz;
}

// On/off ramp: moves r one step toward on, then mixes the filtered value in.
double ramped(double& r, bool on, double step, double x, double f) noexcept {
    // r moves by one step per call and stays within [0, 1], and the output blends x toward f by r.
    // At r=1 f is returned directly, so a fully-on filter passes bit for bit; at r=0 x is
    // returned.
    r = on ? (r + step < 1.0 ? r + step : 1.0) : (r - step > 0.0 ? r - step : 0.0);
    if (r >= 1.0) {
        return f;
    }
    return r > 0.0 ? x + (f - x) * r : x;
}

// The multi-filter mixes with the same formula at full level too.
double ramped_mf(double& r, bool on, double step, double x, double f) noexcept {
    // Unlike ramped, r=1 still goes through x + (f - x)·1, which can round differently from f.
    r = on ? (r + step < 1.0 ? r + step : 1.0) : (r - step > 0.0 ? r - step : 0.0);
    return r > 0.0 ? x + (f - x) * r : x;
}

}  // namespace

void TwoPole::tune(double freq_hz, double rate_hz) noexcept {
    // g and c always sum to 1. As the prewarped cutoff rises, t grows and g moves toward 1.
    const double t = dsp::design::prewarp(freq_hz, rate_hz);
    g = t / (1.0 + t);
    c = 1.0 / (1.0 + t);
    k = 0.4615384615384617;  // 6/13: a gentle resonance bump at the cutoff
    n = 1.0 / (1.0 - g * c * k);
}

Model3Block Model3Parts::prepare_block(const SmoothedKnobs& k, std::int64_t filter_mode, double mf_on,
                                       double ret, double low_cut_knob, double rate_hz) noexcept {
    Model3Block b;
    // Ramps take 10 ms end to end; at 48 kHz the step is 1/480.
    b.ramp_step = 1.0 / (0.01 * rate_hz);
    // Filters count as on only away from the knob ends, below 0.985 and above 0.015. The ramp
    // fades them in or out when this changes.
    b.lpf_on = k[Smooth::lpf] < 0.985;
    b.hpf_on = k[Smooth::hpf] > 0.015;
    // The multi-filter works only in filter mode 1 with mf_on at or above 0.5.
    const bool mf_enabled = filter_mode == 1 && mf_on >= 0.5;
    b.mf_low_on = mf_enabled && k[Smooth::mfLpf] < 0.985;
    b.mf_high_on = mf_enabled && k[Smooth::mfHpf] > 0.015;

    double sculpt_db = 0.0;
    // Only the channel path reads the sculpt gain and drive knobs; the return path takes just the
    // low-cut switch.
    b.ret = ret >= 0.5;
    if (b.ret) {
        b.low_cut_on = low_cut_knob >= 0.5;
    } else {
        const double x = k[Smooth::sculptGain];
        // Sculpt gain runs from -20 dB at 0, through 0 at the centre, to +8 dB at 1. Within ±0.01
        // dB the section is bypassed.
        sculpt_db = x >= 0.5 ? (2.0 * x - 1.0) * 8.0 : (1.0 - 2.0 * x) * -20.0;
        b.sculpt_on = std::fabs(sculpt_db) > 0.01;
        const double d = k[Smooth::drive];
        // At d=1, gd = 10^(-14/20) ≈ 0.2, so the input is raised about 5 times into the curve and
        // the output scaled by about 0.4.
        if (d > 0.002) {
            const double gd = std::pow(10.0, (10.0 - 24.0 * d) / 20.0);
            b.drive_on = true;
            b.drive_pre = 1.0 / gd;
            b.drive_post = gd * std::pow(10.0, 6.0 * d * d / 20.0);
            // Re-bases the previous drive point on the last raw input at this block's pre-gain.
            // The block's first difference quotient then pairs two points at the same scale.
            for (int ch = 0; ch < 2; ++ch) {
                drive_u[ch] = drive_in[ch] * b.drive_pre;
                drive_f[ch] = log_cosh(drive_u[ch]);
            }
        }
    }

    // The low-pass runs from 500/0.913 ≈ 548 Hz at 0 to about 21.9 kHz at 1, before the 0.49·rate
    // cap. The high-pass runs from about 18.3 Hz to 913 Hz, with its knob raised to the power 1.2
    // first.
    const double fl = cap(500.0 * std::pow(40.0, k[Smooth::lpf]) / 0.913, rate_hz);
    const double fh = cap(20.0 * 0.913 * std::pow(50.0, std::pow(k[Smooth::hpf], 1.2)), rate_hz);
    for (int ch = 0; ch < 2; ++ch) {
        lpf_pair[ch].tune(fl, rate_hz);
        lpf_pair[ch].high = false;
        hpf_pair[ch].tune(fh, rate_hz);
        hpf_pair[ch].high = true;
    }

    const double x = k[Smooth::sculptFreq];
    // The sculpt frequency is exponential on each half: 70 Hz at 0, 1 kHz at the centre and 7 kHz
    // at 1.
    const double fs = cap(x < 0.5 ? 70.0 * std::pow(1000.0 / 70.0, 2.0 * x) : 1000.0 * std::pow(7.0, 2.0 * x - 1.0),
                          rate_hz);
    // a is 10^(dB/40), the square root of the linear gain.
    const double a = std::pow(10.0, sculpt_db / 40.0);
    // Cuts get wider as they deepen; boosts keep one width.
    const double depth = -sculpt_db / 20.0 < 1.0 ? -sculpt_db / 20.0 : 1.0;
    // Boosts use 0.84. A -10 dB cut gives depth 0.5 and dw 1.87, and cuts of 20 dB or more reach
    // 2.9.
    const double dw = sculpt_db < 0.0 ? 2.0 * (0.42 + 1.03 * depth) : 0.84;
    const double w = dsp::design::omega(fs, rate_hz);
    const Coefs sc = dsp::design::peak(w, std::sin(w) / dw, a);
    const double beta = std::exp(-2010.6192982974676 / rate_hz);  // one pole at 320 Hz
    for (int ch = 0; ch < 2; ++ch) {
        sculpt[ch].set(sc);
        low_cut[ch].beta = beta;
    }

    const double y = k[Smooth::mfHpf];
    const double f_low = 500.0 * std::pow(40.0, k[Smooth::mfLpf]);
    // The multi-filter high-pass runs from 30 Hz at 0 to 1 kHz at 1 along a log(1+3y)/log 4 curve.
    // Its low-pass spans 500 Hz to 20 kHz, without the channel low-pass's 0.913 factor.
    const double f_high = 30.0 * std::pow(100.0 / 3.0, std::log(1.0 + 3.0 * y) / std::log(4.0));
    // Resonance 0 gives Q 0.6; at 1, Q grows with the cutoff as 1.7·(f_high/40)^0.365.
    const double q_high = 0.6 + std::pow(k[Smooth::mfRes], 1.5) * (1.7 * std::pow(f_high / 40.0, 0.365) - 0.6);
    for (int ch = 0; ch < 2; ++ch) {
        mf_low[ch].design(cap(f_low, rate_hz), 0.7071, rate_hz);
        mf_high[ch].design(cap(f_high, rate_hz), q_high, rate_hz);
    }
    return b;
}

double Model3Parts::pre_fader(const Model3Block& b, int ch, double a, double& bite) noexcept {
    if (b.ret) {
        const double aa = std::fabs(a);
        // Above 0.85 the excess is squashed by tanh, so the magnitude approaches but stays below
        // 0.97. Samples at or below 0.85 pass untouched.
        const double clipped = aa > 0.85 ? std::copysign(0.85 + 0.12 * std::tanh((aa - 0.85) / 0.12), a) : a;
        LowCut& lc = low_cut[ch];
        // A one-pole low cut with a zero at DC. Its state advances even while it is switched off,
        // so turning it on continues from current history.
        const double y = lc.beta * lc.y1 + (clipped - lc.x1) * (lc.beta + 1.0) * 0.5;
        lc.x1 = clipped;
        lc.y1 = flush(y);
        return b.low_cut_on ? y : clipped;
    }
    // The raw input is stored every sample, drive on or off, so prepare_block can re-base the
    // drive on it.
    drive_in[ch] = a;
    double v = a;
    if (b.drive_on) {
        const double u = a * b.drive_pre;
        const double au = std::fabs(u);
        // bite only ever grows here, holding the largest driven magnitude across calls.
        if (au > bite) {
            bite = au;
        }
        const double f = log_cosh(u);
        // The output is the difference quotient of log_cosh between the previous and current
        // driven samples. For steps of 1e-5 or less that division is ill-conditioned, so tanh of
        // the midpoint stands in.
        const double z = std::fabs(u - drive_u[ch]) > 1e-5 ? (f - drive_f[ch]) / (u - drive_u[ch])
                                                          : std::tanh((u + drive_u[ch]) * 0.5);
        drive_u[ch] = u;
        drive_f[ch] = f;
        v = z * b.drive_post;
    }
    // The channel path runs drive, low-pass ramp, sculpt, then high-pass ramp. The low-pass,
    // sculpt and high-pass sections tick every sample even when unused, which keeps their history
    // current.
    v = ramped(lpf_mix[ch], b.lpf_on, b.ramp_step, v, lpf_pair[ch].tick(v));
    const double sculpted = sculpt[ch].tick(v);
    if (b.sculpt_on) {
        v = sculpted;
    }
    return ramped(hpf_mix[ch], b.hpf_on, b.ramp_step, v, hpf_pair[ch].tick(v));
}

double Model3Parts::post_fader(const Model3Block& b, int ch, double y) noexcept {
    // Both multi-filter sections tick whether or not they are on, and the low-pass output feeds
    // the high-pass.
    mf_low[ch].tick(y);
    double v = ramped_mf(mf_low_mix[ch], b.mf_low_on, b.ramp_step, y, mf_low[ch].lp);
    mf_high[ch].tick(v);
    return ramped_mf(mf_high_mix[ch], b.mf_high_on, b.ramp_step, v, mf_high[ch].hp);
}

// beta is read per channel even though prepare_block gives both channels the same value. The mix
// positions come from channel 0 only.
Model3Pair::Model3Pair(const Model3Parts& m) noexcept
    : mf_low_(m.mf_low[0], m.mf_low[1]),
      mf_high_(m.mf_high[0], m.mf_high[1]),
      lpf_(m.lpf_pair),
      hpf_(m.hpf_pair),
      sculpt_(m.sculpt),
      beta_{m.low_cut[0].beta, m.low_cut[1].beta},
      cut_x1_{m.low_cut[0].x1, m.low_cut[1].x1},
      cut_y1_{m.low_cut[0].y1, m.low_cut[1].y1},
      drive_u_{m.drive_u[0], m.drive_u[1]},
      drive_f_{m.drive_f[0], m.drive_f[1]},
      drive_in_{m.drive_in[0], m.drive_in[1]},
      mf_low_mix_(m.mf_low_mix[0]),
      mf_high_mix_(m.mf_high_mix[0]),
      lpf_mix_(m.lpf_mix[0]),
      hpf_mix_(m.hpf_mix[0]) {}

// Writes the advanced state back, so per-channel calls or the next Model3Pair continue from here.
// Each shared ramp position goes to both channels, and beta is left as prepare_block set it.
void Model3Pair::store(Model3Parts& m) const noexcept {
    mf_low_.store(m.mf_low[0], m.mf_low[1]);
    mf_high_.store(m.mf_high[0], m.mf_high[1]);
    lpf_.store(m.lpf_pair);
    hpf_.store(m.hpf_pair);
    sculpt_.store(m.sculpt);
    for (int ch = 0; ch < 2; ++ch) {
        m.low_cut[ch].x1 = cut_x1_[ch];
        m.low_cut[ch].y1 = cut_y1_[ch];
        m.drive_u[ch] = drive_u_[ch];
        m.drive_f[ch] = drive_f_[ch];
        m.drive_in[ch] = drive_in_[ch];
        m.mf_low_mix[ch] = mf_low_mix_;
        m.mf_high_mix[ch] = mf_high_mix_;
        m.lpf_mix[ch] = lpf_mix_;
        m.hpf_mix[ch] = hpf_mix_;
    }
}

namespace {

// ramped and ramped_mf with one ramp position for both lanes.
Pair ramped_pair(double& r, bool on, double step, Pair x, Pair f) noexcept {
    r = on ? (r + step < 1.0 ? r + step : 1.0) : (r - step > 0.0 ? r - step : 0.0);
    if (r >= 1.0) {
        return f;
    }
    return r > 0.0 ? x + (f - x) * r : x;
}

Pair ramped_mf_pair(double& r, bool on, double step, Pair x, Pair f) noexcept {
    r = on ? (r + step < 1.0 ? r + step : 1.0) : (r - step > 0.0 ? r - step : 0.0);
    return r > 0.0 ? x + (f - x) * r : x;
}

}  // namespace

Pair Model3Pair::pre_fader(const Model3Block& b, Pair a, double (&bite)[2]) noexcept {
    if (b.ret) {
        Pair clipped = a;
        for (int ch = 0; ch < 2; ++ch) {
            const double aa = std::fabs(a[ch]);
            if (aa > 0.85) {
                clipped[ch] = std::copysign(0.85 + 0.12 * std::tanh((aa - 0.85) / 0.12), a[ch]);
            }
        }
        const Pair y = beta_ * cut_y1_ + (clipped - cut_x1_) * (beta_ + 1.0) * 0.5;
        cut_x1_ = clipped;
        // Adding and then removing 1e-24 rounds values far below it to zero, which keeps the
        // feedback state out of subnormals.
        cut_y1_ = (y + 1e-24) - 1e-24;
        return b.low_cut_on ? y : clipped;
    }
    drive_in_ = a;
    Pair v = a;
    if (b.drive_on) {
        const Pair u = a * b.drive_pre;
        Pair f;
        for (int ch = 0; ch < 2; ++ch) {
            const double au = std::fabs(u[ch]);
            if (au > bite[ch]) {
                bite[ch] = au;
            }
            f[ch] = log_cosh(u[ch]);
        }
        // Both lanes divide; a lane whose step is too small takes tanh of the midpoint instead.
        const Pair ratio = (f - drive_f_) / (u - drive_u_);
        Pair z = ratio;
        for (int ch = 0; ch < 2; ++ch) {
            if (!(std::fabs(u[ch] - drive_u_[ch]) > 1e-5)) {
                z[ch] = std::tanh((u[ch] + drive_u_[ch]) * 0.5);
            }
        }
        drive_u_ = u;
        drive_f_ = f;
        v = z * b.drive_post;
    }
    v = ramped_pair(lpf_mix_, b.lpf_on, b.ramp_step, v, lpf_.tick(v));
    const Pair sculpted = sculpt_.tick(v);
    if (b.sculpt_on) {
        v = sculpted;
    }
    return ramped_pair(hpf_mix_, b.hpf_on, b.ramp_step, v, hpf_.tick(v));
}

Pair Model3Pair::post_fader(const Model3Block& b, Pair y) noexcept {
    mf_low_.tick(y);
    const Pair v = ramped_mf_pair(mf_low_mix_, b.mf_low_on, b.ramp_step, y, mf_low_.lp);
    mf_high_.tick(v);
    return ramped_mf_pair(mf_high_mix_, b.mf_high_on, b.ramp_step, v, mf_high_.hp);
}

// Puts every history and ramp position at 0, so each stage starts fully out and fades in over 10
// ms. Low-cut beta is left as prepare_block set it.
void Model3Parts::reset() noexcept {
    for (int ch = 0; ch < 2; ++ch) {
        mf_low[ch].reset();
        mf_high[ch].reset();
        lpf_pair[ch].reset();
        hpf_pair[ch].reset();
        sculpt[ch].reset();
        low_cut[ch].x1 = low_cut[ch].y1 = 0.0;
        drive_u[ch] = drive_f[ch] = drive_in[ch] = 0.0;
        mf_low_mix[ch] = mf_high_mix[ch] = lpf_mix[ch] = hpf_mix[ch] = 0.0;
    }
}

}  // namespace auralith::strip
