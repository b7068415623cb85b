#include "pedals/reverb/machines.h"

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
    switch (index) {
        case 0: return std::make_unique<Room>(sample_rate_hz);
        case 1: return std::make_unique<Hall>(sample_rate_hz);
        case 2: return std::make_unique<Plate>(sample_rate_hz);
        case 3: return std::make_unique<Spring>(sample_rate_hz);
        case 4: return std::make_unique<RSwell>(sample_rate_hz);
        case 5: return std::make_unique<Bloom>(sample_rate_hz);
        case 6: return std::make_unique<Cloud>(sample_rate_hz);
        case 7: return std::make_unique<Chorale>(sample_rate_hz);
        case 8: return std::make_unique<Shimmer>(sample_rate_hz);
        case 9: return std::make_unique<Magneto>(sample_rate_hz);
        case 10: return std::make_unique<Nonlinear>(sample_rate_hz);
        case 11: return std::make_unique<Reflections>(sample_rate_hz);
        default: return std::make_unique<core::SilentReverb>();
    }
}

}  // namespace auralith::pedals::reverb
