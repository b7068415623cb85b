#pragma once
// Estimates, from noisy per-buffer timestamps, the host time at which a frame of an output
// stream is heard: a second-order tracking loop on the offset between host time and stream
// time, with a fast start, a bandwidth that narrows as the clock ages, a snap for large errors
// and a snap for errors that stay on one side for half a second (which also takes back the drift
// the loop learnt from them meanwhile).
//
// Thread: one owner (the main output's rendering thread for a writer's clock). No allocation,
// no lock, no system call.

#include <cstdint>

namespace auralith::cue {

class HeardClock {
public:
    explicit HeardClock(double rate_hz) noexcept : rate_hz_(rate_hz) {}

    // frames: stream frames before this block; block: frames in it; host_ns: when the block's
    // first frame is heard by the caller's own measure. Returns the estimated time, in ns.
    double tick(std::uint64_t frames, std::int64_t block, double host_ns) noexcept;

    // false until the first tick; the owner clears it to force a fresh start.
    bool started = false;

    [[nodiscard]] double offset_ns() const noexcept { return offset_; }
    [[nodiscard]] double freq() const noexcept { return freq_; }
    [[nodiscard]] double age_s() const noexcept { return age_; }

private:
    double rate_hz_;
    double offset_ = 0.0;  // predicted host time of frame 0, for the next tick
    double freq_ = 0.0;    // ns of offset drift per second of stream time
    double age_ = 0.0;     // stream seconds since the last start or 60 ms snap
    double hold_ = 0.0;    // stream seconds the error has stayed beyond 4 ms on one side
    int last_sign_ = 0;
    double freq_before_hold_ = 0.0;  // freq when the error last crossed to one side
};

}  // namespace auralith::cue
