// Trem: a tremolo on the heard echo, locked to the delay time (d1 cycles per period), in one of
// five shapes (d0) at depth d2. Each new note restarts the cycle. The repeats are not modulated.

#include <cmath>

#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

// Applies a tremolo only to what is heard; the lines are written from the unmodulated taps, so the
// repeats keep a steady level.
class Trem final : public core::DelayMachine {
public:
    explicit Trem(double sr) : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)), onset_(sr, 0.1) {}

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.apply_loop_knobs(p);
        shape_ = knob_index(p.d[0], 4);
        // The phase step per sample is the cycle count divided by the delay in samples; for
        // example, 4 cycles over a 12000-sample delay step 1/3000.
        trem_inc_ = cycle_rates[knob_index(p.d[1], cycle_rates.size() - 1)] / b.bound(p.time);
        trem_depth_ = p.d[2];
        b.set_low_cut(p.d[3]);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            // An onset zeroes the phase before this frame's step, so the first frame after a note
            // sits at phase trem_inc_.
            if (onset_.tick(mid_level(in_l[i], in_r[i]))) phase_ = 0.0;
            phase_ += trem_inc_;
            if (phase_ >= 1.0) phase_ -= std::floor(phase_);  // below one cycle per sample: minus 1
            // A shape value of 1 leaves the echo untouched and 0 cuts it to 1 - depth; for
            // example, depth 0.7 and shape 0 give a gain of 0.3.
            const double g = 1.0 - (1.0 - shape(phase_)) * trem_depth_;
            const double m = b.lfo_offset();
            const double a = b.tap_a(m);
            const double c = b.tap_b(m);
            out_l[i] = static_cast<float>(b.cut_a(g * a));
            out_r[i] = static_cast<float>(b.cut_b(g * c));
            // The feedback uses the unmodulated `a`, not `g * a`.
            b.write_a(b.repeats_a(a), b.feedback, in_l[i]);
            b.write_b(b.repeats_b(c), b.feedback, in_r[i]);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        onset_.reset();
        phase_ = 0.0;
    }

private:
    // Each shape maps a phase in [0, 1) into [0, 1]: triangle, square, raised cosine, rising ramp,
    // and falling ramp for any higher index.
    [[nodiscard]] double shape(double p) const noexcept {
        switch (shape_) {
            case 0:
                return 1.0 - std::fabs(2.0 * p - 1.0);
            case 1:
                return p < 0.5 ? 1.0 : 0.0;
            case 2:
                return 0.5 - 0.5 * std::cos(dsp::two_pi * p);
            case 3:
                return p;
            default:
                return 1.0 - p;
        }
    }

    Base base_;
    OnsetDetector onset_;
    double phase_ = 0.0;
    double trem_inc_ = 0.0;
    std::size_t shape_ = 2;
    double trem_depth_ = 0.7;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_trem(double sample_rate_hz) {
    return std::make_unique<Trem>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
