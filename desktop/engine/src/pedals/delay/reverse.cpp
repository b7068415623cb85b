// Reverse: the input is written forward; two heads per line run backwards over windows one
// delay long, half a window apart, faded with complementary sin^2 windows. A new note late in
// a window dips the output to silence and back within about 5 ms and restarts the windows there.

#include <cmath>

#include "dsp/dsp.h"
#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

class Reverse final : public core::DelayMachine {
public:
    explicit Reverse(double sr)
        : base_(sr, 5.2, TimeState::crossfading(0.04, sr, 0.0)),
          onset_(sr, 0.15),
          delay_(TimeState::gliding(0.04, sr, 0.4 * sr)),
          resync_len_(dsp::round_half_up_i64(0.0053 * sr) & ~std::int64_t{1}) {}

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        delay_.change(b.bound(p.time));
        b.feedback = Base::feedback_gain(p.repeats);
        b.filter_on = b.set_filter(p.filter);
        b.set_drive(p.grit);
        b.mod_depth = b.set_lfo(p.speed, p.depth);
        b.set_diffusion(p.d[0]);
        b.set_low_cut(p.d[1]);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        const std::int64_t half = resync_len_ / 2;
        const double longest = static_cast<double>(b.line_a.size()) - 4.0;
        for (std::size_t i = 0; i < frames; ++i) {
            const bool onset = onset_.tick(mid_level(in_l[i], in_r[i]));
            if (onset && window_phase_ > 0.2 && resync_ == 0) resync_ = resync_len_;
            double dip = 1.0;
            if (resync_ > 0) {
                if (resync_ == half) window_phase_ = 0.0;
                dip = static_cast<double>(std::abs(resync_ - half)) / static_cast<double>(half);
                --resync_;
            }
            delay_.advance();
            const double h = delay_.current;
            window_phase_ += 1.0 / h;
            if (window_phase_ >= 1.0) window_phase_ -= std::floor(window_phase_);  // below 1 per frame: minus 1
            const double p1 = window_phase_;
            const double p2 = p1 + 0.5 >= 1.0 ? p1 - 0.5 : p1 + 0.5;
            const double m = b.hold_mod(b.lfo_offset());
            const double d1 = dsp::min_of(1.0 + 2.0 * h * p1 + m, longest);
            const double d2 = dsp::min_of(1.0 + 2.0 * h * p2 + m, longest);
            const double s1 = std::sin(dsp::pi * p1), s2 = std::sin(dsp::pi * p2);
            const double w1 = s1 * s1, w2 = s2 * s2;
            const double left = dip * (w1 * head(b.line_a, d1) + w2 * head(b.line_a, d2));
            const double right = dip * (w2 * head(b.line_b, d2) + w1 * head(b.line_b, d1));
            out_l[i] = static_cast<float>(b.output_a(left));
            out_r[i] = static_cast<float>(b.output_b(right));
            b.write_a(b.repeats_a(left), b.feedback, in_l[i]);
            b.write_b(b.repeats_b(right), b.feedback, in_r[i]);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        onset_.reset();
        window_phase_ = 0.0;
        resync_ = 0;
        delay_.rest_at(p.time);
    }

private:
    // The cubic read without the one-sample floor: a head may start a few samples ahead of the
    // write position (held offsets keep it within one wrap), where its window weight is ~0.
    [[nodiscard]] double head(const dsp::Ring& line, double d) const noexcept {
        const std::size_t n = line.size();
        const double at = dsp::clamp(d, -0.006 * base_.sample_rate - 1.0, static_cast<double>(n - 2));
        return dsp::cubic_at(line.data(), n, dsp::wrap_once(static_cast<double>(line.pos()) - at, n));
    }

    Base base_;
    OnsetDetector onset_;
    TimeState delay_;  // cur_delay gliding toward delay_target (40 ms)
    double window_phase_ = 0.0;
    std::int64_t resync_ = 0;
    std::int64_t resync_len_;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_reverse(double sample_rate_hz) {
    return std::make_unique<Reverse>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
