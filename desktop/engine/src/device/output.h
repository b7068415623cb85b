#pragma once
// The main output's device callbacks: one per device sample format (32-bit float, 32-bit signed,
// 16-bit unsigned, 16-bit signed). Each hands the buffer to the engine's render body as 32-bit
// floats with the buffer's latency and converts the result into the device's format. The latency
// is the device layer's own estimate of how long until the buffer is heard where it gives one
// (PulseAudio's: its queue and the sink's latency), else the buffer's duration. Also the
// device-lost handler of the main output and `output_plays`, the start-up probe that a named
// device really calls back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.h"

namespace auralith::device {

// A duration split as the device layer gives it: whole seconds and nanoseconds.
struct Latency {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    [[nodiscard]] std::uint64_t total_ns() const noexcept { return seconds * 1'000'000'000u + nanos; }
};

// The buffer's latency: its own duration, frames / rate seconds in double precision, the
// nanoseconds truncated toward zero.
Latency buffer_latency(std::size_t frames, std::uint32_t rate) noexcept;
Latency split_ns(std::uint64_t ns) noexcept;

// Conversions from a rendered float sample.
std::int32_t to_i32(float s) noexcept;   // x 2^31, truncated, saturated; NaN gives 0
std::int16_t to_i16(float s) noexcept;   // x 32768, clamped, truncated; NaN gives 0
std::uint16_t to_u16(float s) noexcept;  // the I16 value with its top bit flipped; NaN gives 32768

// The stream's error routine: says "error" lines with "stream: " and the text. The callbacks'
// failure path and the device-lost handler share its lock, so their reports never interleave.
class StreamErrors {
public:
    using Say = std::function<void(std::string_view what)>;
    explicit StreamErrors(Say say) : say_(std::move(say)) {}
    void report(std::string_view text);

private:
    std::mutex mutex_;
    Say say_;
};

// Render thread: fills every sample of the slice (interleaved, device channel order).
using RenderBody = std::function<void(std::span<float> samples, Latency latency)>;

// Samples in the conversion buffer of the integer formats: the most the render body fills.
inline constexpr std::size_t max_render_frames = 4096;

// One main output callback. Built on the control thread (the conversion buffer is allocated
// then, zeroed, and never resized); called on the device's thread.
class OutputCallback {
public:
    static constexpr int status_ok = 0;
    static constexpr int status_bad_time = -1500;

    OutputCallback(platform::audio::SampleFormat format, std::uint16_t channels, std::uint32_t rate, RenderBody body,
                   std::shared_ptr<StreamErrors> errors);

    // Device thread. Returns status_ok after a rendered buffer; status_bad_time when the buffer
    // cannot be dated (then the body is not called and the buffer is filled with silence).
    // Integer samples past the conversion buffer are silence too.
    int operator()(void* data, std::size_t bytes, std::uint16_t channels, const platform::audio::CallbackTime& time) noexcept;

    // For the device layer's callback slot.
    platform::audio::OutputCallback as_device_callback();

private:
    platform::audio::SampleFormat format_;
    std::size_t bytes_per_sample_;
    std::uint32_t rate_;
    RenderBody body_;
    std::shared_ptr<StreamErrors> errors_;
    std::vector<float> convert_;  // channels x 4096 for the integer formats
};

// The formats a main output callback exists for.
bool output_format_supported(platform::audio::SampleFormat format) noexcept;

// Writes count samples of silence in the device's own format from sample from: zero, except
// unsigned 16-bit, whose silence is 32768. Real-time safe.
void write_silence(platform::audio::SampleFormat format, void* data, std::size_t from, std::size_t count) noexcept;

// The main output's device-lost handler: pauses the stream (ignoring a failure), then reports
// the loss through the stream's error routine. The stream is attached once it exists.
class LostHandler {
public:
    explicit LostHandler(std::shared_ptr<StreamErrors> errors) : errors_(std::move(errors)) {}
    void attach(platform::audio::Stream* stream) noexcept { stream_.store(stream, std::memory_order_release); }
    void operator()();

private:
    std::shared_ptr<StreamErrors> errors_;
    std::atomic<platform::audio::Stream*> stream_{nullptr};
};

// Checks that a device really plays: builds a silent stream at its default output configuration
// and its own buffer size, starts it and waits up to 2 s (polling every 5 ms) for a first
// callback. None on success, else the failure text.
std::optional<std::string> output_plays(platform::audio::Host& host, const platform::audio::DeviceInfo& device);

}  // namespace auralith::device
