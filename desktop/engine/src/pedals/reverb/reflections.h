#pragma once
// Reverb machine 11, Reflections: early reflections of a box-shaped room by image sources. Of the
// 244 images up to three bounces along the floor plan and two in height, the 96 strongest
// become the taps of a ring after the predelay, panned by their direction. decay sets the room
// size and its decay, param1 and param2 place the source, d0 the proportions; the taps are
// computed again only when these change. mod sweeps the predelay, d1 sets a low cut.

#include <array>
#include <cstdint>

#include "dsp/dsp.h"
#include "pedals/core/machine.h"
#include "pedals/reverb/rbase.h"
#include "pedals/reverb/setup.h"

namespace auralith::pedals::reverb {

class Reflections final : public core::ReverbMachine {
public:
    static constexpr std::size_t source_room = 245;  // 7 x 7 x 5 positions
    static constexpr std::size_t source_count = 244;  // without the direct sound
    static constexpr std::size_t max_taps = 96;

    explicit Reflections(double sample_rate_hz);
    void apply_knobs(const core::MachineParams& p) noexcept override;
    void process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                std::size_t frames) noexcept override;
    void reset() noexcept override;

    // The image sources, their order by gain and the taps for room shape q (0..2).
    void compute_taps(double decay, double param1, double param2, std::uint64_t q) noexcept;

    RBase base;
    dsp::Ring pre_line;
    dsp::Ring early;
    std::array<float, max_taps> refl_delay_l{};
    std::array<float, max_taps> refl_delay_r{};
    std::array<float, max_taps> refl_gain_l{};
    std::array<float, max_taps> refl_gain_r{};
    dsp::OnePole cut_l;
    dsp::OnePole cut_r;
    std::size_t refl_count = 0;
    // The room knobs the taps were computed for, each rounded: 400*decay, 400*param1,
    // 400*param2 and the shape.
    std::array<std::int64_t, 4> room_key{};
    bool keyed = false;
    double sweep_depth = 0.0;  // samples
    std::array<float, source_room> src_delay{};
    std::array<float, source_room> src_gain{};
    std::array<float, source_room> src_angle{};
    std::array<std::uint32_t, source_room> src_order{};
    bool cut_on = false;
};

}  // namespace auralith::pedals::reverb
