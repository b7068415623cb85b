#pragma once
// The routing of the mix graph: the input bus of each deck, the output layout, the device pairs
// of the mains and the phones, and the routing flags. One record from end to end: the command
// reader fills it from a "route" line, the control loop cleans it into the route command, and
// the engine copies it into the mixer between blocks.

#include <array>
#include <cstdint>

#include "dsp/dsp.h"

namespace auralith::graph {

// The defaults are what a "route" line means when it leaves a member out.
struct Route {
    // Input bus (0..5) of each deck; the mixer takes a value of 6 or more as bus 0.
    std::array<std::uint64_t, dsp::deck_count> deck_channel{};
    // Output layout: below 4 the two-channel layout (mains through the converter limiter, the
    // phones inside the monitor mix), 4 or more the four-channel one (mains and phones on their
    // own device pairs). A route command changes the mixer's layout only to 2 or 4.
    std::uint64_t out_channels = 0;
    // Device channel pairs: pair k is channels 2k and 2k+1.
    std::uint64_t phones_pair = 1;
    std::uint64_t mains_pair = 0;
    bool voices_main = false;  // four-channel layout: voices go to the mains (own limiter)
    bool voices_both = false;  // ... and to the phones as well
    bool pedals = false;       // pedal mode: the pedals run on the send buses, returns re-enter
    bool a9 = false;           // chained mode (without `pedals`): delay pedal into reverb pedal
    bool m1 = false;           // pedal mode: the delay pedal returns on bus 4 instead of bus 0

    bool operator==(const Route&) const = default;
};

// A new mixer's routing: deck i on bus i, the two-channel layout, mains on pair 0 and phones on
// pair 1.
inline constexpr Route initial_route{{0, 1, 2, 3}, 2, 1, 0};

}  // namespace auralith::graph
