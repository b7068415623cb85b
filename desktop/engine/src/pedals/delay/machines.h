#pragma once
// The twelve delay machines of the delay pedal, by type index: 0 DTape, 1 DBucket, 2 Digital,
// 3 Dual, 4 Pattern, 5 Reverse, 6 Ice, 7 Duck, 8 Swell, 9 Trem, 10 Filter, 11 LoFi.

#include <cstddef>
#include <memory>

#include "pedals/core/machine.h"

namespace auralith::pedals::delay {

// Builds machine `index` (0..11) for `sample_rate_hz`; a type that is not built yet is a silent
// stand-in. Control thread (allocates).
[[nodiscard]] std::unique_ptr<core::DelayMachine> make_machine(std::size_t index, double sample_rate_hz);

}  // namespace auralith::pedals::delay
