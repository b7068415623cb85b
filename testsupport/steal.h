#pragma once
// The share of the machine's processor time a hypervisor took away (steal) since a start, to
// log beside a timing figure. Header only: its users link platform_thread and platform_clock.

#include <cstdint>

#include "platform/clock/clock.h"
#include "platform/thread/machine.h"

namespace testsupport {

class StealMeter {
public:
    // Percent of all processors' time since construction; 0 where the machine reports none.
    [[nodiscard]] double percent() const {
        const long long now = platform::thread::steal_ns();
        const double all = static_cast<double>(platform::clock::monotonic_ns() - from_) * platform::thread::processor_count();
        return steal_ >= 0 && now >= steal_ && all > 0 ? 100.0 * static_cast<double>(now - steal_) / all : 0.0;
    }

private:
    long long steal_ = platform::thread::steal_ns();
    std::uint64_t from_ = platform::clock::monotonic_ns();
};

}  // namespace testsupport
