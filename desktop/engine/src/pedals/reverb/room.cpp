/*
 * Runs the tank as a small room, driven each sample by random_step, which also sweeps the
 * predelay. apply_knobs passes the decay, the density-derived limit and gains, and the predelay to
 * set_up_tank.
 */
#include "pedals/reverb/room.h"

namespace auralith::pedals::reverb {

void Room::apply_knobs(const core::MachineParams& p) noexcept {
    // d0 sets the density: the diffusion limit (0.415 to 0.7175) and the input gains' scale.
    const double density = p.d[0];
    set_up_tank(base, room_recipe, p,
                {decay_seconds(0, p.decay), 0.25 + 0.55 * (0.3 + 0.55 * density), 0.45 * density + 0.55, p.predelay});
    base.random_modulation(p.mod);
    base.set_tone(p.tone);
}

void Room::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                  std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) {
        const TankMod m = random_step(base);
        base.tank.tick(in_l[i], in_r[i], m.a, m.b, m.pre);
        store(base, base.tank.out_l, base.tank.out_r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
