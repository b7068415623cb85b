// Digital: the clean stereo delay. The diffusers sit inside the loop (the diffused taps are heard
// and fed back); the low cut acts on the output only; an optional limiter lowers the feedback
// while the echoes are loud. The input enters the lines clean.

#include <cmath>

#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

class Digital final : public core::DelayMachine {
public:
    explicit Digital(double sr)
        : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)), limit_(Envelope::of(0.01, 0.4, sr)) {}

    void apply_knobs(const core::MachineParams& p) noexcept override {
        base_.apply_loop_knobs(p);
        base_.set_diffusion(p.d[0]);
        base_.set_low_cut(p.d[1]);
        feedback_limit_ = p.d[2] >= 0.5f;
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            const double m = b.lfo_offset();
            double xl = b.diffuse_a(b.tap_a(m));
            double xr = b.diffuse_b(b.tap_b(m));
            out_l[i] = static_cast<float>(b.cut_a(xl));
            out_r[i] = static_cast<float>(b.cut_b(xr));
            xl = b.repeats_a(xl);
            xr = b.repeats_b(xr);
            double gain = b.feedback;
            if (feedback_limit_) {
                const double env = limit_.tick(std::fabs(xl + xr));
                gain = b.feedback * (env > 0.3 ? 0.55 : 1.0 - 0.45 * env / 0.3);
            }
            b.write_a(xl, gain, in_l[i]);
            b.write_b(xr, gain, in_r[i]);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        limit_.value = 0.0;
    }

private:
    Base base_;
    Envelope limit_;
    bool feedback_limit_ = false;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_digital(double sample_rate_hz) {
    return std::make_unique<Digital>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
