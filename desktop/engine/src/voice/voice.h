#pragma once
// The microphone path as the control loop sees it: opening a named input (voice::start) or the
// page's capture fed through "micin" payloads (voice::spawn_processor), the open Mic, and the
// render tap's slot through which the voice processor reads the echo reference.
//
// Threads: the control loop calls the openers and owns the Mic. The microphone's device
// callbacks run on its device thread and never allocate, lock or wait; the voice processor is a
// detached thread of its own per microphone (processor.h), ending on the Mic's stop flag.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio.h"
#include "rt/ring.h"
#include "rt/threads.h"
#include "voice/stats.h"

namespace auralith::voice {

// The reading end of the render tap (interleaved stereo of the main output), swapped by the
// control loop and start-up under the lock, read by the voice processor.
struct TapSlot {
    std::mutex mutex;
    rt::SampleConsumer ring;
};

// An open microphone. Releasing it sets the stop flag (the voice processor ends on it), pauses
// its device stream, ignoring a failed pause, and closes it; it does not wait for the processor.
struct Mic {
    std::string name;
    std::optional<std::string> note;  // said as a note line after "micup"
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // The microphone's own connection to the audio service (its own loop thread), kept as long
    // as its stream; declared first so that the stream closes before it.
    std::unique_ptr<platform::audio::Host> host;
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

// What the openers take from the program around them; tests put a fake device layer here.
struct Services {
    // Opens a connection to the audio service; empty: the system's.
    std::function<std::unique_ptr<platform::audio::Host>()> open_host;
    // The voice processor thread's class, and what it calls first with the errno of a refused
    // class (0: granted or none asked); empty: nothing.
    rt::ThreadClass processor_class = rt::ThreadClass::normal;
    std::function<void(int class_refused)> processor_started;
};

// Opens the named input (exact name, then loose, else the default input) at its default
// configuration and starts the capture and the voice processor. It waits for the audio service
// (call it off the control loop); a service whose device list cannot be read fails with
// "input devices: <the service's words>". level: 0 low, 1 moderate,
// 2 high, 3 very high, 4 off. Stream errors and the loss of the device reach errors as
// "mic stream: ..." from the device layer's threads.
[[nodiscard]] MicStart start(std::string_view device, std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap,
                             rt::SampleProducer voice_out, std::shared_ptr<VoiceStats> stats, std::uint8_t level,
                             ErrorSink errors, const Services& services = {});

// Starts the voice processor over a mono capture ring at capture_rate (the microphone's, or one
// the host feeds): echo reference from the render tap, processed 48000 Hz voice into voice_out,
// until stop is raised. None on success, else why ("audio processing: ...").
[[nodiscard]] std::optional<std::string> spawn_processor(std::uint32_t capture_rate, rt::SampleConsumer capture,
                                                         std::shared_ptr<std::atomic<bool>> stop,
                                                         std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap,
                                                         rt::SampleProducer voice_out,
                                                         std::shared_ptr<VoiceStats> stats, std::uint8_t level,
                                                         rt::ThreadClass thread_class = rt::ThreadClass::normal,
                                                         std::function<void(int class_refused)> started = {});

}  // namespace auralith::voice
