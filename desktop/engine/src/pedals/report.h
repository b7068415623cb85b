#pragma once
// Events of a pedal unit, queued by Pedal::process during a block and carried to the host inside
// the mixer's pedal report. Fixed size and trivially copyable: they travel through the report
// ring from the rendering thread.

#include <type_traits>
#include <variant>

namespace auralith::pedals {

struct PedalReport {
    // The tempo clock armed a beat-synced change: when it lands and the clock it was taken from.
    struct Armed {
        double at = 0.0;      // engine seconds
        double now = 0.0;     // engine seconds
        double bps = 0.0;     // beats per second
        double phase = 0.0;   // beats
        double anchor = 0.0;  // engine seconds
    };
    // An armed change took effect.
    struct Engaged {
        double at = 0.0;  // engine seconds
    };
    // The guard stepped in.
    struct Guard {};

    // Variants in this order; the mixer's report tags follow it.
    std::variant<Armed, Engaged, Guard> event;
};

static_assert(std::is_trivially_copyable_v<PedalReport>);

}  // namespace auralith::pedals
