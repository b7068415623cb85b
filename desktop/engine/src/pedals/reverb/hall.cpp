/*
 * Runs the Hall machine. apply_knobs sets up the shared tank from hall_recipe and turns the d0
 * knob into a signed gain for a pair of 1200 Hz band filters. process steps the tank once per
 * frame and adds the scaled band of its wet output only while that gain is non-zero.
 */
#include "pedals/reverb/hall.h"

#include <cmath>

namespace auralith::pedals::reverb {

Hall::Hall(double sr) : base(sr), mid_l(sr), mid_r(sr) {
    mid_l.tune(1200.0, 1.0 / 0.6);
    mid_r.tune(1200.0, 1.0 / 0.6);
}

void Hall::reset() noexcept {
    base.reset();
    mid_l.reset();
    mid_r.reset();
}

void Hall::apply_knobs(const core::MachineParams& p) noexcept {
    set_up_tank(base, hall_recipe, p);
    base.random_modulation(p.mod);
    base.set_tone(p.tone);
    const double u = static_cast<double>(p.d[0]) - 0.5;
    // A dead zone around the centre switches the band off. For example, d0 0.51 gives u 0.01, so
    // the gain is 0. d0 1 gives u 0.5 and a gain of 0.8, which adds to the flat level for 1.8 at
    // the centre.
    const double gain = std::fabs(u) < 0.02 ? 0.0 : 1.6 * u;
    // The filters stood still while the band was off: start them from silence.
    if (mid_gain == 0.0 && gain != 0.0) {
        mid_l.reset();
        mid_r.reset();
    }
    mid_gain = gain;
}

void Hall::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                  std::size_t frames) noexcept {
    // The gain is read once per block, so a knob change takes effect only at the next apply_knobs.
    const double g = mid_gain;
    for (std::size_t i = 0; i < frames; ++i) {
        const TankMod m = random_step(base);
        base.tank.tick(in_l[i], in_r[i], m.a, m.b, m.pre);
        double l = base.tank.out_l;
        double r = base.tank.out_r;
        if (g != 0.0) {
            mid_l.tick(l);
            mid_r.tick(r);
            l += g * mid_l.k * mid_l.bp;
            r += g * mid_r.k * mid_r.bp;
        }
        store(base, l, r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
