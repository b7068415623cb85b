// Replacement allocation functions for test builds of whole programs: an allocation or a free
// on a thread inside rtguard::Scope ends the process at once, naming the fault.
#include "common/rtguard/rtguard.h"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace {

// Writes with raw write(2) and counts the length by hand, because any allocation here would
// re-enter checked_alloc while the flag is still up.
[[noreturn]] void die(const char* what) noexcept {
    static const char prefix[] = "rtguard: ";
    static const char suffix[] = " on a real-time thread\n";
    (void)!write(2, prefix, sizeof prefix - 1);
    std::size_t n = 0;
    while (what[n] != '\0') { ++n; }
    (void)!write(2, what, n);
    (void)!write(2, suffix, sizeof suffix - 1);
    std::abort();
}

void* checked_alloc(std::size_t size, std::size_t align) {
    if (rtguard::active()) { die("allocation"); }
    // malloc(0) may return null, which would be mistaken for failure and thrown as bad_alloc.
    if (size == 0) { size = 1; }
    // aligned_alloc needs a size that is a multiple of the alignment. For example, size 100 at
    // alignment 64 rounds to (100 + 63) / 64 * 64 = 128. Plain new passes alignment 0 and goes to
    // malloc.
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                               : std::malloc(size);
    if (p == nullptr) { throw std::bad_alloc(); }
    return p;
}

void checked_free(void* p) noexcept {
    // Null is checked first, so deleting a null pointer on a guarded thread does not end the
    // process.
    if (p == nullptr) { return; }
    if (rtguard::active()) { die("free"); }
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return checked_alloc(n, 0); }
void* operator new[](std::size_t n) { return checked_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return checked_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return checked_alloc(n, static_cast<std::size_t>(a)); }
// The nothrow forms turn bad_alloc into null. A guarded allocation still aborts in die instead of
// returning null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try { return checked_alloc(n, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try { return checked_alloc(n, 0); } catch (...) { return nullptr; }
}
// Every delete form ends in std::free, which releases memory from both malloc and aligned_alloc,
// so the size and alignment arguments are not needed.
void operator delete(void* p) noexcept { checked_free(p); }
void operator delete[](void* p) noexcept { checked_free(p); }
void operator delete(void* p, std::size_t) noexcept { checked_free(p); }
void operator delete[](void* p, std::size_t) noexcept { checked_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { checked_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { checked_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { checked_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { checked_free(p); }
