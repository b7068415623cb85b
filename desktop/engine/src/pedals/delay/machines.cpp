/*
 * Turns a machine type index and sample rate into a delay machine by calling the matching
 * machine's factory. Any index at or past core::machine_count, and any enum value the switch does
 * not name, yields a core::SilentDelay instead.
 */
#include "pedals/delay/machines.h"

#include "pedals/core/tables.h"

namespace auralith::pedals::delay {

std::unique_ptr<core::DelayMachine> make_machine(std::size_t index, double sample_rate_hz) {
    // Every machine by name: a type without one is a warning (-Wswitch).
    if (index >= core::machine_count) { return std::make_unique<core::SilentDelay>(); }
    switch (static_cast<core::DelayType>(index)) {
        case core::DelayType::dtape: return make_dtape(sample_rate_hz);
        case core::DelayType::dbucket: return make_dbucket(sample_rate_hz);
        case core::DelayType::digital: return make_digital(sample_rate_hz);
        case core::DelayType::dual: return make_dual(sample_rate_hz);
        case core::DelayType::pattern: return make_pattern(sample_rate_hz);
        case core::DelayType::reverse: return make_reverse(sample_rate_hz);
        case core::DelayType::ice: return make_ice(sample_rate_hz);
        case core::DelayType::duck: return make_duck(sample_rate_hz);
        case core::DelayType::swell: return make_swell(sample_rate_hz);
        case core::DelayType::trem: return make_trem(sample_rate_hz);
        case core::DelayType::filter: return make_filter(sample_rate_hz);
        case core::DelayType::lofi: return make_lofi(sample_rate_hz);
    }
    // Reached only when the cast value matches no case above.
    return std::make_unique<core::SilentDelay>();
}

}  // namespace auralith::pedals::delay
