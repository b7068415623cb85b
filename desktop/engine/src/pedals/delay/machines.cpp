#include "pedals/delay/machines.h"

namespace auralith::pedals::delay {

std::unique_ptr<core::DelayMachine> make_machine(std::size_t index, double sample_rate_hz) {
    (void)sample_rate_hz;
    switch (index) {
        default:
            return std::make_unique<core::SilentDelay>();
    }
}

}  // namespace auralith::pedals::delay
