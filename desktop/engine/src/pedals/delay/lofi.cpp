// LoFi: the repeats are degraded inside the loop, so each echo is rougher than the one before:
// sample-and-hold at a lower rate (d0), quantised to a bit depth (d1), mixed with the clean tap
// (d2), aged with crackle and hiss (d3), shaped by one of nine filter rows (d4).

#include <array>
#include <cmath>

#include "dsp/dsp.h"
#include "pedals/delay/base.h"
#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {
namespace {

// Sample-and-hold rates in Hz picked by d0, 750 Hz at d0 0.
constexpr std::array<double, 21> rates{750,   1000,  1500,  2000,  3000,  4000,  5000,  6000,  7000,  8000, 9000,
                                       10000, 11000, 12000, 14000, 16000, 19000, 24000, 32000, 48000, 96000};
// Bit depths picked by d1; 24 and up turn quantising off.
constexpr std::array<double, 21> bits{4,  4.5, 5,  5.5, 6,  6.5, 7,  7.5, 8,  9, 10,
                                      11, 12,  13, 14,  15, 16,  18, 20,  24, 32};

// One filter stage of a shape row: its mode, cutoff in Hz and Q.
struct Stage {
    unsigned mode;  // 0 pass, 1 low-pass, 2 band-pass, 3 high-pass
    double hz;
    double q;
};
// Two stages run in series, then an optional soft clip.
struct ShapeRow {
    Stage first;
    Stage second;
    bool clip;
};
// Row 0 is the only row whose first stage passes, and process skips shaping for it entirely.
constexpr std::array<ShapeRow, 9> shapes{{
    {{0, 0, 0}, {0, 0, 0}, false},
    {{1, 3500, 0.9}, {3, 150, 0.7}, false},
    {{2, 1200, 1.2}, {0, 0, 0}, false},
    {{2, 2000, 0.8}, {3, 300, 0.7}, false},
    {{2, 1800, 2.0}, {0, 0, 0}, false},
    {{2, 2500, 3.0}, {0, 0, 0}, false},
    {{2, 1000, 1.5}, {0, 0, 0}, false},
    {{3, 400, 0.7}, {1, 3400, 0.9}, false},
    {{2, 1500, 2.5}, {0, 0, 0}, true},
}};

// A pass mode returns x without ticking the filter, leaving its state untouched; band-pass output
// is scaled by the filter's k.
double stage(unsigned mode, dsp::PedalSvf& f, double x) noexcept {
    if (mode < 1 || mode > 3) return x;
    f.tick(x);
    if (mode == 1) return f.lp;
    if (mode == 2) return f.k * f.bp;
    return f.hp;
}

class LoFi final : public core::DelayMachine {
public:
    explicit LoFi(double sr)
        : base_(sr, 3.0, TimeState::crossfading(0.04, sr, 0.4 * sr)),
          shape1_l_(sr),
          shape1_r_(sr),
          shape2_l_(sr),
          shape2_r_(sr),
          noise_sr_(sr),
          noise_rng_(24301u),
          level_(Envelope::of(0.005, 0.2, sr)) {
        hold_l_.sr = hold_r_.sr = sr;
        // Defaults give each filter defined coefficients; apply_knobs retunes only stages that are
        // not pass.
        for (dsp::PedalSvf* f : {&shape1_l_, &shape1_r_, &shape2_l_, &shape2_r_}) f->tune(1000.0, 1.0 / 0.707);
    }

