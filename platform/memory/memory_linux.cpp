#include "platform/memory/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform::memory {

void advise_large_pages(void* data, std::size_t bytes) noexcept {
    // Transparent huge pages come in 2 MiB; only whole ones inside the buffer are advised.
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
    if (data == nullptr || last <= first) { return; }
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void* map_zeroed(std::size_t bytes) noexcept {
    if (bytes == 0) { return nullptr; }
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? nullptr : data;
}

void unmap(void* data, std::size_t bytes) noexcept {
    if (data != nullptr && bytes != 0) { (void)::munmap(data, bytes); }
}

}  // namespace platform::memory
