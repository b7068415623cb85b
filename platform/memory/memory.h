#pragma once
// Hints about how the system should back large buffers. Hints only: nothing changes what the
// buffer holds, and a system without them ignores them.

#include <cstddef>

namespace platform::memory {

// Asks for large pages behind [data, data + bytes): a buffer of hundreds of megabytes that is
// filled once (a decoded record) then takes a few hundred page faults instead of tens of
// thousands, and reading it at random costs fewer address-translation misses.
void advise_large_pages(void* data, std::size_t bytes) noexcept;

}  // namespace platform::memory
