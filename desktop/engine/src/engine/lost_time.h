#pragma once
// The lost-time detector: how far the host clock runs ahead of the rendered audio, and when that
// lag has grown for good (the device skipped audio) rather than for one late callback.
//
// The lag of a quantum is (host time since the first quantum) - (frames since the first quantum
// over the rate). Each 250 ms window keeps its smallest lag, which ignores callbacks that merely
// arrive late. A window minimum at least 12 ms above the smallest of the recent minima is a
// suspected loss; a second one within 3 ms of it confirms the loss. A rise of more than 1 s is a
// resynchronisation (the host clock jumped), not a loss.
//
// Rendering thread only; fixed storage, never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace auralith::engine {

class LostTime {
public:
    // Recent window minima kept (a fifth entry pushes out the oldest).
    static constexpr std::size_t history_limit = 4;

    // The loss confirmed in the quantum at `frame` due at host time now_ms, in ms (0 when none).
    // A second call for the same frame repeats the first call's answer and changes nothing, so a
    // quantum rendered again is not counted twice.
    double measure(std::uint64_t frame, double now_ms, double rate_hz) noexcept;

    // Number of confirmed losses so far.
    [[nodiscard]] std::uint64_t seq() const noexcept { return seq_; }
    // The value the last measure() returned.
    [[nodiscard]] double lost() const noexcept { return lost_; }
    [[nodiscard]] std::size_t history_size() const noexcept { return history_len_; }

private:
    void append(double m) noexcept;
    // The history becomes exactly [x, x].
    void confirm(double x) noexcept;

    bool candidate_pending_ = false;
    double candidate_ = 0.0;
    bool seen_ = false;
    std::uint64_t last_frame_ = 0;
    std::array<double, 8> history_{};
    std::size_t history_len_ = 0;
    double reference_ms_ = 0.0;
    std::uint64_t reference_frame_ = 0;
    double window_start_ms_ = 0.0;
    double window_min_ = std::numeric_limits<double>::infinity();
    std::uint64_t seq_ = 0;
    double lost_ = 0.0;
};

}  // namespace auralith::engine
