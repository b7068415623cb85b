#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {

std::unique_ptr<core::DelayMachine> make_machine(std::size_t index, double sample_rate_hz) {
    switch (index) {
        case 0:
            return make_dtape(sample_rate_hz);
        case 1:
            return make_dbucket(sample_rate_hz);
        case 2:
            return make_digital(sample_rate_hz);
        case 3:
            return make_dual(sample_rate_hz);
        case 4:
            return make_pattern(sample_rate_hz);
        case 5:
            return make_reverse(sample_rate_hz);
        case 6:
            return make_ice(sample_rate_hz);
        case 7:
            return make_duck(sample_rate_hz);
        case 8:
            return make_swell(sample_rate_hz);
        case 9:
            return make_trem(sample_rate_hz);
        case 10:
            return make_filter(sample_rate_hz);
        case 11:
            return make_lofi(sample_rate_hz);
        default:
            return std::make_unique<core::SilentDelay>();
    }
}

}  // namespace auralith::pedals::delay
