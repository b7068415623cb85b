// Filter: a resonant low-pass swept by an oscillator locked to the delay time (d1 cycles per
// period, 11 shapes in d0, +-2.5*d2 octaves, Q from d3), restarted at every note onset. After
// the delay (d4 on) it colours what is heard; before it, the input is filtered as it enters.

#include <array>
#include <cmath>

#include "dsp/dsp.h"
#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

// Resonance steps chosen by d3 over twelve steps, e.g. d3 5/11 picks index 5, Q 2.
constexpr std::array<double, 12> qs{0.5, 0.7, 1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 7, 10};

class Filter final : public core::DelayMachine {
public:
    explicit Filter(double sr)
        : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)),
          onset_(sr, 0.1),
          filt_l_(sr),
          filt_r_(sr),
          random_(sr, 0xd86822f8u),
          sr_(sr) {
        // Gives the filters defined coefficients for the first samples, before process first
        // retunes them on its eighth sample.
        filt_l_.tune(1000.0, 1.0 / 0.707);
        filt_r_.tune(1000.0, 1.0 / 0.707);
    }

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.apply_loop_knobs(p);
        // p.filter is read below as the sweep's centre cutoff.
        b.filter_on = false;
        sweep_octaves_ = 2.5 * p.d[2];
        post_filter_ = p.d[4] >= 0.5f;
        // Shapes 0 to 10; 10 falls to the random branch of sweep().
        shape_ = knob_index(p.d[0], 10);
        // Cycles per sample: the chosen cycles per delay period over the bounded delay in frames,
        // e.g. 1 cycle at 12000 frames gives 1/12000.
        lfo_inc_ = cycle_rates[knob_index(p.d[1], cycle_rates.size() - 1)] / b.bound(p.time);
        // The random LFO steps at eight times the sweep's rate in Hz, at least 0.001 Hz, e.g.
        // 1/12000 at 48 kHz is 4 Hz, giving 32 Hz.
        random_.step = dsp::max_of(0.001, 8.0 * lfo_inc_ * sr_) / sr_;
        q_ = qs[knob_index(p.d[3], qs.size() - 1)];
        b.set_low_cut(p.d[5]);
        // Filter 0 gives 200 Hz, 0.5 gives about 1264.9 Hz, 1 gives 8000 Hz.
        base_cutoff_ = 200.0 * std::pow(40.0, p.filter);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            // Each detected onset restarts the sweep from phase 0.
            if (onset_.tick(mid_level(in_l[i], in_r[i]))) phase_ = 0.0;
            phase_ += lfo_inc_;
            // Shapes 8 and 9 run once per onset: the phase holds at 1 until the next onset, while
            // the other shapes wrap.
            if (shape_ == 8 || shape_ == 9) {
                phase_ = dsp::min_of(phase_, 1.0);
            } else if (phase_ >= 1.0) {
                phase_ -= std::floor(phase_);  // below one cycle per sample: minus 1
            }
            // Retunes once every eight samples; the counter runs across blocks, so the retune
            // points do not depend on block size.
            if (++tick_ > 7) {
                tick_ = 0;
                // A sweep value of 0.5 gives the centre cutoff; 0 and 1 move it down and up by
                // sweep_octaves_, e.g. d2 1 spans about 224 Hz to 7155 Hz around 1264.9 Hz.
                const double f = base_cutoff_ * std::exp2((sweep() - 0.5) * 2.0 * sweep_octaves_);
                // The filter takes damping k = 1/Q, with Q floored at 0.1.
                const double k = 1.0 / dsp::max_of(0.1, q_);
                filt_l_.tune(f, k);
                filt_r_.tune(f, k);
            }
            const double m = b.lfo_offset();
            const double a = b.tap_a(m);
            const double c = b.tap_b(m);
            double wl = in_l[i], wr = in_r[i];
            // After the delay only the heard echo is low-passed.
            if (post_filter_) {
                filt_l_.tick(a);
                filt_r_.tick(c);
                out_l[i] = static_cast<float>(b.cut_a(filt_l_.lp));
                out_r[i] = static_cast<float>(b.cut_b(filt_r_.lp));
            } else {
                // Before the delay the echo is heard unfiltered and the filtered input is written
                // instead.
                out_l[i] = static_cast<float>(b.cut_a(a));
                out_r[i] = static_cast<float>(b.cut_b(c));
                filt_l_.tick(wl);
                filt_r_.tick(wr);
                wl = filt_l_.lp;
                wr = filt_r_.lp;
            }
            // The raw taps are fed back in both modes, so the filter acts once per note rather
            // than once per repeat.
            b.write_a(a, b.feedback, wl);
            b.write_b(c, b.feedback, wr);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        onset_.reset();
        filt_l_.reset();
        filt_r_.reset();
        random_.reset();
        // tick_ is left alone, so the retune cadence carries on across resets.
        phase_ = 0.0;
    }

private:
    // The oscillator's value m in 0..1 at the current phase.
    double sweep() noexcept {
        const double a = phase_;
        switch (shape_) {
            case 0:
                // Shapes 0 and 1 are triangles, 2 and 3 squares, 4 and 5 raised cosines, 6 and 7
                // ramps, each pair mirrored.
                return 1.0 - std::fabs(2.0 * a - 1.0);
            case 1:
                return std::fabs(2.0 * a - 1.0);
            case 2:
                return a < 0.5 ? 0.0 : 1.0;
            case 3:
                return a < 0.5 ? 1.0 : 0.0;
            case 4:
                return 0.5 - 0.5 * std::cos(dsp::two_pi * a);
            case 5:
                return 0.5 + 0.5 * std::cos(dsp::two_pi * a);
            case 6:
                return a;
            case 7:
                return 1.0 - a;
            case 8:
                // The falling one-shot ends at 0 once the phase reaches 1; shape 9 rises and rests
                // at 1.
                return a >= 1.0 ? 0.0 : 1.0 - a;
            case 9:
                return dsp::min_of(1.0, a);
            default:
                // Maps the random LFO's output by 0.5 + 0.5x.
                return 0.5 + 0.5 * random_.tick();
        }
    }

    Base base_;
    OnsetDetector onset_;
    dsp::PedalSvf filt_l_, filt_r_;
    dsp::RandomLfo random_;
    double sr_;
    double phase_ = 0.0;
    double lfo_inc_ = 0.0;
    std::size_t shape_ = 4;
    double base_cutoff_ = 1000.0;
    double sweep_octaves_ = 1.0;
    double q_ = 2.0;
    std::uint64_t tick_ = 0;  // survives reset
    bool post_filter_ = true;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_filter(double sample_rate_hz) {
    return std::make_unique<Filter>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
