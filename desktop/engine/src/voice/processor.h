#pragma once
// The voice processor's work, one turn at a time: what spawn_processor's thread does every
// 2 ms, apart from the sleep and the stop flag, so tests can drive it turn by turn.
//
// A turn drains the render tap (under its mutex, only while popping) and the capture ring,
// resamples both to 48000 Hz, feeds the speech processor in 10 ms frames, and pushes the
// processed voice into the voice output ring. Processor thread only.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pipe/ring.h"
#include "voice/lin.h"
#include "voice/speech.h"
#include "voice/stats.h"
#include "voice/voice.h"

namespace auralith::voice {

class VoiceTurns {
public:
    VoiceTurns(std::unique_ptr<Speech> speech, std::uint32_t capture_rate, pipe::SampleConsumer capture,
               std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap, pipe::SampleProducer voice_out,
               std::shared_ptr<VoiceStats> stats);

    // One turn: reference, then capture.
    void turn();
    // Stores the canceller's figures and the levels measured since the last call.
    void publish_figures();

    [[nodiscard]] Speech& speech() noexcept { return *speech_; }

private:
    void take_reference();
    void take_capture();

    std::unique_ptr<Speech> speech_;
    pipe::SampleConsumer capture_;
    std::shared_ptr<TapSlot> render_tap_;
    pipe::SampleProducer voice_out_;
    std::shared_ptr<VoiceStats> stats_;
    Lin left_lin_;
    Lin right_lin_;
    Lin capture_lin_;
    // Samples popped from the rings: interleaved pairs from the tap, mono from the capture.
    std::vector<float> popped_;
    std::vector<float> left_in_;
    std::vector<float> right_in_;
    // 48000 Hz accumulators, waiting for whole frames.
    std::vector<float> left_;
    std::vector<float> right_;
    std::vector<float> mic_;
    std::array<float, speech_frame> left_frame_{};
    std::array<float, speech_frame> right_frame_{};
    std::array<float, speech_frame> mic_frame_{};
    double raw_energy_ = 0.0;
    double out_energy_ = 0.0;
    std::uint64_t level_samples_ = 0;
};

}  // namespace auralith::voice
