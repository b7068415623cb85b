#include "platform/memory/memory.h"

namespace platform::memory {

void advise_large_pages(void*, std::size_t) noexcept {}

}  // namespace platform::memory
