// DBucket: a bucket-brigade echo. What is written passes a model of the chip: anti-alias
// low-pass at its clock, sample-and-hold at the clock, reconstruction low-pass, a grit low-pass
// and hiss. The clock is stages/(2*delay), so long delays are darker and grainier. d0 picks a
// 4096- or 8192-stage chip; below filter 0.49 a treble shelf brightens the output.

#include <cmath>

#include "dsp/dsp.h"
#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

// Each sample, process reads both taps, sends them through the shelf to the output, and then feeds
// them back. The feedback path runs through the optional low-pass, the drive clip, the chip model,
// the hiss and the DC blocker before it is pushed. The low-pass therefore darkens only the
// repeats, never the first echo.
class DBucket final : public core::DelayMachine {
public:
    explicit DBucket(double sr)
        : base_(sr, 1.0, TimeState::gliding(0.06, sr, 0.4 * sr)),
          aa_l_(sr),
          aa_r_(sr),
          recon_l_(sr),
          recon_r_(sr),
          grit_lp_l_(sr),
          grit_lp_r_(sr),
          shelf_l_(sr),
          shelf_r_(sr),
          noise_rng_(3005u) {
        hold_l_.sr = hold_r_.sr = sr;
        // These tunings last only until the first sample, because clock_delay_ starts at -1 and
        // clock() retunes these four filters on tick 0.
        for (dsp::PedalSvf* f : {&aa_l_, &aa_r_, &recon_l_, &recon_r_}) f->tune(1000.0, 1.0 / 0.707);
        shelf_l_.tune(2500.0, 1.0 / 0.7);
        shelf_r_.tune(2500.0, 1.0 / 0.7);
    }

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        const double s = p.d[0] >= 0.5f ? 8192.0 : 4096.0;
        // A new stage count marks the clock as stale, so the next clock() recomputes it even when
        // the delay has not moved.
        if (s != stages_) clock_delay_ = -1.0;
        stages_ = s;
        b.set_time(p.time);
        b.feedback = Base::feedback_gain(p.repeats);
        // Grit 0 gives 14000 Hz, grit 0.5 about 3130 Hz, and grit 1 gives 700 Hz.
        const double grit_hz = 14000.0 * std::pow(0.05, p.grit);
        grit_lp_l_.set_cutoff(grit_hz);
        grit_lp_r_.set_cutoff(grit_hz);
        // Drive climbs from 1.2 to 6.2 over grit 0 to 0.75 and then holds. Hiss rises slowly to
        // 0.00045 at grit 0.75, then steeply to 0.00645 at grit 1.
        if (p.grit < 0.75) {
            b.drive = dsp::max_of(1.2 + 5.0 * p.grit / 0.75, 0.001);
            noise_level_ = 0.0006 * p.grit;
        } else {
            b.drive = 6.2;
            noise_level_ = 0.00045 + 4.0 * (p.grit - 0.75) * 0.006;
        }
        // Between filter 0.49 and 0.51 neither the low-pass nor the shelf acts. At filter 1 the
        // low-pass sits at 16000 * 0.075 = 1200 Hz.
        lp_on_ = p.filter > 0.51;
        if (lp_on_) {
            const double hz = 16000.0 * std::pow(0.075, 2.0 * (p.filter - 0.5));
            b.lowpass_a.set_cutoff(hz);
            b.lowpass_b.set_cutoff(hz);
        }
        // At filter 0 the gain is 1 + 3.6 * 0.5 = 2.8, and at 0.49 it is 1.036.
        shelf_gain_ = p.filter < 0.49 ? 1.0 + 3.6 * (0.5 - p.filter) : 1.0;
        b.mod_depth = b.set_lfo(p.speed, p.depth, 0.003);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            // The clock is checked only on every eighth sample, so retuning happens at most once
            // per 8 samples.
            if (tick_ == 0) clock();
            const double m = b.lfo_offset();
            double a = b.tap_a(m);
            double c = b.tap_b(m);
            out_l[i] = static_cast<float>(shelf(shelf_l_, a));
            out_r[i] = static_cast<float>(shelf(shelf_r_, c));
            if (lp_on_) {
                a = b.lowpass_a.lowpass(a);
                c = b.lowpass_b.lowpass(c);
            }
            // Scaling by drive before the clip and dividing after makes a higher drive reach the
            // clip at a lower level.
            double vl = chip(aa_l_, hold_l_, recon_l_, grit_lp_l_, Base::clip((b.feedback * a + in_l[i]) * b.drive) / b.drive);
            double vr = chip(aa_r_, hold_r_, recon_r_, grit_lp_r_, Base::clip((b.feedback * c + in_r[i]) * b.drive) / b.drive);
            if (noise_level_ > 0.0) {
                // Both channels draw from the one generator, so they get different hiss.
                vl += noise_rng_.bipolar() * noise_level_;
                vr += noise_rng_.bipolar() * noise_level_;
            }
            b.line_a.push(b.dc_block_a(vl));
            b.line_b.push(b.dc_block_b(vr));
            tick_ = (tick_ + 1) % 8;
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        hold_l_.reset();
        hold_r_.reset();
        for (dsp::PedalSvf* f : {&aa_l_, &aa_r_, &recon_l_, &recon_r_, &shelf_l_, &shelf_r_}) f->reset();
        grit_lp_l_.reset();
        grit_lp_r_.reset();
        clock_delay_ = -1.0;
        tick_ = 0;
    }

    // The chip's clock in Hz for the delay now read (tests).
    [[nodiscard]] double clock_hz() const noexcept { return clock_hz_; }

