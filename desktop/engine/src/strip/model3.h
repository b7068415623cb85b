#pragma once
// Model 3's own channel stages: a channel path (drive, two-pole low-pass, sculpt peak, two-pole
// high-pass) or a return path (soft clip at 0.85 and an optional 320 Hz low cut) before the
// fader, and the multi-filter (low-pass and resonant high-pass, each faded in and out) after it.

#include <cstdint>

#include "strip/primitives.h"
#include "strip/smoothing.h"

namespace auralith::strip {

// Two-pole ladder-style section, low-pass or high-pass form, with fixed feedback k = 6/13.
struct TwoPole {
    double g = 0.0, c = 1.0, k = 0.0, n = 1.0;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0;
    bool high = false;

    void tune(double freq_hz, double rate_hz) noexcept;
    double step(double x) noexcept {
        if (!high) {
            const double v = g * x + c * s1;
            const double y = n * (g * v + c * (s2 - k * g * s3));
            const double w3 = g * y + c * s3;
            s1 = flush(2.0 * v - s1);
            s2 = flush(2.0 * y - s2);
            s3 = flush(2.0 * w3 - s3);
            return y;
        }
        const double h = c * (x - s1);
        const double y = n * c * (h + c * k * s3 - s2);
        const double w3 = g * y + c * s3;
        s1 = flush(2.0 * (x - h) - s1);
        s2 = flush(2.0 * (k * w3 + h - y) - s2);
        s3 = flush(2.0 * w3 - s3);
        return y;
    }
    void clear() noexcept { s1 = s2 = s3 = 0.0; }
};

// Block constants of model 3 (shared by both channels).
struct Model3Block {
    bool ret = false;
    bool low_cut_on = false;
    bool drive_on = false;
    double drive_pre = 1.0, drive_post = 1.0;
    bool lpf_on = false, hpf_on = false;
    bool sculpt_on = false;
    bool mf_low_on = false, mf_high_on = false;
    double ramp_step = 0.0;
};

struct Model3Parts {
    StripSvf mf_low[2];
    StripSvf mf_high[2];
    TwoPole lpf_pair[2];
    TwoPole hpf_pair[2];
    Biquad sculpt[2];
    struct LowCut {
        double beta = 0.0, x1 = 0.0, y1 = 0.0;
    } low_cut[2];
    double drive_u[2] = {0.0, 0.0};
    double drive_f[2] = {0.0, 0.0};
    double drive_in[2] = {0.0, 0.0};
    double mf_low_mix[2] = {0.0, 0.0};
    double mf_high_mix[2] = {0.0, 0.0};
    double lpf_mix[2] = {0.0, 0.0};
    double hpf_mix[2] = {0.0, 0.0};

    // Designs the block (filters, sections, switches, drive re-anchoring) from the knobs.
    Model3Block prepare_block(const SmoothedKnobs& k, std::int64_t filter_mode, double mf_on,
                              double ret, double low_cut, double rate_hz) noexcept;

    // Pre-fader chain of one sample; bite collects the drive's input peak.
    double pre_fader(const Model3Block& b, int ch, double a, double& bite) noexcept;
    // Post-fader multi-filter of one sample.
    double post_fader(const Model3Block& b, int ch, double y) noexcept;

    // Clears every running state of both channels (filters, sections, low cut, drive history,
    // ramp positions); designs stay.
    void clear() noexcept;
};

}  // namespace auralith::strip
