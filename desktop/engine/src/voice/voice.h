#pragma once
// The microphone path as the control loop sees it: opening a named input (voice::start) or the
// page's capture fed through "micin" payloads (voice::spawn_processor), the open Mic, and the
// render tap's slot through which the voice processor reads the echo reference.
//
// This build has no speech processor: both openers fail with voice::not_in_this_build, which
// the control loop says as "mic: ..." and holds no microphone. The types are complete, so the
// control loop's side of the path is whole.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio.h"
#include "rt/ring.h"
#include "voice/stats.h"

namespace auralith::voice {

inline constexpr const char* not_in_this_build = "the voice processor is not available in this build";

// The reading end of the render tap (interleaved stereo of the main output), swapped by the
// control loop and start-up under the lock, read by the voice processor.
struct TapSlot {
    std::mutex mutex;
    rt::SampleConsumer ring;
};

// An open microphone. Releasing it sets the stop flag (the voice processor ends on it) and
// pauses its device stream, ignoring a failed pause.
struct Mic {
    std::string name;
    std::optional<std::string> note;  // said as a note line after "micup"
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::audio::Stream> stream;  // none for the page's capture
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;

    Mic() = default;
    Mic(const Mic&) = delete;
    Mic& operator=(const Mic&) = delete;
    ~Mic();
};

// The open Mic, or why there is none.
struct MicStart {
    std::unique_ptr<Mic> mic;
    std::string error;
};

// Says an "error" line with the text (the render callback's error sink).
using ErrorSink = std::function<void(std::string_view what)>;

// Opens the named input (exact name, then loose, else the default input) at its default
// configuration and starts the capture and the voice processor. level: 0 low, 1 moderate,
// 2 high, 4 off.
[[nodiscard]] MicStart start(std::string_view device, std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap,
                             rt::SampleProducer voice_out, std::shared_ptr<VoiceStats> stats, std::uint8_t level,
                             ErrorSink errors);

// Starts the voice processor over a capture ring the host feeds. None on success, else why.
[[nodiscard]] std::optional<std::string> spawn_processor(std::uint32_t capture_rate, rt::SampleConsumer capture,
                                                         std::shared_ptr<std::atomic<bool>> stop,
                                                         std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap,
                                                         rt::SampleProducer voice_out,
                                                         std::shared_ptr<VoiceStats> stats, std::uint8_t level);

}  // namespace auralith::voice
