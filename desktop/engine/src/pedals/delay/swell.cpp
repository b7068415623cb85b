// Swell: every new note restarts a fade-in of what enters the lines (the gain ramps linearly and
// is squared), so the echoes rise like a volume swell. The ramp lasts a table time or the delay.

#include <array>
#include <cmath>

#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

// Swell times in seconds for d0 indices 1..28 (index 0 follows the delay).
constexpr std::array<double, 29> swell_times{0,   0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.7,
                                             0.8, 0.9, 1.0,  1.1, 1.2,  1.3, 1.4, 1.5, 1.6, 1.7,
                                             1.8, 1.9, 2.0,  2.2, 2.4,  2.6, 2.8, 3.0, 4.0};

class Swell final : public core::DelayMachine {
public:
    explicit Swell(double sr)
        : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)), onset_(sr, 0.06), sr_(sr) {}

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.apply_loop_knobs(p);
        const std::size_t k = knob_index(p.d[0], swell_times.size() - 1);
        const double seconds = k == 0 ? dsp::clamp(b.bound(p.time) / sr_, 0.1, 4.0) : swell_times[k];
        swell_step_ = 1.0 / (sr_ * seconds);
        b.set_diffusion(p.d[1]);
        b.set_low_cut(p.d[2]);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            if (onset_.tick(mid_level(in_l[i], in_r[i]))) swell_gain_ = 0.0;
            const double m = b.lfo_offset();
            const double a = b.tap_a(m);
            const double c = b.tap_b(m);
            out_l[i] = static_cast<float>(b.output_a(a));
            out_r[i] = static_cast<float>(b.output_b(c));
            swell_gain_ = dsp::min_of(1.0, swell_gain_ + swell_step_);
            const double g2 = swell_gain_ * swell_gain_;
            b.write_a(b.repeats_a(a), b.feedback, g2 * in_l[i]);
            b.write_b(b.repeats_b(c), b.feedback, g2 * in_r[i]);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        onset_.reset();
        swell_gain_ = 1.0;
    }

private:
    Base base_;
    OnsetDetector onset_;
    double sr_;
    double swell_gain_ = 1.0;
    double swell_step_ = 0.001;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_swell(double sample_rate_hz) {
    return std::make_unique<Swell>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
