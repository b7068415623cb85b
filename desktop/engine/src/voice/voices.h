#pragma once
// The voices input of the mix: turns the voices ring (interleaved stereo at the host's voice
// rate, filled by the command reader from "voicein" payloads) into frames at the engine rate.
// The engine owns one in live mode (engine::attach_voices) and calls read() once per quantum.
//
// Threads: made on the control thread; read() runs on the rendering thread alone and never
// allocates, frees, locks or waits.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "rt/ring.h"

namespace auralith::voice {

// Waits for `threshold` samples before it plays, and again whenever the ring runs dry, so a late
// producer gives a short gap instead of a crackle. Between the ring's frames it interpolates
// linearly.
struct VoicesReader {
    enum class State : std::uint8_t { priming, running };

    double step = 1.0;        // ring frames per output frame (voice rate / engine rate)
    double pos = 0.0;         // in [0, 1): where the output lies between prev and next
    std::array<float, 2> prev{};
    std::array<float, 2> next{};
    std::uint64_t threshold = 0;  // samples (20 ms of stereo frames, even)
    rt::SampleConsumer ring;
    bool primed = false;
    State state = State::priming;

    // Rendering thread: writes frames of the voices input into left and right (same length).
    void read(std::span<float> left, std::span<float> right) noexcept;
};

// Control thread: a reader over the voices ring's reading end for an engine at engine_rate_hz,
// its threshold 20 ms of stereo frames at that rate (kept even, so that it counts whole frames).
[[nodiscard]] std::unique_ptr<VoicesReader> make_voices_reader(double engine_rate_hz, rt::SampleConsumer ring);

}  // namespace auralith::voice
