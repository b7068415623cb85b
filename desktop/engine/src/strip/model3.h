#pragma once
// Model 3's own channel stages: a channel path (drive, two-pole low-pass, sculpt peak, two-pole
// high-pass) or a return path (soft clip at 0.85 and an optional 320 Hz low cut) before the
// fader, and the multi-filter (low-pass and resonant high-pass, each faded in and out) after it.

#include <cstdint>

#include "strip/paired.h"
#include "strip/primitives.h"
#include "strip/smoothing.h"

namespace auralith::strip {

// Two-pole ladder-style section, low-pass or high-pass form, with fixed feedback k = 6/13.
struct TwoPole {
    double g = 0.0, c = 1.0, k = 0.0, n = 1.0;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0;
    bool high = false;

    void tune(double freq_hz, double rate_hz) noexcept;
    double tick(double x) noexcept {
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
    void reset() noexcept { s1 = s2 = s3 = 0.0; }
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
    void reset() noexcept;

    // True when both channels' on/off ramps stand at the same positions, as they do unless a
    // caller stepped one channel alone; then both channels can run as one pair.
    [[nodiscard]] bool ramps_agree() const noexcept {
        return lpf_mix[0] == lpf_mix[1] && hpf_mix[0] == hpf_mix[1] && mf_low_mix[0] == mf_low_mix[1] &&
               mf_high_mix[0] == mf_high_mix[1];
    }
};

// TwoPole on both channels at once (same design on both lanes, as prepare_block sets).
struct TwoPolePair {
    Pair g, c, k, n, s1, s2, s3;
    bool high;

    explicit TwoPolePair(const TwoPole (&t)[2]) noexcept
        : g{t[0].g, t[1].g}, c{t[0].c, t[1].c}, k{t[0].k, t[1].k}, n{t[0].n, t[1].n}, s1{t[0].s1, t[1].s1},
          s2{t[0].s2, t[1].s2}, s3{t[0].s3, t[1].s3}, high(t[0].high) {}
    void store(TwoPole (&t)[2]) const noexcept {
        for (int ch = 0; ch < 2; ++ch) {
            t[ch].s1 = s1[ch];
            t[ch].s2 = s2[ch];
            t[ch].s3 = s3[ch];
        }
    }
    // TwoPole::tick, lane by lane.
    Pair tick(Pair x) noexcept {
        if (!high) {
            const Pair v = g * x + c * s1;
            const Pair y = n * (g * v + c * (s2 - k * g * s3));
            const Pair w3 = g * y + c * s3;
            s1 = (2.0 * v - s1 + 1e-24) - 1e-24;
            s2 = (2.0 * y - s2 + 1e-24) - 1e-24;
            s3 = (2.0 * w3 - s3 + 1e-24) - 1e-24;
            return y;
        }
        const Pair h = c * (x - s1);
        const Pair y = n * c * (h + c * k * s3 - s2);
        const Pair w3 = g * y + c * s3;
        s1 = (2.0 * (x - h) - s1 + 1e-24) - 1e-24;
        s2 = (2.0 * (k * w3 + h - y) - s2 + 1e-24) - 1e-24;
        s3 = (2.0 * w3 - s3 + 1e-24) - 1e-24;
        return y;
    }
};

// Model3Parts' per-sample stages with both channels side by side: loaded from the parts at the
// start of a block, stored back at its end. Needs ramps_agree(): the ramp positions are one
// value for both lanes.
class Model3Pair {
public:
    explicit Model3Pair(const Model3Parts& m) noexcept;
    void store(Model3Parts& m) const noexcept;

    // Model3Parts::pre_fader on both lanes; bite collects each lane's drive input peak.
    Pair pre_fader(const Model3Block& b, Pair a, double (&bite)[2]) noexcept;
    // Model3Parts::post_fader on both lanes.
    Pair post_fader(const Model3Block& b, Pair y) noexcept;

private:
    SvfPair mf_low_, mf_high_;
    TwoPolePair lpf_, hpf_;
    BiquadPair sculpt_;
    Pair beta_, cut_x1_, cut_y1_;
    Pair drive_u_, drive_f_, drive_in_;
    double mf_low_mix_, mf_high_mix_, lpf_mix_, hpf_mix_;
};

}  // namespace auralith::strip
