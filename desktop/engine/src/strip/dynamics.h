#pragma once
// The strip's compressor (models 0 to 3, right after the trim), and model 1's post-fader filter
// stage: a saturator with antiderivative anti-aliasing and a saturating state-variable filter,
// both run at twice the sample rate.

#include <cmath>
#include <cstdint>

#include "strip/primitives.h"

namespace auralith::strip {

// Block constants of the compressor for amount c (> 0 turns it on).
struct Compressor {
    bool on = false;
    double threshold = 1.0;
    double slope = 0.0;    // 1/ratio - 1
    double out_gain = 1.0; // make-up blended with a fixed share of the input
    double attack = 0.0;
    double release = 0.0;
    // The gain curve falls as its input rises (slope <= 0 over a positive threshold): an input
    // no higher than the envelope then gives an instant gain above the envelope's, so the
    // instant branch can only matter while the input is above the envelope.
    bool instant_above_env_only = false;

    static Compressor for_block(double amount, double rate_hz) noexcept;

    // One trimmed sample; env is the channel's envelope.
    [[nodiscard]] double tick(double x, double& env) const noexcept {
        const double ax = std::fabs(x);
        const double e = ax > env ? attack : release;
        env = flush((1.0 - e) * (ax - env) + env);
        double g = 1.0;
        if (env > threshold) {
            g = std::pow(env / threshold, slope);
        }
        // With ax <= env the instant gain is at least 1.41 times g less a rounding or two, so
        // the skipped comparison would keep g (a pow per sample saved while the input falls).
        if (ax > threshold && !(instant_above_env_only && ax <= env)) {
            // The envelope lags a sudden step; the instant branch stops it overshooting.
            const double instant = 1.41 * std::pow(ax / threshold, slope);
            g = instant < g ? instant : g;
        }
        return x * g * out_gain;
    }
};

// Block constants of model 1's filter stage.
struct CrunchStage {
    std::int64_t mode = 0;   // filter mode; the stage runs only for mode >= 1
    double q = 0.707;
    double k = 1.0 / 0.707;
    double inv_q = 1.0 / 0.707;
    double comp = 1.0;       // gain compensation of the cascaded band-pass
    bool crunch = false;
    double pre = 1.0, post = 1.0;
    bool cascade = false;

    // Design for the block; also designs both filter stages of each channel at twice the rate.
    static CrunchStage for_block(std::int64_t mode, double cutoff_knob, double res_knob,
                                 double crunch_knob, double rate_hz, StripSvf (&filters)[2][2]) noexcept;
};

// Channel history of model 1's stage.
struct CrunchHistory {
    double prev = 0.0;  // previous post-fader input
    double u = 0.0;     // previous scaled saturator input
    double f = 0.0;     // its antiderivative
};

// Re-anchors the saturator history for a new pre gain so the ratio form stays continuous.
inline void anchor_crunch(CrunchHistory& h, double pre) noexcept {
    h.u = h.prev * pre;
    h.f = log_cosh(h.u);
}

// One post-fader sample through model 1's stage (mode >= 1); bite collects the saturator's
// input peak.
[[nodiscard]] double run_crunch(const CrunchStage& st, CrunchHistory& h, StripSvf& s1, StripSvf& s2,
                                double y, double& bite) noexcept;

}  // namespace auralith::strip
