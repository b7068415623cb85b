#include "pedals/reverb/machines.h"

namespace auralith::pedals::reverb {

std::unique_ptr<core::ReverbMachine> make_machine(std::size_t index, double sample_rate_hz) {
    (void)sample_rate_hz;
    switch (index) {
        default:
            return std::make_unique<core::SilentReverb>();
    }
}

}  // namespace auralith::pedals::reverb
