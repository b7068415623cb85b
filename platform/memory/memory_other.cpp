#include "platform/memory/memory.h"

#include <cstdlib>

namespace platform::memory {

void advise_large_pages(void*, std::size_t) noexcept {}

std::size_t page_bytes() noexcept { return 4096; }

bool move_pages(void*, void*, std::size_t) noexcept { return false; }

// Without lazy pages: zeroed heap memory, written once here.
void* map_zeroed(std::size_t bytes) noexcept { return bytes == 0 ? nullptr : std::calloc(bytes, 1); }

void unmap(void* data, std::size_t) noexcept { std::free(data); }

}  // namespace platform::memory
