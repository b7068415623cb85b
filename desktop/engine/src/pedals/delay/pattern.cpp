// Pattern: a rhythmic multi-tap delay. The input mid runs into line A, whose loop is the delay
// time; up to twelve taps read it at fractions of the delay and place each echo with a gain pair.
// d0 picks one of sixteen rhythms. The delay glides with its own 120 ms law; line B is unused.

#include <array>

#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"
#include "pedals/delay/pattern.h"

namespace auralith::pedals::delay {
namespace {

class Pattern final : public core::DelayMachine {
public:
    explicit Pattern(double sr)
        : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.0)), delay_(TimeState::gliding(0.12, sr, 0.4 * sr)) {}

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        const std::size_t n = knob_index(p.d[0], rhythms.size() - 1);
        if (static_cast<std::int64_t>(n) != pattern_) load(n);
        delay_.change(b.bound(p.time));
        b.feedback = Base::feedback_gain(p.repeats);
        b.filter_on = b.set_filter(p.filter);
        b.set_drive(p.grit);
        b.mod_depth = b.set_lfo(p.speed, p.depth);
        b.set_diffusion(p.d[1]);
        b.set_low_cut(p.d[2]);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            const double u = b.hold_mod(b.lfo_offset());
            delay_.advance();
            double left = 0.0, right = 0.0;
            for (std::size_t j = 0; j < tap_count_; ++j) {
                const double x = Base::read(b.line_a, static_cast<double>(tap_pos_[j]) * delay_.current + u);
                left += x * static_cast<double>(tap_gain_l_[j]);
                right += x * static_cast<double>(tap_gain_r_[j]);
            }
            out_l[i] = static_cast<float>(b.output_a(left));
            out_r[i] = static_cast<float>(b.output_b(right));
            const double r = b.repeats_a(Base::read(b.line_a, delay_.current + u));
            b.write_a(r, b.feedback, 0.5 * (static_cast<double>(in_l[i]) + in_r[i]));
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        delay_.rest_at(p.time);
    }

private:
    void load(std::size_t n) noexcept {
        const Rhythm& row = rhythms[n];
        const float e = static_cast<float>(rhythm_scale(row));
        tap_count_ = row.count;
        for (std::size_t j = 0; j < row.count; ++j) {
            tap_pos_[j] = row.taps[j].pos;
            tap_gain_l_[j] = row.taps[j].left * e;
            tap_gain_r_[j] = row.taps[j].right * e;
        }
        pattern_ = static_cast<std::int64_t>(n);
    }

    Base base_;
    TimeState delay_;  // the glide of cur_delay toward delay_target
    std::array<float, 12> tap_pos_{};
    std::array<float, 12> tap_gain_l_{};
    std::array<float, 12> tap_gain_r_{};
    std::size_t tap_count_ = 0;
    std::int64_t pattern_ = -1;
};

}  // namespace

double rhythm_scale(const Rhythm& row) noexcept {
    double left = 0.0, right = 0.0;
    for (std::size_t j = 0; j < row.count; ++j) {
        left += static_cast<double>(row.taps[j].left);
        right += static_cast<double>(row.taps[j].right);
    }
    const double s = dsp::max_of(left, right);
    return 1.0 / dsp::max_of(1.0, 0.75 * s);
}

std::unique_ptr<core::DelayMachine> make_pattern(double sample_rate_hz) {
    return std::make_unique<Pattern>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
