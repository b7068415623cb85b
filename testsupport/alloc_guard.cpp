/*
 * Replaces the global allocation and deallocation functions so that every new and delete goes
 * through counted_alloc or counted_free, which count the call whenever rtguard::active() reports a
 * guarded scope. Each counted call raises both a per-thread counter and a process-wide counter.
 * AllocGuard snapshots the thread counter, enters the rtguard scope, and on destruction leaves it
 * and fails the running test by the difference. rt_violations and reset_rt_violations read and
 * clear the process-wide total, which also collects counts from threads a test does not own.
 */
#include "testsupport/alloc_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "common/rtguard/rtguard.h"

namespace testsupport {
namespace {

// Relaxed ordering is enough here because only the total matters, and tests reset it before and
// read it after the code under test.
std::atomic<std::uint64_t> all_violations{0};
// Per-thread, so a guard counts only its own thread, and the start_ snapshot excludes everything
// counted before it began.
thread_local std::uint64_t thread_violations = 0;

// Kept noexcept because the delete operators that call it are noexcept.
void note_if_guarded() noexcept {
    if (rtguard::active()) {
        ++thread_violations;
        all_violations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

AllocGuard::AllocGuard() noexcept : start_(thread_violations) { rtguard::enter(); }

AllocGuard::~AllocGuard() {
    // The scope is left before ADD_FAILURE, so allocations made while building the failure message
    // are not counted as violations.
    rtguard::leave();
    const std::uint64_t n = thread_violations - start_;
    if (n != 0) {
        ADD_FAILURE() << n << " allocation(s) or free(s) inside an allocation guard";
    }
}

std::uint64_t AllocGuard::allocations() const noexcept { return thread_violations - start_; }

std::uint64_t rt_violations() noexcept { return all_violations.load(std::memory_order_relaxed); }
void reset_rt_violations() noexcept { all_violations.store(0, std::memory_order_relaxed); }

// Used by the replacement functions below; outside the namespace block would need friends.
void* counted_alloc(std::size_t size, std::size_t align) {
    note_if_guarded();
    // A zero size becomes 1 so that malloc returns a distinct non-null pointer, which the null
    // check below would otherwise treat as failure.
    if (size == 0) { size = 1; }
    // aligned_alloc needs a size that is a multiple of align: size 100 with align 64 becomes
    // (163/64)·64 = 128. Plain new passes 0 and so takes malloc.
    void* p = align > alignof(std::max_align_t)
                  ? std::aligned_alloc(align, (size + align - 1) / align * align)
                  : std::malloc(size);
    if (p == nullptr) { throw std::bad_alloc(); }
    return p;
}

void counted_free(void* p) noexcept {
    // A null pointer returns before counting, so deleting null inside a guard is not a violation.
    if (p == nullptr) { return; }
    note_if_guarded();
    // free releases memory from both malloc and aligned_alloc, so every delete overload shares
    // this path and ignores its size and alignment.
    std::free(p);
}

}  // namespace testsupport

using testsupport::counted_alloc;
using testsupport::counted_free;

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
