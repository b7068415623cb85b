/*
 * Feeds the stereo input straight into the tank once per sample, sweeping both modulated loop
 * allpasses with the sine pair. apply_knobs sets the tank from plate_recipe, sets the sine pair at
 * 0.6 of mod, and sets the tone.
 */
#include "pedals/reverb/plate.h"

namespace auralith::pedals::reverb {

void Plate::apply_knobs(const core::MachineParams& p) noexcept {
    set_up_tank(base, plate_recipe, p);
    sine_pair(base, 0.6 * p.mod, 0.96, 0.04);
    base.set_tone(p.tone);
}

void Plate::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                   std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        const TankMod m = modulation_step(base);
        base.tank.tick(in_l[i], in_r[i], m.a, m.b, 0.0);
        store(base, base.tank.out_l, base.tank.out_r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
