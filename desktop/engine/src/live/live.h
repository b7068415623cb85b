#pragma once
// Live mode: the engine on the main output device.
//
// Start-up chooses and checks the device, fixes the output configuration and the buffer size
// (AURALITH_BLOCK, or the device's own after a refused first build), creates every ring and
// shared block, builds the engine, opens and starts the output stream and says "hello". Then
// the worker threads start (loader, reports, mic and tap writer, command reader, bulk lane) and
// the main thread becomes the control loop, whose device side (microphone, cue outputs, output
// listing) is LiveDevices. A start-up device failure ends the process with status 2 after an
// error line and a bye line; the end of input or "quit" ends it with status 0 after bye.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio.h"
#include "platform/clock/clock.h"
#include "cue/supervisor.h"
#include "engine/back.h"
#include "control/control.h"
#include "live/mic_opening.h"
#include "live/render_callback.h"
#include "control/reports.h"
#include "live/startup.h"
#include "command/command.h"
#include "pipe/out.h"
#include "control/reader.h"
#include "rt/ring.h"
#include "voice/voice.h"

namespace auralith::live {

// The control loop's device side in live mode. Control-loop thread only.
class LiveDevices final : public control::Devices {
public:
    struct Ports {
        pipe::LineSink* sink = nullptr;
        double engine_rate = 48000.0;
        std::uint64_t start_ns = 0;  // the engine clock's origin, for cue outputs
        std::string main_device;     // the main output's name, handed to every cue supervisor
        std::shared_ptr<std::atomic<bool>> mic_on;
        std::shared_ptr<voice::VoiceStats> stats;
        std::shared_ptr<voice::TapSlot> render_tap;
        std::shared_ptr<control::VoiceOutSlot> voice_out;
        std::shared_ptr<control::PageSlot> page;
        // Each cue road and each microphone opens its own connection to the audio service, and
        // the output listers share one; the system's when empty.
        std::function<std::unique_ptr<platform::audio::Host>()> open_host;
        // How long a named microphone may take to open (see mic_opening.h).
        std::chrono::milliseconds mic_limit = mic_open_limit;
    };

    explicit LiveDevices(Ports ports);
    // Releases the held cue output (waiting for its road) and lets the held microphone go (it
    // closes on a dropper thread).
    ~LiveDevices() override;

    void poll(control::Commands& commands) override;
    void mic(const pipe::In::Mic& line, control::Commands& commands) override;
    void cue_out(const pipe::In::CueOut& line, control::Commands& commands) override;
    void outputs() override;

    // Drops the held cue output and microphone now (the end of the loop).
    void release() noexcept;

    [[nodiscard]] std::uint64_t cue_id() const noexcept { return cue_id_; }
    // Where supervisor threads leave their results.
    [[nodiscard]] const std::shared_ptr<cue::CueResults>& cue_results() const noexcept { return cue_results_; }
    [[nodiscard]] bool mic_held() const noexcept { return mic_ != nullptr; }
    // Whether a named microphone is opening (its answer not yet said).
    [[nodiscard]] bool mic_opening() const noexcept { return mic_openings_.pending(); }

private:
    // Lets the held microphone go (on a dropper thread) and forgets one that is opening.
    void drop_mic() noexcept;
    // Holds the opened microphone and says micup (and its note), or says why there is none.
    void install_mic(voice::MicStart started);
    // Starts the cue supervisor for a "cueout" line with a device, under the given cue id.
    void start_cue(const pipe::In::CueOut& line, std::uint64_t id);
    [[nodiscard]] voice::Services mic_services(pipe::LineSink& sink) const;

    Ports ports_;
    std::shared_ptr<cue::CueResults> cue_results_ = std::make_shared<cue::CueResults>();
    std::unique_ptr<cue::CueOut> cue_;
    std::unique_ptr<voice::Mic> mic_;
    MicOpenings mic_openings_;
    std::uint64_t cue_id_ = 0;
    // One cue output opens at a time: the id of the supervisor whose result is awaited, and
    // the latest request that came meanwhile (it replaces any earlier one that waited). A
    // burst of "cueout" lines thus never opens a burst of connections to the audio service,
    // which refuses connections past its limit, so that a device that is there looked missing.
    std::optional<std::uint64_t> cue_opening_;
    std::optional<pipe::In::CueOut> cue_waiting_;
    // Every output lister lists through this one connection, made with the first "outputs".
    std::shared_ptr<device::OutputLister> lister_;
};

// Everything live start-up needs from outside, so tests can run it on a fake device layer.
struct StartOptions {
    platform::audio::Host* host = nullptr;
    std::string requested_device;       // empty: the default output
    const char* block_env = nullptr;    // AURALITH_BLOCK's value, null when unset
    pipe::LineSink* sink = nullptr;     // standard output when null
    const platform::clock::Clock* clock = nullptr;  // the monotonic clock when null
    startup::Probe probe;               // device::output_plays when empty
    bool bulk_lane = true;              // open the bulk lane's listener
};

// What start-up made, with the stream playing and hello said.
struct Started {
    std::unique_ptr<LiveStream> stream;
    RenderShared shared;
    std::uint64_t start_ns = 0;
    std::string device_name;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t buffer_frames = 0;  // as said in hello: 0 at the device's own block
    std::uint32_t block = 0;          // the block asked for first
    // Ring ends for the threads that start after hello.
    command::CmdProducer commands;
    engine::ReportReader reports;
    rt::SampleConsumer tap;
    rt::SampleProducer voices;
    std::shared_ptr<voice::TapSlot> render_tap;
    control::BulkListener bulk;
};

// The outcome of start-up: the running parts, or the bye reason of a fatal failure (its error
// line already said).
struct StartResult {
    std::unique_ptr<Started> started;
    std::string fatal;
};

// Live start-up up to and including the hello line.
[[nodiscard]] StartResult start_live(const StartOptions& options);

// The whole live mode: start-up, worker threads, the control loop and the ending. Never
// returns: the process ends with bye and status 0, or status 2 after a start-up failure.
[[noreturn]] void run_live(int argc, const char* const* argv);
// The same on a given device layer and sink (standard input is still the command input).
[[noreturn]] void run_live(const StartOptions& options);

}  // namespace auralith::live
