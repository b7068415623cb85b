// DTape: two mono tape echoes sharing one set of wow, flutter, random drift and dropouts. The
// repeats pass a tone chain (low-pass, low bump, low cut, treble lift) and a drive that clips
// them together with the input before they are written back. d0 is the transport speed.

#include <cmath>

#include "dsp/dsp.h"
#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

class DTape final : public core::DelayMachine {
public:
    // At 48 kHz the dropout rise coefficient is about 0.0104 per sample (2 ms) and the fall factor
    // is about 0.99931 (30 ms).
    explicit DTape(double sr)
        : base_(sr, 3.0, TimeState::gliding(0.12, sr, 0.4 * sr)),
          sr_(sr),
          drift_(sr, 0xed12ff63u),
          bump_l_(sr),
          bump_r_(sr),
          lp_l_(sr),
          lp_r_(sr),
          hp_l_(sr),
          hp_r_(sr),
          treble_l_(sr),
          treble_r_(sr),
          dropout_rise_(1.0 - std::exp(-1.0 / (0.002 * sr))),
          dropout_fall_(std::exp(-1.0 / (0.03 * sr))),
          dropout_rng_(31390u) {
        for (dsp::OnePole* f : {&bump_l_, &bump_r_}) f->set_cutoff(100.0);
        // The treble filter is used as a 3 kHz high-pass in tone().
        for (dsp::OnePole* f : {&treble_l_, &treble_r_}) f->set_cutoff(3000.0);
    }

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.set_time(p.time);
        // This is kept in feedback_ rather than in Base's feedback, because write() reads
        // feedback_.
        feedback_ = Base::feedback_gain(p.repeats);
        // Depths are in samples: at depth 1 and 48 kHz, wow is 124.8 and flutter 33.6.
        wow_depth_ = 0.0026 * p.depth * sr_;
        flutter_depth_ = 0.0007 * p.depth * sr_;
        const bool fast = p.d[0] >= 0.5f;
        // Fast speed doubles both the wow rate (0.45 to 0.9 Hz) and the flutter rate (6.3 to 12.6
        // Hz).
        b.lfo.step = (fast ? 0.9 : 0.45) / sr_;
        flutter_inc_ = (fast ? 12.6 : 6.3) / sr_;
        const double drift_hz = 9.0 * p.speed + (fast ? 6.0 : 3.0);
        const double ceiling = fast ? 20000.0 : 13000.0;
        drift_.step = dsp::max_of(drift_hz, 0.001) / sr_;
        // Drift depth and dropout chance grow with the square of speed and are zero at speed 0. At
        // speed 1, drift is 76.8 samples at 48 kHz and a dropout starts about 2.5 times per second
        // on average.
        drift_depth_ = 0.0016 * p.speed * p.speed * sr_;
        dropout_chance_ = 2.5 * p.speed * p.speed / sr_;
        dropout_dip_ = 0.7 * p.speed;
        // Filter 0 leaves the cutoff at the ceiling and filter 1 lowers it to 1400 Hz. At slow
        // speed, filter 0.5 gives sqrt(13000 * 1400), about 4266 Hz.
        const double lp_hz = ceiling * std::pow(1400.0 / ceiling, p.filter);
        lp_l_.set_cutoff(lp_hz);
        lp_r_.set_cutoff(lp_hz);
        // Above grit 0.3 the write level falls from 1 to 0.7 and the drive rises from 1.6 to 4.
        // Below 0.3 the drive stays at 1.6 and the treble lift grows to 0.8 at grit 0.
        if (p.grit >= 0.3) {
            const double u = (p.grit - 0.3) / 0.7;
            write_level_ = 1.0 - 0.3 * u;
            b.drive = dsp::max_of(1.6 + 2.4 * u, 0.001);
            treble_amount_ = 0.0;
        } else {
            write_level_ = 1.0;
            b.drive = 1.6;
            treble_amount_ = 0.8 * (0.3 - p.grit) / 0.3;
        }
        // The d1 knob sweeps the low cut from 500 Hz down to 20 Hz.
        const double cut_hz = 500.0 * std::pow(0.04, static_cast<double>(p.d[1]));
        hp_l_.set_cutoff(cut_hz);
        hp_r_.set_cutoff(cut_hz);
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            const double w = b.lfo.tick();
            flutter_phase_ += flutter_inc_;
            if (flutter_phase_ >= 1.0) flutter_phase_ -= 1.0;
            const double f = std::sin(dsp::two_pi * flutter_phase_);
            const double r = drift_.tick();
            // One dropout envelope scales both taps alike.
            const double k = dropout_gain();
            const double m = r * drift_depth_ + w * wow_depth_ + f * flutter_depth_;
            const double a = k * b.tap_a(m);
            const double c = k * b.tap_b(m);
            // The untoned tap is heard; the tone chain shapes only what is written back.
            out_l[i] = static_cast<float>(a);
            out_r[i] = static_cast<float>(c);
            write(b.line_a, b.dc_a, tone(a, lp_l_, bump_l_, hp_l_, treble_l_), in_l[i]);
            write(b.line_b, b.dc_b, tone(c, lp_r_, bump_r_, hp_r_, treble_r_), in_r[i]);
        }
    }

    // The dropout generator is not reseeded here, so its sequence continues after a reset.
    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        flutter_phase_ = 0.0;
        drift_.reset();
        for (dsp::OnePole* f : {&bump_l_, &bump_r_, &lp_l_, &lp_r_, &hp_l_, &hp_r_, &treble_l_, &treble_r_}) f->reset();
        dropout_env_ = 0.0;
        dropout_attack_ = false;
    }

