#pragma once
// The tie between engine frames and the engine clock, and the host time converter.
//
// Writer: the rendering thread. Readers: the control loop (command timing) and the reports
// thread (the position snapshot).
//
// ClockPair is the smallest part of the position snapshot that command queueing needs: the
// latest (host_ns, frame) pair that the render callback publishes after each device buffer.
// The engine's full snapshot embeds one. The writer never waits; a reader always gets a pair
// from one publication (a sequence word, odd while a publication is under way, tells it to read
// again).

#include <atomic>
#include <cstdint>
#include <optional>

namespace auralith::rt {

class ClockPair {
public:
    struct Value {
        std::uint64_t host_ns = 0;  // engine-clock time at which `frame` is heard
        std::uint64_t frame = 0;    // frames rendered up to that instant
    };

    // Rendering thread only (one writer). Never waits, never allocates.
    void publish(std::uint64_t host_ns, std::uint64_t frame) noexcept {
        const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
        seq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        host_ns_.store(host_ns, std::memory_order_relaxed);
        frame_.store(frame, std::memory_order_relaxed);
        seq_.store(seq + 2, std::memory_order_release);
    }

    // Any thread. Retries only while a publication is under way (a few stores long).
    [[nodiscard]] Value read() const noexcept {
        for (;;) {
            const std::uint64_t before = seq_.load(std::memory_order_acquire);
            Value v{host_ns_.load(std::memory_order_relaxed), frame_.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && seq_.load(std::memory_order_relaxed) == before) { return v; }
        }
    }

private:
    std::atomic<std::uint64_t> seq_{0};
    std::atomic<std::uint64_t> host_ns_{0};
    std::atomic<std::uint64_t> frame_{0};
};

// Turns host times ("at_ns", nanoseconds on the engine clock) into engine seconds through the
// latest published pair.
class HostClock {
public:
    HostClock(const ClockPair& pair, double rate_hz) noexcept : pair_(&pair), rate_hz_(rate_hz) {}

    // at_ns 0 means no time: none. Otherwise frame / rate + (at_ns - host_ns) / 1e9, the
    // difference taken exactly (at_ns signed, host_ns unsigned), so a time before the published
    // instant gives an earlier engine time. None while the rate is not positive.
    [[nodiscard]] std::optional<double> engine_seconds(std::int64_t at_ns) const noexcept {
        if (at_ns == 0 || !(rate_hz_ > 0.0)) { return std::nullopt; }
        const ClockPair::Value v = pair_->read();
        const __int128 diff = static_cast<__int128>(at_ns) - static_cast<__int128>(v.host_ns);
        return static_cast<double>(v.frame) / rate_hz_ + static_cast<double>(diff) / 1e9;
    }

    [[nodiscard]] double rate_hz() const noexcept { return rate_hz_; }

private:
    const ClockPair* pair_;
    double rate_hz_;
};

}  // namespace auralith::rt
