#pragma once
// Starvation guard: a record that is still being filled by patches must not play the zeros of
// its unfilled ranges as if they were audio. Each block checks that every frame it read lies
// inside one filled range; if not, the deck fades to silence in 2 ms and back up once the
// audio is there, and says how long it was silent.

#include <cstddef>
#include <cstdint>
#include <span>

#include "deck/record.h"

namespace auralith::deck {

// The loop a deck's positions wrap into; inactive (or start not below end) never wraps.
struct LoopBounds {
    bool active = false;
    double start = 0.0;
    double end = 0.0;
    double rate = 1.0;  // the deck's rate: only reverse play wraps positions below the start

    [[nodiscard]] bool wraps() const noexcept { return active && start < end; }
    // The deck's wrap rule for a read position.
    [[nodiscard]] double wrap(double position) const noexcept;
};

// True when the frames read between positions lo and hi (seconds, lo <= hi), from floor(lo R)
// to ceil(hi R) + 2 clamped to [0, F], lie inside one filled range.
[[nodiscard]] bool span_covered(std::span<const FrameRange> filled, std::uint64_t frames,
                                double record_rate, double lo, double hi) noexcept;

// The same for one block that moved from position `from` to `to` (unwrapped, in the order of
// travel): a block whose wrapped positions cross the loop boundary checks both pieces.
[[nodiscard]] bool block_covered(std::span<const FrameRange> filled, std::uint64_t frames,
                                 double record_rate, double from, double to,
                                 const LoopBounds& loop) noexcept;

struct Starvation {
    double gain = 1.0;    // multiplies the deck's output, 0..1
    double start = -1.0;  // engine time the running starvation began; -1 when none
    double pos = 0.0;     // position where it began

    // Rendering thread, after the block's samples. `covered` is the block's check, `lower` the
    // lower of its positions, `step` = 1 / (0.002 x engine rate). Ramps and applies the gain to
    // the block in place. Returns true when a starvation ended with this block and fills the
    // position it began at and its silent time in ms.
    bool guard(bool covered, double t0, double lower, float* left, float* right, std::size_t n,
               double step, double& ended_pos, double& ended_ms) noexcept;
};

}  // namespace auralith::deck