    void apply_knobs(const core::MachineParams& p) noexcept override {
        Base& b = base_;
        b.apply_loop_knobs(p, 0.0025);
        const double f = rates[knob_index(p.d[0], rates.size() - 1)];
        hold_l_.set_rate(f);
        hold_r_.set_rate(f);
        const double depth_bits = bits[knob_index(p.d[1], bits.size() - 1)];
        // Levels are steps per unit: 4 bits gives 8 steps, 4.5 bits about 11.31, and 24 bits or
        // more gives 0, which quantise() leaves alone.
        levels_ = depth_bits >= 24.0 ? 0.0 : std::exp2(depth_bits - 1.0);
        crush_mix_ = p.d[2];
        const double d3 = p.d[3];
        // d3 splits in two: the first half raises age_a_ from 0 to 1, the second raises age_b_
        // with age_a_ held at 1.
        age_a_ = d3 < 0.5 ? 2.0 * d3 : 1.0;
        age_b_ = d3 > 0.5 ? 2.0 * d3 - 1.0 : 0.0;
        // Crackles per sample: d3 0.75 gives age_a_ 1 and age_b_ 0.5, so 43 per second on average,
        // with hiss 0.00225.
        crackle_chance_ = (3.0 + 25.0 * age_a_ + 30.0 * age_b_) / noise_sr_;
        hiss_level_ = 0.0015 * (age_a_ + age_b_);
        // The row points into the constant table, so the pointer stays valid for the machine's
        // life.
        row_ = &shapes[knob_index(p.d[4], shapes.size() - 1)];
        if (row_->first.mode != 0) {
            shape1_l_.tune(row_->first.hz, 1.0 / dsp::max_of(0.1, row_->first.q));
            shape1_r_.tune(row_->first.hz, 1.0 / dsp::max_of(0.1, row_->first.q));
        }
        if (row_->second.mode != 0) {
            shape2_l_.tune(row_->second.hz, 1.0 / dsp::max_of(0.1, row_->second.q));
            shape2_r_.tune(row_->second.hz, 1.0 / dsp::max_of(0.1, row_->second.q));
        }
    }

    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        Base& b = base_;
        for (std::size_t i = 0; i < frames; ++i) {
            b.advance_time();
            const double m = b.lfo_offset();
            const double a = b.tap_a(m);
            const double c = b.tap_b(m);
            // Hold first, then quantise, so each held value is rounded once.
            const double hl = quantise(hold_l_.tick(a));
            const double hr = quantise(hold_r_.tick(c));
            double yl = (1.0 - crush_mix_) * a + crush_mix_ * hl;
            double yr = (1.0 - crush_mix_) * c + crush_mix_ * hr;
            if (age_a_ > 0.0 || age_b_ > 0.0) {
                // The same noise goes to both channels.
                const double n = age(yl, yr);
                yl += n;
                yr += n;
            }
            if (row_->first.mode != 0) {
                yl = shape_of(*row_, shape1_l_, shape2_l_, yl);
                yr = shape_of(*row_, shape1_r_, shape2_r_, yr);
            }
            // The degraded echo is both heard and fed back, so each repeat is crushed and shaped
            // again.
            out_l[i] = static_cast<float>(yl);
            out_r[i] = static_cast<float>(yr);
            b.write_a(b.repeats_a(yl), b.feedback, in_l[i]);
            b.write_b(b.repeats_b(yr), b.feedback, in_r[i]);
        }
    }

    void reset(const core::MachineParams& p) noexcept override {
        base_.reset(p.time);
        hold_l_.reset();
        hold_r_.reset();
        crackle_ = 0.0;
        level_.value = 0.0;
        for (dsp::PedalSvf* f : {&shape1_l_, &shape1_r_, &shape2_l_, &shape2_r_}) f->reset();
    }

private:
    // h*levels rounded half up, over levels (computed in double); levels 0 leaves h.
    [[nodiscard]] double quantise(double h) const noexcept {
        // Worked case at 4 bits: 0.07 times 8 is 0.56, which rounds to 1, giving 0.125; -0.0625
        // gives -0.5, which rounds up to 0.
        return levels_ == 0.0 ? h : dsp::round_half_up(h * levels_) / levels_;
    }

    static double shape_of(const ShapeRow& row, dsp::PedalSvf& first, dsp::PedalSvf& second, double x) noexcept {
        double y = stage(row.second.mode, second, stage(row.first.mode, first, x));
        // The soft clip maps y to 3y/(2|y|+1): it is about 3y near zero, exactly 1 at y 1, and
        // tends to 1.5 in magnitude.
        if (row.clip) y = 3.0 * y / (2.0 * std::fabs(y) + 1.0);
        return y;
    }

    // Crackle and hiss, scaled by the level of the crushed signal; the same on both channels.
    double age(double yl, double yr) noexcept {
        // The level follows the sum of both channels; lambda reaches 1 at 0.05 and falls linearly
        // below it.
        const double env = level_.tick(std::fabs(yl + yr));
        const double lambda = env > 0.05 ? 1.0 : env / 0.05;
        double imp = crackle_;
        // Each sample a new crackle starts with crackle_chance_ probability; otherwise the last
        // one decays by 0.93.
        if (crackle_chance_ > noise_rng_.uniform()) imp = 0.8 * noise_rng_.bipolar();
        crackle_ = 0.93 * imp;
        const double hiss = hiss_level_ * noise_rng_.bipolar();
        // The age_a_ part follows the signal level through lambda; the age_b_ part is added at
        // full weight whatever the level.
        return (imp + hiss) * (0.5 * age_a_ * lambda + 0.5 * age_b_);
    }

    Base base_;
    SampleHold hold_l_, hold_r_;
    dsp::PedalSvf shape1_l_, shape1_r_, shape2_l_, shape2_r_;
    double crackle_ = 0.0;
    double crackle_chance_ = 0.0;
    double hiss_level_ = 0.0;
    double noise_sr_;
    dsp::Xorshift32 noise_rng_;
    Envelope level_;
    double levels_ = 128.0;
    double crush_mix_ = 1.0;
    // Starts on the pass row until apply_knobs picks one.
    const ShapeRow* row_ = &shapes[0];
    double age_a_ = 0.0;
    double age_b_ = 0.0;
};

}  // namespace

// Allocates, so it belongs off the audio path.
std::unique_ptr<core::DelayMachine> make_lofi(double sample_rate_hz) {
    return std::make_unique<LoFi>(sample_rate_hz);
}

}  // namespace auralith::pedals::delay
