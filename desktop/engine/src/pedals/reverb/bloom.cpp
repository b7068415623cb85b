/*
 * Each sample, the stereo input is averaged to mono and run through bloom_step's recirculating
 * allpass chain, and the chain output drives both tank inputs. The tank outputs can then pass
 * through a per-channel PedalSvf low-pass. apply_knobs sets the gains, depths and tuning that
 * process and bloom_step read, so it must run before process, which ignores its params argument.
 */
#include "pedals/reverb/bloom.h"

#include <array>
#include <cmath>

namespace auralith::pedals::reverb {

Bloom::Bloom(double sr) : base(sr), bloom(diffuser_of({0.0311, 0.0437, 0.0593, 0.0779, 0.0971, 0.1193, 0.1437, 0.1711}, sr, 0.62)), bright(sr), body(sr), svf_l(sr), svf_r(sr) {
    bright.set_cutoff(7000.0);
    body.set_cutoff(60.0);
    svf_l.tune(1000.0, 1.4144271570014144);
    svf_r.tune(1000.0, 1.4144271570014144);
}

void Bloom::reset() noexcept {
    base.reset();
    bloom.reset();
    bright.reset();
    body.reset();
    fb_sample = 0.0;
    svf_l.reset();
    svf_r.reset();
}

void Bloom::apply_knobs(const core::MachineParams& p) noexcept {
    set_up_tank(base, bloom_recipe, p);
    fb_gain = 0.92 * p.param2;
    // param1 at 1 gives a shrink of 0, and param1 at 0 gives 0.7, so each stage's modulated delay
    // is offset by 70% of its own length.
    shrink = 0.7 * (1.0 - p.param1);
    const double m = p.mod;
    base.random_1.set_rate(dsp::max_of(0.001, 0.6 * m + 0.3));
    // The depth is in samples: mod 1 at 48 kHz gives 28.8. With mod 0 the depth is 0, and
    // bloom_step then never ticks random_1.
    bloom_depth = 0.0006 * m * base.sample_rate;
    base.sine_depth = (0.9 * m + 0.1) * 0.0004 * base.sample_rate;
    base.lfo_a.set_rate(0.9 * m + 0.13);
    base.lfo_b.set_rate(1.3 * m + 0.19);
    svf_on = p.tone < 0.98;
    if (svf_on) {
        // A tone of 0 or below gives 600 Hz, and a tone of 0.5 gives about 3633 Hz. At 0.98 and
        // above, or at NaN, the filter is skipped and keeps its last tuning.
        const double hz = 600.0 * std::pow(110.0 / 3.0, dsp::max_of(p.tone, 0.0));
        svf_l.tune(hz, 0.7142857142857143);
        svf_r.tune(hz, 0.7142857142857143);
    }
}

double Bloom::bloom_step(double x) noexcept {
    double h = 0.0;
    if (bloom_depth > 0.0) h = base.random_1.tick() * bloom_depth;
    double b = fb_sample * fb_gain + x;
    for (std::size_t j = 0; j < bloom.stages.size(); ++j) {
        core::AllPass& s = bloom.stages[j];
        b = s.tick_mod(b, shrink * static_cast<double>(s.delay) + bloom.weights[j] * h);
    }
    const double a = bright.lowpass(b);
    const double c = body.lowpass(a);
    // The difference of the two one-pole outputs is clipped and stored, so it is added to the next
    // sample's input, one sample late.
    fb_sample = drive_clip((a - c) * drive, drive);
    return b;
}

void Bloom::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                   std::size_t frames) noexcept {
    const bool svf = svf_on;
    for (std::size_t i = 0; i < frames; ++i) {
        const double b = bloom_step((static_cast<double>(in_l[i]) + in_r[i]) * 0.5);
        const TankMod m = modulation_step(base);
        base.tank.tick(b, b, m.a, m.b, 0.0);
        double l = base.tank.out_l;
        double r = base.tank.out_r;
        if (svf) {
            svf_l.tick(l);
            svf_r.tick(r);
            l = svf_l.lp;
            r = svf_r.lp;
        }
        out_l[i] = static_cast<float>(l);
        out_r[i] = static_cast<float>(r);
    }
}

}  // namespace auralith::pedals::reverb
