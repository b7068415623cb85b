#pragma once
// The host time clock: a monotonic clock in nanoseconds (CLOCK_MONOTONIC). Code that needs a
// clock it can be handed takes a Clock&; tests pass a ManualClock.

#include <atomic>
#include <cstdint>

namespace platform::clock {

// CLOCK_MONOTONIC in nanoseconds. Any thread; never fails on Linux.
[[nodiscard]] std::uint64_t monotonic_ns() noexcept;

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::uint64_t now_ns() const noexcept = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::uint64_t now_ns() const noexcept override { return monotonic_ns(); }
};

// A clock that moves only when told to. Any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t start_ns = 0) noexcept : now_(start_ns) {}
    [[nodiscard]] std::uint64_t now_ns() const noexcept override { return now_.load(std::memory_order_acquire); }
    void set(std::uint64_t ns) noexcept { now_.store(ns, std::memory_order_release); }
    void advance(std::uint64_t ns) noexcept { now_.fetch_add(ns, std::memory_order_acq_rel); }

private:
    std::atomic<std::uint64_t> now_;
};

}  // namespace platform::clock
