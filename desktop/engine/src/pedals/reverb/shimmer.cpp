/*
 * Shimmer feeds one or two pitch shifters from the dry input, the tank's last output, or both. The
 * shifted sum passes a one-pole high-pass and a driven soft clip, then joins the dry input into
 * the tank. fb_l and fb_r carry the tank output from one sample to the next, so routes 1 and 2
 * hear the previous sample's reverb. apply_knobs sets intervals, source, level and the tank, and
 * restarts voice B only when it comes back on.
 */
#include "pedals/reverb/shimmer.h"

#include <cmath>

namespace auralith::pedals::reverb {
namespace {

core::PitchShifter shifter_of(double window_seconds, double sr) {
    core::PitchShifter s(0.12, sr);
    // The window is held to between 64 samples and ring_len - 8; e.g. 0.06 s at 48 kHz is 2880
    // samples.
    s.window_target = dsp::clamp(window_seconds * sr, 64.0, static_cast<double>(s.ring_len) - 8.0);
    // Starting at the target means no glide at construction.
    s.window = s.window_target;
    return s;
}

void set_interval(core::PitchShifter& s, std::size_t index) noexcept {
    // Ratio 2^(steps/12): +12 gives 2 and -12 gives 0.5; with ratio 2 and a 2880-sample window,
    // step is -1/2880 per sample.
    s.ratio = std::exp2(shift_steps[index] / 12.0);
    s.step = (1.0 - s.ratio) / s.window;
}

}  // namespace

Shimmer::Shimmer(double sr)
    : base(sr), shift_a(shifter_of(0.06, sr)), shift_b(shifter_of(0.075, sr)), shift_hp_l(sr), shift_hp_r(sr) {
    shift_hp_l.set_cutoff(dsp::min_of(140.0, 0.45 * sr));
    // The right filter copies the left coefficient instead of computing it again.
    shift_hp_r.c = shift_hp_l.c;
}

void Shimmer::reset() noexcept {
    base.reset();
    shift_a.reset();
    shift_b.reset();
    shift_hp_l.reset();
    shift_hp_r.reset();
    fb_l = fb_r = 0.0;
}

void Shimmer::apply_knobs(const core::MachineParams& p) noexcept {
    set_up_tank(base, shimmer_recipe, p);
    // 27*param1 rounds to 0..27, which covers all 28 intervals.
    set_interval(shift_a, knob_index(27.0 * p.param1, 27));
    // Index 0 turns voice B off, so j - 1 reaches every entry 0..27.
    const std::size_t j = knob_index(28.0 * p.d[0], 28);
    const bool b_on = j != 0;
    if (b_on) {
        // A second voice coming back starts from silence instead of replaying its frozen ring.
        if (!voice_b) shift_b.reset();
        set_interval(shift_b, j - 1);
    }
    voice_b = b_on;
    const std::size_t r = knob_index(2.0 * p.d[1], 2);
    route = r;
    // Level scale per source: 0.9 for dry only, 3.2 for feedback only, 2.2 for both.
    amount = p.param2 * (r == 0 ? 0.9 : r == 1 ? 3.2 : 2.2);
    sine_pair(base, p.mod, 0.9, 0.1);
    base.set_tone(p.tone);
}

void Shimmer::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                     std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        const double xl = in_l[i];
        const double xr = in_r[i];
        double a = xl;
        double b = xr;
        if (route == 1) {
            a = fb_l;
            b = fb_r;
        } else if (route == 2) {
            a = fb_l + xl;
            b = fb_r + xr;
        }
        shift_a.tick(a, b);
        double sl = shift_a.out_l;
        double sr = shift_a.out_r;
        if (voice_b) {
            shift_b.tick(a, b);
            sl += shift_b.out_l;
            sr += shift_b.out_r;
        }
        // The signal is multiplied by clip_drive before the clip and divided by it after.
        const double tl = drive_clip(shift_hp_l.highpass(sl) * amount * clip_drive, clip_drive);
        const double tr = drive_clip(shift_hp_r.highpass(sr) * amount * clip_drive, clip_drive);
        const TankMod m = modulation_step(base);
        // The dry input always enters the tank, whatever the route.
        base.tank.tick(tl + xl, tr + xr, m.a, m.b, 0.0);
        fb_l = base.tank.out_l;
        fb_r = base.tank.out_r;
        store(base, fb_l, fb_r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
