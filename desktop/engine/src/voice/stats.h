#pragma once
// The shared figures of the voice path: each its own atomic word, written by the thread that
// owns the figure and read without a lock by the reports thread. Created once at live start-up.

#include <atomic>
#include <cstdint>

#include "rt/clock.h"

namespace auralith::voice {

struct VoiceStats {
    // Voice processors running now (the old one may still be ending when the next starts).
    std::atomic<std::uint32_t> running{0};
    // The echo canceller's last figures carried an ERLE value.
    std::atomic<bool> has_erle{false};

    // Frame counters. frames_in and mic_dropped: the microphone's callback or the command
    // reader ("micin" payloads), and mic_dropped also the voice processor;
    // voices_frames and voices_under: command reader ("voicein" payloads); ref_dropped: render
    // callback; the rest: voice processor.
    std::atomic<std::uint64_t> frames_in{0};
    std::atomic<std::uint64_t> frames_out{0};
    std::atomic<std::uint64_t> ref_frames{0};
    std::atomic<std::uint64_t> ref_dropped{0};
    std::atomic<std::uint64_t> mic_dropped{0};
    std::atomic<std::uint64_t> voices_frames{0};
    std::atomic<std::uint64_t> voices_under{0};

    // Echo canceller figures in thousandths.
    std::atomic<std::int64_t> erl_milli{0};
    std::atomic<std::int64_t> erle_milli{0};
    std::atomic<std::int64_t> residual_milli{0};
    std::atomic<std::uint64_t> delay_ms{0};

    // Levels in hundredths of a dB; -120 dB until the voice path measures something.
    std::atomic<std::int64_t> raw_centi_db{-12000};
    std::atomic<std::int64_t> out_centi_db{-12000};

    // When the echo reference is heard: after every push into the render tap, the render
    // callback publishes the frames it has pushed so far and the instant (CLOCK_MONOTONIC ns)
    // at which the newest of them is heard, the device's own latency included. The voice
    // processor holds the reference back until then, so that the canceller sees it when the
    // room does. host_ns 0: nothing published yet.
    rt::ClockPair reference_heard;
};

}  // namespace auralith::voice
