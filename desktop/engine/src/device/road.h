#pragma once
// Cue roads: opening a cue output on a named device, watching it and closing it.
//
// The control loop starts one supervisor thread per "cueout" request that names a device. The
// supervisor starts the road thread ("skiv-cue"), which finds and opens the device, waits for
// its first callback and hands the engine's Writer and the "cueup" report back; the supervisor
// then leaves exactly one result in the cue results list. The road thread goes on watching the
// device every 50 ms, reports "cuestat" figures every 5 s, and ends with "cuelost" when the
// device fails or stops calling back, or quietly when its CueOut is dropped. It releases the
// stream itself, so no callback of the road runs after it has ended.
//
// Each road opens its own connection to the audio device layer (its own loop thread), kept
// alive with its stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio.h"
#include "platform/clock/clock.h"
#include "cue/supervisor.h"
#include "cue/writer.h"

namespace auralith::device {

// The road word said in "cueup": the device layer the cue device is driven through.
inline constexpr const char* road_word = "pulse";

// Where one road reports while it runs (made per requested device name).
struct CueStatus {
    std::function<void(std::string_view why)> lost;       // says "cuelost"
    std::function<void(const cue::CueStats&)> stats;      // says "cuestat"
};

struct RoadPorts {
    // Opens the road's own device layer connection; the system's when empty.
    std::function<std::unique_ptr<platform::audio::Host>()> open_host;
    std::function<CueStatus(const std::string& device)> make_status;
    // The clock the engine origin is on; the monotonic clock when null.
    const platform::clock::Clock* clock = nullptr;
};

// Starts a detached supervisor for one request; a thread that cannot be started ends the
// process.
void start_supervisor(cue::SupervisorRequest request, RoadPorts ports);

// The text the layer's stream errors leave for the watch, newest first. Any thread.
class ErrorSlot {
public:
    void put(std::string text);
    [[nodiscard]] std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

struct OpenedStream {
    std::unique_ptr<platform::audio::Stream> stream;  // built paused
    std::unique_ptr<cue::Writer> writer;
    std::shared_ptr<cue::Link> link;
};

struct RoadOpen {
    std::optional<OpenedStream> opened;
    std::string error;  // "sample format ..." or "build: ..." when nothing opened
};

// Builds the cue stream on device at config (its buffer_frames is the request: 64, or 0 for
// the device's own size) with a fresh cue ring, Link and Writer.
RoadOpen open_road(platform::audio::Host& host, const platform::audio::DeviceInfo& device,
                   const platform::audio::StreamConfig& config, double engine_rate, std::uint64_t main_extra_ns,
                   std::uint64_t cue_extra_ns, std::shared_ptr<ErrorSlot> errors, std::uint64_t pair,
                   std::uint64_t origin_ns);

}  // namespace auralith::device