private:
    // The clock follows the delay once it moved by more than a quarter sample.
    void clock() noexcept {
        const double r = base_.time.current;
        // It recomputes on the first call after a reset or a stage change (clock_delay_ < 0), or
        // once the delay has moved more than 0.25 samples.
        if (!(clock_delay_ < 0.0 || std::fabs(clock_delay_ - r) > 0.25)) return;
        clock_delay_ = r;
        // The delay is clamped to at least 1 sample. At 48 kHz with 4096 stages, 19200 samples
        // (0.4 s) gives 4096 / 0.8 = 5120 Hz, so the filters sit at 2048 Hz. At 1920 samples the
        // clock is 51200 Hz, and 0.4 of that is capped at 18000.
        clock_hz_ = stages_ / (2.0 * dsp::max_of(1.0, r) / base_.sample_rate);
        hold_l_.set_rate(clock_hz_);
        hold_r_.set_rate(clock_hz_);
        const double f = dsp::min_of(0.4 * clock_hz_, 18000.0);
        for (dsp::PedalSvf* s : {&aa_l_, &aa_r_, &recon_l_, &recon_r_}) s->tune(f, 1.0 / 0.71);
    }

    [[nodiscard]] double shelf(dsp::PedalSvf& f, double x) const noexcept {
        // With the gain at exactly 1 the filter is not ticked, so its state stays where it was.
        if (shelf_gain_ == 1.0) return x;
        f.tick(x);
        return x + (shelf_gain_ - 1.0) * f.hp;
    }

    // Order: the anti-alias low-pass feeds the hold, the hold feeds the reconstruction low-pass,
    // and its low-pass output goes through the grit one-pole.
    static double chip(dsp::PedalSvf& aa, SampleHold& hold, dsp::PedalSvf& recon, dsp::OnePole& grit, double v) noexcept {
        aa.tick(v);
        recon.tick(hold.tick(aa.lp));
        return grit.lowpass(recon.lp);
    }

    Base base_;
    SampleHold hold_l_, hold_r_;
    dsp::PedalSvf aa_l_, aa_r_, recon_l_, recon_r_;
    dsp::OnePole grit_lp_l_, grit_lp_r_;
    dsp::PedalSvf shelf_l_, shelf_r_;
    double shelf_gain_ = 1.0;
    double noise_level_ = 0.0;
    double stages_ = 4096.0;
    // A negative value means the clock has not been set since the last reset or stage change.
    double clock_delay_ = -1.0;
    double clock_hz_ = 0.0;
    // Cycles 0 to 7; clock() runs only when it is 0.
    unsigned tick_ = 0;
    dsp::Xorshift32 noise_rng_;
    bool lp_on_ = false;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_dbucket(double sample_rate_hz) {
    return std::make_unique<DBucket>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
