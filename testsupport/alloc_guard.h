#pragma once
// Allocation guard for tests. Every test program replaces the global allocation functions with
// counting ones; an allocation or free made on a thread inside rtguard::Scope (or inside an
// AllocGuard, which is such a scope) is a violation.

#include <cstdint>

namespace testsupport {

// Scoped guard on the current thread. A violation inside it fails the running test when the
// guard ends (with the count); allocations() lets a test look before that.
class AllocGuard {
public:
    AllocGuard() noexcept;
    ~AllocGuard();
    AllocGuard(const AllocGuard&) = delete;
    AllocGuard& operator=(const AllocGuard&) = delete;

    // Violations on this thread since the guard began.
    [[nodiscard]] std::uint64_t allocations() const noexcept;

private:
    std::uint64_t start_;
};

// Violations on any thread (for render threads that the code under test starts itself and
// marks with rtguard::Scope). Tests reset it before and read it after.
[[nodiscard]] std::uint64_t rt_violations() noexcept;
void reset_rt_violations() noexcept;

}  // namespace testsupport
