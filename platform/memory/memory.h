#pragma once
// How large buffers are backed: memory that reads as zeros and costs nothing until written, and
// hints about the pages behind a buffer (hints only: nothing changes what the buffer holds, and
// a system without them ignores them).

#include <cstddef>

namespace platform::memory {

// Asks for large pages behind [data, data + bytes): a buffer of hundreds of megabytes that is
// filled once (a decoded record) then takes a few hundred page faults instead of tens of
// thousands, and reading it at random costs fewer address-translation misses.
void advise_large_pages(void* data, std::size_t bytes) noexcept;

// Bytes of one page of memory.
[[nodiscard]] std::size_t page_bytes() noexcept;

// Moves the pages behind [from, from + bytes) to [to, to + bytes) without copying: afterwards `to`
// holds what `from` held and `from` reads as zeros (its memory stays mapped and is freed as
// before). Both ranges must start on a page, bytes must be a whole number of pages, `from` must
// lie in memory from map_zeroed and `to` in memory from map_zeroed that the caller owns; what
// `to` held is gone. A thread reading `to` meanwhile sees, page by page, what was there or what
// arrives, never anything else. False (nothing moved) when the system cannot: the caller copies.
// Any thread but the rendering thread (a system call that takes the address-space lock).
[[nodiscard]] bool move_pages(void* from, void* to, std::size_t bytes) noexcept;

// `bytes` of memory that reads as zeros, null when the system refuses. The system supplies each
// page on its first write (a private anonymous mapping), so what is never written costs no
// resident memory: a record of hours waiting for its samples, or a payload still arriving.
// Any thread; the mapping is counted against the system's commit limit like any allocation.
[[nodiscard]] void* map_zeroed(std::size_t bytes) noexcept;
// Returns memory from map_zeroed with the same size. Not for the rendering thread (a system
// call that may wait on the address-space lock).
void unmap(void* data, std::size_t bytes) noexcept;

}  // namespace platform::memory
