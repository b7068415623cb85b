#pragma once
// The live engine's rendering thread: the main output stream and its render callback.
//
// The stream opener builds the render state (the engine, its carry and the ring ends the
// rendering thread owns) and a main output stream whose device callback (one per sample
// format, converting to the device's integers where needed) calls the render callback once per
// device buffer. The callback measures its own timing, renders the buffer through render_block,
// feeds the cue writer, fills the tap ring and, while a microphone runs, the render tap, and
// publishes the pair that ties engine frames to the engine clock.
//
// Also here: the error sink that device code reports through, and the cue status sink.
//
// Threads: the opener runs on the control thread; RenderState::render runs on the device's
// real-time thread and never allocates, frees, locks or blocks (a closed cue road's writer is
// the one object it lets go of, through the report ring).

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/clock/clock.h"
#include "device/output.h"
#include "engine/back.h"
#include "engine/engine.h"
#include "engine/frame.h"
#include "command/command.h"
#include "cue/stats.h"
#include "pipe/out.h"
#include "rt/ring.h"
#include "voice/stats.h"

namespace auralith::live {

// Most frames one callback renders; the rest of a longer device buffer plays silence.
inline constexpr std::size_t max_callback_frames = engine::staging_frames;

// The device channels of the mains pair that the tap and the render tap take: 2p and 2p + 1
// when the device has them, else 0 and 1 (0 and 0 on a one-channel device).
struct PairChannels {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
};
[[nodiscard]] PairChannels mains_channels(std::uint64_t channels, std::uint64_t pair) noexcept;

// What the rendering thread shares with start-up, the control loop and the reports thread.
struct RenderShared {
    std::shared_ptr<engine::PositionSnapshot> snapshot = std::make_shared<engine::PositionSnapshot>();
    // Absolute frame of the next device buffer's first frame.
    std::shared_ptr<std::atomic<std::uint64_t>> frame_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Set by the control loop while a microphone (or the page's capture) runs.
    std::shared_ptr<std::atomic<bool>> mic_on = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<voice::VoiceStats> voice_stats = std::make_shared<voice::VoiceStats>();
};

// What the opener moves into the render state.
struct RenderParts {
    std::unique_ptr<engine::Engine> engine;
    command::CmdConsumer commands;
    engine::ReportWriter reports;
    rt::SampleProducer tap;         // four samples per frame: master tap L R, mains L R
    rt::SampleProducer render_tap;  // two samples per frame: mains L R
    RenderShared shared;
    std::uint64_t start_ns = 0;  // the engine clock's origin, on the render clock
    double rate = 0.0;           // Hz
    std::uint64_t channels = 0;  // device channels
};

class RenderState {
public:
    // Control thread: allocates the carry and the scratch buffers once. clock must outlive the
    // state (the system's monotonic clock in the engine, a manual one in tests).
    RenderState(RenderParts parts, const platform::clock::Clock& clock);

    // Rendering thread: one device buffer (interleaved floats; frames past the 4096th and a
    // remainder of fewer than `channels` samples are set to silence). delay_ns: how long until
    // the buffer is heard, by the device layer's estimate.
    void render(std::span<float> out, std::uint64_t delay_ns) noexcept;

    // Control thread, before the stream runs, and tests.
    [[nodiscard]] engine::Engine& engine() noexcept { return *parts_.engine; }
    [[nodiscard]] const RenderShared& shared() const noexcept { return parts_.shared; }

private:
    void push_cue(std::uint64_t n, std::uint64_t now_ns, std::uint64_t delay_ns) noexcept;
    // heard_ns: CLOCK_MONOTONIC instant at which the buffer's first frame is heard.
    void push_taps(std::span<const float> out, std::uint64_t n, std::uint64_t heard_ns) noexcept;

    RenderParts parts_;
    engine::Carry carry_;
    const platform::clock::Clock* clock_;
    bool has_last_end_ = false;
    std::uint64_t last_end_ns_ = 0;
    std::uint64_t last_frames_ = 0;
    std::vector<float> scratch_;  // 4 x 4096 samples for the tap and render tap pushes
};

class LiveStream;

struct OpenResult {
    std::unique_ptr<LiveStream> stream;  // built, paused
    std::string error;                   // the device layer's text when there is no stream
};

// Control thread: builds the render state and a main output stream on the device with
// config's rate and channel count, the device's sample format and config's buffer size (a
// fixed frame count, or 0 for the device's own). A format without a device callback says
// "unsupported sample format {name}" and fails with that text. Stream errors are said as
// "stream: {text}"; a lost device pauses the stream and says the device-lost text. The parts
// (the engine with them) are dropped when the open fails.
[[nodiscard]] OpenResult open_stream(platform::audio::Host& host, const platform::audio::DeviceInfo& device,
                                     const platform::audio::StreamConfig& config, RenderParts parts,
                                     pipe::LineSink& sink, const platform::clock::Clock& clock);

// A built main output stream with its render state. Destroying it closes the stream first, so
// no callback outlives the state.
class LiveStream {
public:
    ~LiveStream();
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    [[nodiscard]] platform::audio::Status start() { return stream_->start(); }
    [[nodiscard]] RenderState& state() noexcept { return *state_; }

private:
    LiveStream() = default;
    friend OpenResult open_stream(platform::audio::Host&, const platform::audio::DeviceInfo&,
                                  const platform::audio::StreamConfig&, RenderParts, pipe::LineSink&,
                                  const platform::clock::Clock&);
    std::shared_ptr<RenderState> state_;
    std::shared_ptr<device::StreamErrors> errors_;
    std::shared_ptr<device::OutputCallback> callback_;
    std::shared_ptr<device::LostHandler> lost_;
    std::unique_ptr<platform::audio::Stream> stream_;  // last: closed first
};

// The error sink: says error{what} for every text (the microphone opener reports through it).
class ErrorSink {
public:
    explicit ErrorSink(pipe::LineSink& sink) noexcept : sink_(&sink) {}
    void operator()(std::string_view what) const noexcept;

private:
    pipe::LineSink* sink_;
};

// A cue road's status sink, holding its device's name: says cuelost for an error text and
// cuestat for the road's figures.
class CueStatusSink {
public:
    CueStatusSink(pipe::LineSink& sink, std::string device) : sink_(&sink), device_(std::move(device)) {}
    void lost(std::string_view why) const noexcept;
    void stats(const cue::CueStats& figures) const noexcept;

private:
    pipe::LineSink* sink_;
    std::string device_;
};

}  // namespace auralith::live
