#pragma once
// The voice processor's work, one turn at a time: what spawn_processor's thread does every
// 2 ms, apart from the sleep and the stop flag, so tests can drive it turn by turn.
//
// A turn drains the render tap (under its mutex, only while popping) and the capture ring,
// resamples both to 48000 Hz, feeds the speech processor in 10 ms frames, and pushes the
// processed voice into the voice output ring. Processor thread only.
//
// The render tap is filled when a buffer is rendered, a device latency before it is heard. The
// reference is held back until it is heard (VoiceStats::reference_heard), so that the
// canceller's delay covers only the path from the loudspeaker to the capture: the canceller
// keeps its echo filter and its delay search within about 100 ms, and a reference that leads by
// the device's latency as well would put an ordinary room beyond it. It goes in a little ahead
// (reference_lead_ns), because the canceller shifts its reference once the echo seems to come
// less than about 12 ms after it, and the heard instants wander by a few ms: with the lead,
// paths of 0 to about 90 ms stay inside its reach. The delay figure leaves the lead out.
//
// Once lined up, reference and capture frames go to the canceller one for one (it realigns its
// reference by whole blocks whenever what it was given before a capture frame runs ahead or
// behind), and the capture's time is its sample count on a timeline bounded by its earliest
// arrivals: a late wake-up of this thread or a capture handed over late moves nothing.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rt/ring.h"
#include "voice/lin.h"
#include "voice/speech.h"
#include "voice/stats.h"
#include "voice/voice.h"

namespace auralith::voice {

class VoiceTurns {
public:
    VoiceTurns(std::unique_ptr<Speech> speech, std::uint32_t capture_rate, rt::SampleConsumer capture,
               std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap, rt::SampleProducer voice_out,
               std::shared_ptr<VoiceStats> stats);

    // The most reference held back waiting to be heard: a published instant further ahead than
    // this is taken as this.
    static constexpr std::uint64_t max_hold_ns = 500'000'000;
    // How long before it is heard the reference reaches the canceller.
    static constexpr std::uint64_t reference_lead_ns = 16'000'000;
    // Reference and capture frames go one for one while they stay this close.
    static constexpr std::uint64_t step_slack_ns = 30'000'000;
    // Capture missing this long: the reference goes on without it.
    static constexpr std::uint64_t capture_gap_ns = 200'000'000;

    // One turn at now_ns (CLOCK_MONOTONIC): drains the render tap and the capture ring, then gives
    // the canceller each whole capture frame after the reference heard by its end.
    void turn(std::uint64_t now_ns);
    // Stores the canceller's figures and the levels measured since the last call.
    void publish_figures();

    [[nodiscard]] Speech& speech() noexcept { return *speech_; }

private:
    static std::uint64_t samples_ns(std::uint64_t samples) noexcept;  // at speech_rate
    // Notes that samples came into the capture accumulator by now_ns.
    void note_capture(std::uint64_t now_ns, std::size_t samples);
    // Pops the render tap into the reference accumulators and notes when their newest sample
    // is heard.
    void take_reference();
    // Pops the capture ring into the capture accumulator.
    void take_capture();
    // Gives the canceller the reference for a capture frame whose last sample came in at
    // captured_ns.
    void reference_for(std::uint64_t captured_ns);
    // How much later than captured_ns plus the lead the oldest whole reference frame is heard
    // (its middle); none when there is no whole frame.
    [[nodiscard]] std::optional<std::int64_t> oldest_reference_off(std::uint64_t captured_ns) const;
    // Gives the canceller every whole reference frame heard by t_ns plus the lead.
    void render_heard_by(std::uint64_t t_ns);
    // Gives the canceller the oldest whole reference frame.
    void render_frame();
    // Processes the oldest whole capture frame and pushes the voice out.
    void process_capture_frame();

    std::unique_ptr<Speech> speech_;
    rt::SampleConsumer capture_;
    std::shared_ptr<TapSlot> render_tap_;
    rt::SampleProducer voice_out_;
    std::shared_ptr<VoiceStats> stats_;
    double engine_rate_;
    // When the newest reference sample in the accumulators is heard (CLOCK_MONOTONIC ns); 0
    // while the render callback has said nothing.
    std::uint64_t reference_end_ns_ = 0;
    std::uint64_t last_turn_ns_ = 0;     // 0 before the first turn
    std::uint64_t last_capture_ns_ = 0;  // the last turn that had a capture frame; 0: none yet
    std::uint64_t last_capture_in_ns_ = 0;  // the last turn that took capture; 0: none yet
    std::uint64_t captured_total_ = 0;      // capture samples taken, at speech_rate
    // When capture sample 0 came in, on the capture's timeline (CLOCK_MONOTONIC ns).
    std::int64_t capture_base_ns_ = 0;
    bool in_step_ = false;               // reference and capture frames go one for one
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
