#pragma once
// The engine's end of a cue output and the timing link it shares with the cue road.
//
// A Writer is made on the cue road's thread, travels boxed to the rendering thread in a cue
// swap command, and is pushed to once per main output buffer by the render callback; it leaves
// through the next cue swap or, once its road has closed, back through the report ring. The
// Link is read by the road: the render callback publishes its fields under the sequence word.

#include <atomic>
#include <cstdint>
#include <memory>

#include "cue/heard_clock.h"
#include "pipe/cmd.h"
#include "rt/ring.h"

namespace auralith::cue {

// Interleaved stereo samples between the engine and the cue road: 4 s at 48000 Hz.
inline constexpr std::size_t cue_ring_samples = 384000;

struct Link {
    // Odd while the rendering thread writes the four fields below.
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> frames_written{0};
    std::atomic<std::uint64_t> block{0};
    std::atomic<std::uint64_t> heard_ns{0};
    std::atomic<std::uint64_t> callback_ns{0};
    // Frames the engine could not push (ring full); atomic add.
    std::atomic<std::uint64_t> dropped{0};
    // Largest lateness of a main output callback seen by the push, in µs; atomic maximum.
    std::atomic<std::uint64_t> main_gap_us{0};
    // Set by the road when it ends; the rendering thread then retires the writer.
    std::atomic<bool> closed{false};

    // Rendering thread: one consistent publication.
    void publish(std::uint64_t frames, std::uint64_t block_frames, std::uint64_t heard, std::uint64_t callback) noexcept;

    struct View {
        std::uint64_t frames_written, block, heard_ns, callback_ns;
    };
    // Road thread: a set of fields from one publication.
    [[nodiscard]] View read() const noexcept;
};

struct Writer {
    Writer(double engine_rate, std::uint64_t main_extra_latency_ns, rt::SampleProducer samples,
           std::shared_ptr<Link> shared_link) noexcept
        : main_extra_ns(main_extra_latency_ns),
          rate(engine_rate),
          ring(std::move(samples)),
          link(std::move(shared_link)),
          clock(engine_rate) {}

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
[[nodiscard]] pipe::WriterBox box_writer(std::unique_ptr<Writer> writer) noexcept;

}  // namespace auralith::cue
