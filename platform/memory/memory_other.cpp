#include "platform/memory/memory.h"

namespace auralith::platform {

void advise_large_pages(void*, std::size_t) noexcept {}

}  // namespace auralith::platform
