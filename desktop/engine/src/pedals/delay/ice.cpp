// Ice: the repeats pass a pitch shifter (30 intervals, no unison), and a blend of shifted and
// unshifted repeats is heard and fed back, so each echo moves further in pitch. The shifter's
// window is a fraction of the delay time.

#include <array>
#include <cmath>

#include "pedals/core/pitch_shifter.h"
#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

constexpr std::array<double, 30> intervals{-12, -11, -10, -9,  -8,  -7, -6, -5, -4, -3, -2, -1, -0.5, -0.25, 0.25,
                                           0.5, 1,   2,   3,   4,   5,  6,  7,  8,  9,  10, 11, 12,   19,    24};
constexpr std::array<double, 3> window_fractions{1.0 / 8, 1.0 / 4, 1.0 / 2};

class Ice final : public core::DelayMachine {
public:
    explicit Ice(double sr) : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)), shifter_(0.5, sr), sr_(sr) {}

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.apply_loop_knobs(p);
        core::PitchShifter& s = shifter_;
        s.ratio = std::exp2(intervals[knob_index(p.d[0], intervals.size() - 1)] / 12.0);
        double w = b.bound(p.time) * window_fractions[knob_index(p.d[1], window_fractions.size() - 1)];
        w = dsp::clamp(w, 0.006 * sr_, 0.4 * sr_);
        w = w < 64.0 ? 64.0 : dsp::min_of(w, static_cast<double>(s.ring_len) - 8.0);
        s.window_target = w;
        if (s.window == 2048.0 && s.phase == 0.0) s.window = w;
        // After the window jump, so that the first block's step matches the window it runs at.
        s.step = (1.0 - s.ratio) / s.window;
        blend_ = p.d[2];
        b.set_diffusion(p.d[3]);
        b.set_low_cut(p.d[4]);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            const double m = b.lfo_offset();
            const double v = b.tap_a(m);
            const double u = b.tap_b(m);
            shifter_.tick(v, u);
            const double cl = (1.0 - blend_) * v + blend_ * shifter_.out_l;
            const double cr = (1.0 - blend_) * u + blend_ * shifter_.out_r;
            out_l[i] = static_cast<float>(b.output_a(cl));
            out_r[i] = static_cast<float>(b.output_b(cr));
            b.write_a(b.repeats_a(cl), b.feedback, in_l[i]);
            b.write_b(b.repeats_b(cr), b.feedback, in_r[i]);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        shifter_.reset();
    }

private:
    Base base_;
    core::PitchShifter shifter_;
    double sr_;
    double blend_ = 0.5;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_ice(double sample_rate_hz) {
    return std::make_unique<Ice>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
