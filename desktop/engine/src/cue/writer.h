#pragma once
// The engine's end of a cue output and the timing link it shares with the cue road.
//
// A Writer is made on the cue road's thread, travels boxed to the rendering thread in a cue
// swap command, and is pushed to once per main output buffer by the render callback; it leaves
// through the next cue swap or, once its road has closed, back through the report ring. The
// Link is shared by the writer (rendering thread), the cue device's callback (the road's fill)
// and the road thread: every field is its own atomic word, and the engine snapshot is published
// under a sequence word that no reader ever waits on for long.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "command/command.h"
#include "cue/heard_clock.h"
#include "cue/stats.h"
#include "rt/ring.h"

namespace auralith::cue {

// Interleaved stereo samples between the engine and the cue road: 4 s at 48000 Hz.
inline constexpr std::size_t cue_ring_samples = 384000;
// A snapshot still being written after this many looks is given up for this chunk.
inline constexpr int snapshot_tries = 16;

struct Link {
    // Engine snapshot, written by the rendering thread. sequence is odd while it writes.
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> frames_written{0};  // engine frames written to the ring so far
    std::atomic<std::uint64_t> block{0};           // frames of the last published block
    std::atomic<std::uint64_t> heard_ns{0};        // when that block's first frame is heard
    std::atomic<std::uint64_t> callback_ns{0};     // the main output callback that pushed it
    // Cue device callback: time of its latest callback, at least 1; 0 before the first.
    std::atomic<std::uint64_t> heartbeat_ns{0};
    std::atomic<std::uint64_t> holes{0};  // underruns (atomic add)
    std::atomic<std::uint64_t> jumps{0};  // counted jumps of the read position (atomic add)
    // Frames the engine could not push (ring full); atomic add.
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::int64_t> ratio_ppb{0};  // drift correction now applied
    // The cue device's drift as the road measures it (the correction until it has measured).
    std::atomic<std::int64_t> drift_ppb{0};
    std::atomic<std::int64_t> late_us{0};    // how far the cue output plays behind the main output
    std::atomic<std::uint64_t> margin_us{1000};
    // Longest outage since the last report, in µs; atomic maximum, emptied by the report.
    std::atomic<std::uint64_t> outage_us{0};
    // Largest lateness of a main output callback since the last report, in µs; atomic maximum.
    std::atomic<std::uint64_t> main_gap_us{0};
    // Set by the road when it ends; the rendering thread then retires the writer.
    std::atomic<bool> closed{false};
    // Set by the cue device's callback when a buffer could not be dated; the road thread reports
    // it as a lost stream (the callback itself may not format or lock).
    std::atomic<bool> undatable{false};

    // Rendering thread: one consistent publication.
    void publish(std::uint64_t frames, std::uint64_t block_frames, std::uint64_t heard, std::uint64_t callback) noexcept;

    struct View {
        std::uint64_t frames_written, block, heard_ns, callback_ns;
    };
    // Cue device thread: the fields of one publication, or none when a write was in progress
    // at each of snapshot_tries looks. Never waits beyond a spin hint.
    [[nodiscard]] std::optional<View> snapshot() const noexcept;

    // Road thread: the report figures; outage and main gap are emptied for the next period.
    [[nodiscard]] CueStats take_stats() noexcept;
};

// Raises target to at least value (compare-and-swap).
void raise_to(std::atomic<std::uint64_t>& target, std::uint64_t value) noexcept;

struct Writer {
    Writer(double engine_rate, std::uint64_t main_extra_latency_ns, rt::SampleProducer samples,
           std::shared_ptr<Link> shared_link) noexcept
        : main_extra_ns(main_extra_latency_ns),
          rate(engine_rate),
          ring(std::move(samples)),
          link(std::move(shared_link)),
          clock(engine_rate) {}

    // Rendering thread, once per main output buffer of n frames: stereo holds at least 2n
    // interleaved samples of the cue mix; callback_ns is the callback's time and delay_ns the
    // buffer's playback delay. A full ring drops the block (counted) and restarts the clock.
    // No allocation, lock or system call; frees nothing.
    void push(const float* stereo, std::uint64_t n, std::uint64_t callback_ns, double delay_ns) noexcept;
    // Rendering thread: the road has ended and this writer should be retired.
    [[nodiscard]] bool closed() const noexcept { return link->closed.load(std::memory_order_acquire); }

    std::uint64_t frames = 0;         // frames pushed so far
    std::uint64_t main_extra_ns = 0;  // the main output's latency beyond its buffer
    double rate = 0.0;                // the engine rate
    std::uint64_t last_callback_ns = 0;  // 0 before the first push
    std::uint64_t period_ns = 0;
    rt::SampleProducer ring;  // interleaved stereo, cue_ring_samples
    std::shared_ptr<Link> link;
    HeardClock clock;
};

// Boxes a writer for a cue swap command.
[[nodiscard]] command::WriterBox box_writer(std::unique_ptr<Writer> writer) noexcept;

}  // namespace auralith::cue