private:
    double dropout_gain() noexcept {
        bool started = false;
        // A start happens when the chance exceeds the uniform draw. A start during a decay
        // restarts the attack from the current envelope.
        if (dropout_chance_ > 0.0) started = dropout_chance_ > dropout_rng_.uniform();
        if (started) dropout_attack_ = true;
        if (started || dropout_attack_) {
            dropout_env_ += (1.0 - dropout_env_) * dropout_rise_;
            // Once the envelope passes 0.98 it decays by dropout_fall_ each sample until the next
            // start.
            if (dropout_env_ > 0.98) dropout_attack_ = false;
        } else {
            dropout_env_ *= dropout_fall_;
        }
        // At speed 1 a full dropout leaves 1 - 0.7 = 0.3 of the level. Below 0.001 the envelope is
        // ignored.
        return dropout_env_ > 0.001 ? 1.0 - dropout_dip_ * dropout_env_ : 1.0;
    }

    double tone(double x, dsp::OnePole& lp, dsp::OnePole& bump, dsp::OnePole& hp, dsp::OnePole& treble) const noexcept {
        x = lp.lowpass(x);
        // With bump_amount_ at 0.25, lows pass at 0.875 + 0.25 = 1.125 and highs at 0.875, giving
        // a low bump.
        x = (1.0 - 0.5 * bump_amount_) * x + bump_amount_ * bump.lowpass(x);
        x = hp.highpass(x);
        if (treble_amount_ > 0.0) x = x + treble.highpass(x) * treble_amount_;
        return x;
    }

    // The input is driven and clipped with the repeats; what is written is scaled by write_level.
    void write(dsp::Ring& line, dsp::OnePole& dc, double x, double input) const noexcept {
        const Base& b = base_;
        double v = Base::clip((feedback_ * x + input) * b.drive) / b.drive * write_level_;
        // Subtracting the one-pole low-pass leaves its high-pass, which takes DC out before the
        // push.
        v -= dc.lowpass(v);
        line.push(v);
    }

    Base base_;
    double sr_;
    double flutter_phase_ = 0.0;
    double flutter_inc_ = 0.0;
    dsp::RandomLfo drift_;
    dsp::OnePole bump_l_, bump_r_, lp_l_, lp_r_, hp_l_, hp_r_, treble_l_, treble_r_;
    double feedback_ = 0.0;
    double wow_depth_ = 0.0;
    double flutter_depth_ = 0.0;
    double drift_depth_ = 0.0;
    double dropout_chance_ = 0.0;
    double dropout_env_ = 0.0;
    bool dropout_attack_ = false;
    double dropout_dip_ = 0.0;
    double treble_amount_ = 0.0;
    double write_level_ = 1.0;
    static constexpr double bump_amount_ = 0.25;
    double dropout_rise_;
    double dropout_fall_;
    dsp::Xorshift32 dropout_rng_;
};

}  // namespace

std::unique_ptr<core::DelayMachine> make_dtape(double sample_rate_hz) {
    return std::make_unique<DTape>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
