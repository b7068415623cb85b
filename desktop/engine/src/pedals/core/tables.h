#pragma once
// The per-machine constants that the pedal host and the machines share: default d-knobs, delay
// ranges, reverb decay ranges and the division table of tempo-synced times.

#include <array>
#include <cstddef>
#include <cstdint>

namespace auralith::pedals::core {

inline constexpr std::size_t machine_count = 12;

// The machines of each pedal by their type index.
enum class DelayType : std::int64_t {
    dtape = 0,
    dbucket = 1,
    digital = 2,
    dual = 3,
    pattern = 4,
    reverse = 5,
    ice = 6,
    duck = 7,
    swell = 8,
    trem = 9,
    filter = 10,
    lofi = 11,
};
enum class ReverbType : std::int64_t {
    room = 0,
    hall = 1,
    plate = 2,
    spring = 3,
    rswell = 4,
    bloom = 5,
    cloud = 6,
    chorale = 7,
    shimmer = 8,
    magneto = 9,
    nonlinear = 10,
    reflections = 11,
};
[[nodiscard]] constexpr std::int64_t type_index(DelayType type) noexcept { return static_cast<std::int64_t>(type); }
[[nodiscard]] constexpr std::int64_t type_index(ReverbType type) noexcept { return static_cast<std::int64_t>(type); }

// Default d0..d7 of each delay machine (type index 0..11), taken for a d-knob below 0.
inline constexpr std::array<std::array<double, 8>, machine_count> delay_defaults{{
    {0, 0.5, 0, 0, 0, 0, 0, 0},                                                 // DTape
    {1, 0, 0, 0, 0, 0, 0, 0},                                                   // DBucket
    {0, 0, 0, 0, 0, 0, 0, 0},                                                   // Digital
    {0.34615384615384615, 0, 0, 0, 1, 0, 0, 0},                                 // Dual
    {0, 0, 0, 0, 0, 0, 0, 0},                                                   // Pattern
    {0, 0, 0, 0, 0, 0, 0, 0},                                                   // Reverse
    {0.9310344827586207, 0.5, 0.5, 0, 0, 0, 0, 0},                              // Ice
    {0.5, 0.3, 0, 0, 0, 0, 0, 0},                                               // Duck
    {0, 0, 0, 0, 0, 0, 0, 0},                                                   // Swell
    {0.5, 0.6666666666666666, 0.7, 0, 0, 0, 0, 0},                              // Trem
    {0.4, 0.48484848484848486, 0.5, 0.45454545454545453, 1, 0, 0, 0},           // Filter
    {0.6, 0.4, 1, 0, 0, 0, 0, 0},                                               // LoFi
}};

// Default d0..d7 of each reverb machine.
inline constexpr std::array<std::array<double, 8>, machine_count> reverb_defaults{{
    {0.5, 0, 0, 0, 0, 0, 0, 0},        // Room
    {0.5, 0, 0, 0, 0, 0, 0, 0},        // Hall
    {0, 0, 0, 0, 0, 0, 0, 0},          // Plate
    {0.5, 0, 0, 0, 0, 0, 0, 0},        // Spring
    {0.5, 0, 0, 0, 0, 0, 0, 0},        // RSwell
    {0.5, 0, 0, 0, 0, 0, 0, 0},        // Bloom
    {0, 0, 0, 0, 0, 0, 0, 0},          // Cloud
    {0, 0, 0, 0, 0, 0, 0, 0},          // Chorale
    {0, 0.5, 0.5, 0, 0, 0, 0, 0},      // Shimmer
    {0, 0.5, 0, 0, 0, 0, 0, 0},        // Magneto
    {0.5, 0.5, 0.5, 0.5, 0, 0, 0, 0},  // Nonlinear
    {0, 0.5, 0, 0, 0, 0, 0, 0},        // Reflections
}};

struct Range {
    double lo;
    double hi;
};

// Decay time range of each reverb machine, seconds: the machine's law is lo * (hi/lo)^decay.
inline constexpr std::array<Range, machine_count> decay_ranges{{
    {0.2, 20}, {0.5, 20}, {0.5, 20}, {0.8, 10}, {0.5, 20}, {0.5, 20},
    {1, 50},   {0.5, 20}, {0.5, 20}, {0.2, 1.5}, {0.05, 2}, {0.133, 0.4},
}};

// Beats per row of the division table of tempo-synced times (rows 0..7).
inline constexpr std::array<double, 8> divisions{0.25, 1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75, 1.0, 1.5, 2.0};

// Delay time range in ms of delay machine `type` (any index; no machine gets 60..2500), given its
// stored d0.
[[nodiscard]] constexpr Range delay_range_ms(std::int64_t type, float d0) noexcept {
    if (type == type_index(DelayType::dtape)) {
        return d0 >= 0.5f ? Range{30, 1250} : Range{60, 2500};  // by its transport speed
    }
    if (type == type_index(DelayType::dbucket)) return d0 >= 0.5f ? Range{80, 800} : Range{40, 400};
    if (type == type_index(DelayType::lofi)) return Range{2, 2500};
    return Range{60, 2500};
}

}  // namespace auralith::pedals::core
