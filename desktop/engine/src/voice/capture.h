#pragma once
// The microphone's device side: the data callback that folds each device buffer to mono and
// pushes it into the capture ring, and the input callbacks that convert the device's sample
// format to float on the way. Both run on the input device's real-time thread: no allocation,
// no lock, no wait; every buffer they need is made when the stream is built.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio/audio.h"
#include "rt/ring.h"
#include "voice/stats.h"

namespace auralith::voice {

// The state of the mic data callback, shared by the stream's callbacks.
struct MicFeed {
    std::shared_ptr<std::atomic<bool>> stop;
    rt::SampleProducer capture;
    std::shared_ptr<VoiceStats> stats;
    std::uint16_t channels = 1;  // at least 1

    // Device thread. n interleaved samples; a trailing partial frame is ignored. Nothing at all
    // once the stop flag is raised.
    void operator()(const float* samples, std::size_t n) noexcept;
};

// Frames converted at a time for the integer formats.
inline constexpr std::size_t convert_frames = 1024;

// The device layer's input callback for the format, feeding feed; none for a format the
// microphone does not serve (it serves F32, I32, I16 and U16). The buffer's time is not used,
// so a buffer the layer could not date is captured like any other, and nothing is reported
// from the device thread.
[[nodiscard]] std::optional<platform::audio::InputCallback> mic_input_callback(platform::audio::SampleFormat format,
                                                                              std::shared_ptr<MicFeed> feed);

}  // namespace auralith::voice
