#pragma once
// The twelve reverb machines of the reverb pedal, by type index: 0 Room, 1 Hall, 2 Plate,
// 3 Spring, 4 RSwell, 5 Bloom, 6 Cloud, 7 Chorale, 8 Shimmer, 9 Magneto, 10 Nonlinear,
// 11 Reflections.

#include <cstddef>
#include <memory>

#include "pedals/core/machine.h"

namespace auralith::pedals::reverb {

// Builds machine `index` (0..11) for `sample_rate_hz`; any other index gets a silent stand-in.
// Control thread (allocates).
[[nodiscard]] std::unique_ptr<core::ReverbMachine> make_machine(std::size_t index, double sample_rate_hz);

}  // namespace auralith::pedals::reverb
