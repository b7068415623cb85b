#pragma once
// Pipe mode (--pipe): the whole engine without an audio device. A render thread paced by the
// monotonic clock takes the place of the device callback, records arrive only as sample
// patches, and the rendered output leaves as "tap" blocks on standard output. Commands, event
// lines and the tap stream are those of live mode, so a host drives a pipe engine exactly like
// a live one; there is no disk, microphone, cue output or device listing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/back.h"
#include "engine/frame.h"
#include "command/command.h"
#include "rt/ring.h"

namespace platform::clock {
class Clock;
}

namespace auralith::pipe_mode {

inline constexpr std::uint32_t rate_hz = 48000;
inline constexpr std::uint64_t channels = 2;
inline constexpr std::uint64_t block_frames = 256;
// 256 frames at 48 kHz, truncated.
inline constexpr std::uint64_t block_ns = 5'333'333;
// 2 s of four-sample tap frames: how far the tap writer may fall behind before blocks drop.
inline constexpr std::size_t tap_ring_samples = 384000;
inline constexpr std::size_t tap_block_samples = block_frames * 4;

// A position snapshot with the pipe start values: period 5333333 ns and 256-frame callbacks,
// which the render thread never changes.
[[nodiscard]] std::shared_ptr<engine::PositionSnapshot> make_snapshot();

// What the render thread owns or shares.
struct RenderPorts {
    command::CmdConsumer commands;                          // the command ring's reading end
    engine::ReportWriter reports;                        // the report ring's writing end
    rt::SampleProducer tap;                            // the tap ring's writing end
    std::shared_ptr<engine::PositionSnapshot> snapshot;
    const platform::clock::Clock* clock = nullptr;       // the pacing clock; the system's when null
    std::uint64_t start_ns = 0;                          // the start instant on that clock
    // Set by the ending: the thread finishes the block in hand, sets `stopped` and returns.
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> stopped;
};

// The render thread body: builds the engine, then renders one 256-frame block each time the
// clock has moved 256 frames past the last one (back to back after a stall, until caught up),
// pushes each block's tap frames, and publishes the block's timing. A block whose tap frames
// find the ring without room for all of them is dropped from the stream and counted in "gaps".
void run_render(RenderPorts ports);

// Runs pipe mode on the calling (main) thread. Ends the process with status 0 once the control
// loop ends ("quit", end of input or a closed channel), after writing out every tap frame
// already rendered; it never returns.
[[noreturn]] void run();

}  // namespace auralith::pipe_mode
