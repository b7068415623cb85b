/*
 * The mono input passes through three four-stage diffusers in series, whose delays are swung by
 * two sine LFOs, and then feeds the tank. The tank is modulated by the same LFO values at a small
 * fixed depth. apply_knobs sets the diffuser gain from param1 and maps mod to an LFO depth or rate
 * that process reads.
 */
#include "pedals/reverb/cloud.h"

#include <cmath>

namespace auralith::pedals::reverb {

Cloud::Cloud(double sr)
    : base(sr),
      cloud_a(diffuser_of({0.0051, 0.0073, 0.0119, 0.0173}, sr, 0.5)),
      cloud_b(diffuser_of({0.0231, 0.0297, 0.0379, 0.0473}, sr, 0.5)),
      cloud_c(diffuser_of({0.0591, 0.0713, 0.0839, 0.0977}, sr, 0.5)) {}

void Cloud::reset() noexcept {
    base.reset();
    cloud_a.reset();
    cloud_b.reset();
    cloud_c.reset();
}

void Cloud::apply_knobs(const core::MachineParams& p) noexcept {
    set_up_tank(base, cloud_recipe, p);
    const double density = 0.72 * p.param1;
    cloud_a.set_gain(density);
    cloud_b.set_gain(density);
    cloud_c.set_gain(density);
    // The lower two thirds of mod deepen the movement at 0.35 Hz, the upper third speeds it up.
    const double m = std::isnan(p.mod) ? 0.0 : p.mod;
    // For example, mod 0.5 gives 0.35 Hz at 0.000675 s, or 32.4 samples at 48 kHz. Mod 1 gives
    // 2.55 Hz at the full 0.0009 s. A NaN mod counts as 0, giving a depth of 0.
    double rate = 0.35;
    double depth = 0.0009;
    if (m >= 0.667) {
        rate = (m - 0.667) / 0.333 * 2.2 + 0.35;
    } else {
        depth = m / 0.667 * 0.0009;
    }
    cloud_depth = depth * base.sample_rate;
    base.lfo_a.set_rate(rate);
    base.lfo_b.set_rate(1.31 * rate);
    // The tank's sine depth is fixed at 2.88 samples at 48 kHz, and its random modulation is off.
    base.sine_depth = 0.00006 * base.sample_rate;
    base.random_depth = 0.0;
    base.set_tone(p.tone);
}

void Cloud::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                   std::size_t frames) noexcept {
    const double depth = cloud_depth;
    const double sd = base.sine_depth;
    for (std::size_t i = 0; i < frames; ++i) {
        const double sa = base.lfo_a.tick();
        const double sb = base.lfo_b.tick();
        double x = (static_cast<double>(in_l[i]) + in_r[i]) * 0.5;
        x = cloud_a.tick(x, depth * sa);
        x = cloud_b.tick(x, depth * sb);
        // The last diffuser takes lfo_a inverted, so it moves opposite to the first.
        x = cloud_c.tick(x, -depth * sa);
        base.tank.tick(x, x, sa * sd, sb * sd, 0.0);
        store(base, base.tank.out_l, base.tank.out_r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
