// Dual: a second head B at one of 27 ratios of the delay time, with its own lines C/D, repeats
// filters, DC blockers, feedback and level. Parallel: both heads take the input mid, A is heard
// left and B right. Series: A takes each channel and feeds B; both heard on both sides.

#include <array>

#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

// Sorted from 1/8 up to 8, with 1.0 at index 13.
constexpr std::array<double, 27> ratios{1.0 / 8, 1.0 / 7, 1.0 / 6, 1.0 / 5, 1.0 / 4, 1.0 / 3, 2.0 / 5,
                                        1.0 / 2, 2.0 / 3, 3.0 / 4, 4.0 / 5, 5.0 / 6, 7.0 / 8, 1.0,
                                        5.0 / 4, 4.0 / 3, 3.0 / 2, 5.0 / 3, 2.0,     5.0 / 2, 3.0,
                                        7.0 / 2, 4.0,     5.0,     6.0,     7.0,     8.0};

class Dual final : public core::DelayMachine {
public:
    explicit Dual(double sr)
        : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)),
          time_b_(TimeState::crossfading(0.04, sr, 0.3 * sr)),
          line_c_(base_.line_a.size()),
          line_d_(base_.line_a.size()),
          b_lp_l_(sr),
          b_lp_r_(sr),
          b_hp_l_(sr),
          b_hp_r_(sr),
          b_dc_l_(sr),
          b_dc_r_(sr) {
        b_dc_l_.set_cutoff(20.0);
        b_dc_r_.set_cutoff(20.0);
    }

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.apply_loop_knobs(p);
        // The product is bounded again because a ratio up to 8 can push it past the limit.
        const double t = b.bound(p.time);
        time_b_.change(b.bound(t * ratios[knob_index(p.d[0], ratios.size() - 1)]));
        const double d1 = p.d[1], d2 = p.d[2];
        // Below 0.02, each knob falls back: B takes A's feedback, and its level is 1 rather than
        // near zero.
        feedback_b_ = d1 < 0.02 ? b.feedback : 1.12 * d1;
        level_b_ = d2 < 0.02 ? 1.0 : d2;
        b.set_low_cut(p.d[3]);
        parallel_ = p.d[4] >= 0.5f;
        // B's filters copy A's cutoffs only while the filter is on; otherwise process bypasses
        // them and they keep their old cutoffs.
        if (b.filter_on) {
            b_lp_l_.set_cutoff(b.lowpass_hz);
            b_lp_r_.set_cutoff(b.lowpass_hz);
            b_hp_l_.set_cutoff(b.highpass_hz);
            b_hp_r_.set_cutoff(b.highpass_hz);
        }
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            time_b_.advance();
            const double m = b.lfo_offset();
            const double al = b.tap_a(m);
            const double ar = b.tap_b(m);
            // Both heads share the same LFO offset.
            const double bl = b.tap(time_b_, line_c_, m);
            const double br = b.tap(time_b_, line_d_, m);
            const double fal = b.repeats_a(al);
            const double far = b.repeats_b(ar);
            const double fbl = b.filter_on ? b_hp_l_.highpass(b_lp_l_.lowpass(bl)) : bl;
            const double fbr = b.filter_on ? b_hp_r_.highpass(b_lp_r_.lowpass(br)) : br;
            // In parallel mode the left output is A's left tap and the right is B's right tap. In
            // series each side hears A plus B scaled by level_b_.
            const double yl = parallel_ ? al : al + level_b_ * bl;
            const double yr = parallel_ ? level_b_ * br : ar + level_b_ * br;
            out_l[i] = static_cast<float>(b.cut_a(yl));
            out_r[i] = static_cast<float>(b.cut_b(yr));
            const double mid = (static_cast<double>(in_l[i]) + in_r[i]) / 2.0;
            b.write_a(fal, b.feedback, parallel_ ? mid : in_l[i]);
            b.write_b(far, b.feedback, parallel_ ? mid : in_r[i]);
            // In series, B is fed A's raw tap, so B's echo comes at A's time plus B's time.
            b.write_loop(line_c_, b_dc_l_, fbl, feedback_b_, parallel_ ? mid : al);
            b.write_loop(line_d_, b_dc_r_, fbr, feedback_b_, parallel_ ? mid : ar);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        // B starts at 0.75 of the time, not at its ratio, until apply_knobs calls change().
        time_b_.rest_at(0.75 * p.time);
        line_c_.reset();
        line_d_.reset();
        for (dsp::OnePole* f : {&b_lp_l_, &b_lp_r_, &b_hp_l_, &b_hp_r_, &b_dc_l_, &b_dc_r_}) f->reset();
    }

private:
    Base base_;
    TimeState time_b_;
    dsp::Ring line_c_, line_d_;
    dsp::OnePole b_lp_l_, b_lp_r_, b_hp_l_, b_hp_r_, b_dc_l_, b_dc_r_;
    double feedback_b_ = 0.0;
    double level_b_ = 1.0;
    bool parallel_ = true;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_dual(double sample_rate_hz) {
    return std::make_unique<Dual>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
