/*
 * Builds the reverb machine for a type index at a given sample rate, returning a fresh heap
 * allocation each time. Indices at or past core::machine_count get a core::SilentReverb. Every
 * other index is cast to core::ReverbType and matched against a case that names each type once.
 */
#include "pedals/reverb/machines.h"

#include "pedals/core/tables.h"
#include "pedals/reverb/bloom.h"
#include "pedals/reverb/chorale.h"
#include "pedals/reverb/cloud.h"
#include "pedals/reverb/hall.h"
#include "pedals/reverb/magneto.h"
#include "pedals/reverb/nonlinear.h"
#include "pedals/reverb/plate.h"
#include "pedals/reverb/reflections.h"
#include "pedals/reverb/room.h"
#include "pedals/reverb/rswell.h"
#include "pedals/reverb/shimmer.h"
#include "pedals/reverb/spring.h"

namespace auralith::pedals::reverb {

std::unique_ptr<core::ReverbMachine> make_machine(std::size_t index, double sample_rate_hz) {
    // Every machine by name: a type without one is a warning (-Wswitch).
    if (index >= core::machine_count) { return std::make_unique<core::SilentReverb>(); }
    // The switch has no default, so a type added to the enum without a case here triggers the
    // compiler warning noted above instead of silently falling through.
    switch (static_cast<core::ReverbType>(index)) {
        case core::ReverbType::room: return std::make_unique<Room>(sample_rate_hz);
        case core::ReverbType::hall: return std::make_unique<Hall>(sample_rate_hz);
        case core::ReverbType::plate: return std::make_unique<Plate>(sample_rate_hz);
        case core::ReverbType::spring: return std::make_unique<Spring>(sample_rate_hz);
        case core::ReverbType::rswell: return std::make_unique<RSwell>(sample_rate_hz);
        case core::ReverbType::bloom: return std::make_unique<Bloom>(sample_rate_hz);
        case core::ReverbType::cloud: return std::make_unique<Cloud>(sample_rate_hz);
        case core::ReverbType::chorale: return std::make_unique<Chorale>(sample_rate_hz);
        case core::ReverbType::shimmer: return std::make_unique<Shimmer>(sample_rate_hz);
        case core::ReverbType::magneto: return std::make_unique<Magneto>(sample_rate_hz);
        case core::ReverbType::nonlinear: return std::make_unique<Nonlinear>(sample_rate_hz);
        case core::ReverbType::reflections: return std::make_unique<Reflections>(sample_rate_hz);
    }
    // This line is reached only by an in-range index whose enum value has no case above, because
    // every listed case returns.
    return std::make_unique<core::SilentReverb>();
}

}  // namespace auralith::pedals::reverb
