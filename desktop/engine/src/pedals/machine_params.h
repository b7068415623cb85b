#pragma once
// From a pedal's knob record to the MachineParams its machines read.

#include <cstdint>

#include "params/params.h"
#include "pedals/core/machine.h"

namespace auralith::pedals {

// The record for machine `type` of the delay family (is_delay) or the reverb family:
//  - d-knobs below 0 take the machine's default (0 for a type outside 0..11), above 1 become 1,
//    NaN becomes 0;
//  - delay: `time` in samples from the free time (0..1 over the machine's range), the tapped time
//    (src 1, tapMs above 1) or the tempo-synced time (src 2, row `div` of the division table,
//    1/2 beat outside it), held to the range;
//  - reverb: `predelay` in samples from the knob (0..1 for 0..1500 ms; NaN gives 0) or, synced,
//    from the beat (at most 1500 ms); Magneto and Nonlinear turn a synced time into the
//    `decay` knob position instead (1/4 beat outside the table).
// The beat is 1000/bps ms, or 500 ms for a bps at or below 0.01. The other knobs pass unchanged.
[[nodiscard]] core::MachineParams machine_params(const params::PedalKnobs& knobs, bool is_delay,
                                                 std::int64_t type, double bps,
                                                 double sample_rate_hz) noexcept;

}  // namespace auralith::pedals
