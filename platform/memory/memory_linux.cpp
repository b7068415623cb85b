#include "platform/memory/memory.h"

#include <sys/mman.h>
#include <unistd.h>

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

std::size_t page_bytes() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

bool move_pages(void* from, void* to, std::size_t bytes) noexcept {
#ifndef MREMAP_DONTUNMAP
    constexpr int MREMAP_DONTUNMAP = 4;  // Linux 5.7; older headers lack the name
#endif
    const std::size_t page = page_bytes();
    const auto a = reinterpret_cast<std::uintptr_t>(from);
    const auto b = reinterpret_cast<std::uintptr_t>(to);
    if (from == nullptr || to == nullptr || bytes == 0 || a % page != 0 || b % page != 0 || bytes % page != 0) {
        return false;
    }
    // The source's mapping stays (as fresh zero pages), so its owner frees it as before.
    void* moved = ::mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to);
    return moved == to;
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
