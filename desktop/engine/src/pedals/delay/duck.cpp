// Duck: the echoes step aside while the input is loud. An envelope of the input mid turns down
// what is heard (and, with d2, the feedback); the lines keep their full level.

#include <cmath>

#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

// Scales the heard echoes by a gain driven by an envelope of the input's mid level. The lines
// themselves are written at full level; with d2 on, the feedback is ducked as well.
class Duck final : public core::DelayMachine {
public:
    // The release given to Envelope::of here is replaced by apply_knobs, which sets env_.release
    // from d1.
    explicit Duck(double sr)
        : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)), env_(Envelope::of(0.004, 0.3, sr)), sr_(sr) {}

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.apply_loop_knobs(p);
        const double d0 = p.d[0];
        // A higher d0 gives a lower threshold, so quieter input ducks fully: d0 0 gives 0.254, d0
        // 0.5 gives 0.0665, d0 1 gives 0.004.
        threshold_ = 0.004 + 0.25 * (1.0 - d0) * (1.0 - d0);
        // The depth of a full duck: d0 0.5 gives 0.675, so the heard echo keeps 1 - 0.675 = 0.325.
        amount_ = 0.4 + 0.55 * d0;
        duck_feedback_ = p.d[2] >= 0.5f;
        const std::size_t n = knob_index(p.d[1], 20);
        // n 0 gives a 10 ms release, otherwise 50 ms steps: n 20 gives 1 s.
        const double release_s = n == 0 ? 0.01 : 0.05 * static_cast<double>(n);
        // The coefficient uses a quarter of the release as its time constant, e.g. 10 ms gives 2.5
        // ms.
        env_.release = Envelope::coef(0.25 * release_s, sr_);
        b.set_low_cut(p.d[3]);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            const double env = env_.tick(mid_level(in_l[i], in_r[i]));
            // k is the duck fraction: full above the threshold, else linear, e.g. env at half the
            // threshold gives k 0.5.
            const double k = env > threshold_ ? 1.0 : env / threshold_;
            const double m = b.lfo_offset();
            const double a = b.tap_a(m);
            const double c = b.tap_b(m);
            const double g = 1.0 - amount_ * k;
            // Only the heard copy is scaled by g; a and c go back into the lines unscaled.
            out_l[i] = static_cast<float>(b.cut_a(g * a));
            out_r[i] = static_cast<float>(b.cut_b(g * c));
            // With d2 on, a full duck (k 1) gives gain 0, so a loud input writes only itself.
            const double gain = duck_feedback_ ? (1.0 - k) * b.feedback : b.feedback;
            b.write_a(b.repeats_a(a), gain, in_l[i]);
            b.write_b(b.repeats_b(c), gain, in_r[i]);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        // Clearing the envelope makes a fresh run start unducked.
        env_.value = 0.0;
    }

private:
    Base base_;
    Envelope env_;
    double sr_;
    double threshold_ = 0.05;
    double amount_ = 0.7;
    bool duck_feedback_ = false;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_duck(double sample_rate_hz) {
    return std::make_unique<Duck>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
