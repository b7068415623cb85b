#pragma once
// The frame between device buffers of any size and the engine's 128-frame quanta.
//
// render_block fills one interleaved device buffer from as many quanta as it needs, keeping the
// unplayed tail of the last quantum in the Carry for the next buffer. Queued commands are applied
// only at quantum boundaries, all with the time of the quantum about to be rendered, so the
// result does not depend on the device's buffer size. It stages the master tap and cue feed
// frames that belong to the buffer for its caller, and after the buffer publishes every deck's
// position in the position snapshot.
//
// Threads: render_block and the Carry belong to the one rendering thread (the output callback or
// the pipe render thread). It never allocates, frees, locks or waits; the Carry allocates every
// buffer once at construction.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/back.h"
#include "engine/engine.h"
#include "rt/clock.h"
#include "command/command.h"

namespace auralith::engine {

// Most commands applied before one quantum. The rest wait in the ring for the next quantum, so
// whatever the host queues, the work between two quanta stays bounded; a host's usual burst
// (a few dozen commands) still lands on one quantum boundary.
inline constexpr std::size_t commands_per_quantum = 256;

// Most frames of one device buffer whose tap and cue frames are staged (the largest buffer the
// render callback renders).
inline constexpr std::size_t staging_frames = 4096;

struct PositionSnapshot;

class Carry {
public:
    // Control thread: buffers for `channels` device channels (at least 1).
    explicit Carry(std::uint64_t channels);

    [[nodiscard]] std::uint64_t channels() const noexcept { return channels_; }
    // Index of the next frame of the held quantum to copy out, and frames it holds (0 before the
    // first quantum, then 128).
    [[nodiscard]] std::uint64_t next() const noexcept { return next_; }
    [[nodiscard]] std::uint64_t filled() const noexcept { return filled_; }

    // What the last render_block staged: frames of the device buffer (at most 4096, from its
    // start) whose master tap and cue feed follow as interleaved stereo.
    [[nodiscard]] std::uint64_t staged() const noexcept { return staged_; }
    // Whether the engine had a cue writer when the last device buffer began; the cue frames are
    // staged only then.
    [[nodiscard]] bool cue_live() const noexcept { return cue_live_; }
    [[nodiscard]] std::span<const float> tap_staged() const noexcept {
        return std::span<const float>(tap_staged_).first(2 * staged_);
    }
    [[nodiscard]] std::span<const float> cue_staged() const noexcept {
        return std::span<const float>(cue_staged_).first(cue_live_ ? 2 * staged_ : 0);
    }
    // The last quantum's cue feed (all zero while the engine has no cue writer).
    [[nodiscard]] std::span<const float> cue_block() const noexcept { return cue_block_; }

private:
    friend void render_block(Engine&, Carry&, command::CmdConsumer&, ReportWriter&, PositionSnapshot&,
                             std::span<float>, double, std::uint64_t, std::uint64_t) noexcept;

    std::uint64_t channels_;
    std::vector<float> quantum_out_;  // channels x 128, interleaved
    std::vector<float> tap_block_;    // 128 stereo frames
    std::vector<float> tap_staged_;   // 4096 stereo frames
    std::vector<float> cue_block_;    // 128 stereo frames
    std::vector<float> cue_staged_;   // 4096 stereo frames
    std::uint64_t next_ = 0;
    std::uint64_t filled_ = 0;
    std::uint64_t staged_ = 0;
    bool cue_live_ = false;
};

// What every deck is doing, and the output's timing, shared without locks. The deck fields are
// written by render_block after each device buffer; the timing fields by the render callback (or
// the pipe render thread). Readers may see fields of different buffers side by side; only the
// (host_ns, frame) pair is read as one.
struct PositionSnapshot {
    std::array<std::atomic<std::uint64_t>, deck_count> pos{};   // seconds x 1e6
    std::array<std::atomic<std::uint64_t>, deck_count> rate{};  // rate x 1e6; reverse stores 0
    std::array<std::atomic<std::uint64_t>, deck_count> id{};    // record id, 0 for none
    std::atomic<std::uint64_t> frame_end{0};  // frames rendered so far
    rt::ClockPair clock;                    // (host_ns, frame): when that frame is heard
    std::atomic<std::uint64_t> cb_ns{0};
    std::atomic<std::uint64_t> period_ns{0};
    std::atomic<std::uint64_t> overs{0};
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> gap_worst_ns{0};
    std::atomic<std::uint64_t> cb_frames{0};
    std::atomic<std::uint64_t> cb_first{0};
    std::array<std::atomic<bool>, deck_count> playing{};
};

// v x 1e6 truncated toward zero into 64 bits, saturating: negative values and NaN give 0, values
// of 2^64 or more give 2^64 - 1.
[[nodiscard]] std::uint64_t to_micros(double v) noexcept;

// The position render_block publishes for a deck at engine time t: the held position while the
// platter holds it, else the anchor formula, wrapped into an active loop.
[[nodiscard]] double published_position(const deck::Deck& deck, double t) noexcept;

// Rendering thread, at a quantum boundary: applies queued commands in order, at most
// commands_per_quantum of them and no command after the first patch (a patch copies at most
// one piece of samples: the readers cut long payloads into pieces).
void apply_commands(Engine& engine, command::CmdConsumer& commands, const BackSink& sink, double now) noexcept;

// Rendering thread: fills out (out.size() / channels frames; a remainder of fewer than
// `channels` samples is left untouched) from the engine, applying queued commands at quantum
// boundaries through apply_commands. start_ms is the time of the buffer's first frame on the
// caller's clock in ms, frame its absolute frame, channels the Carry's channel count.
void render_block(Engine& engine, Carry& carry, command::CmdConsumer& commands, ReportWriter& reports,
                  PositionSnapshot& snapshot, std::span<float> out, double start_ms, std::uint64_t channels,
                  std::uint64_t frame) noexcept;

}  // namespace auralith::engine
