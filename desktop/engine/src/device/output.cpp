/*
 * Adapts the engine's float render body to a device's output callback for four sample formats, and
 * provides the helpers that this callback and the start-up probe share. The device layer calls
 * OutputCallback::operator() with a raw byte buffer, which it turns into sample and frame counts.
 * It then picks a latency, which is the layer's playback delay or else the buffer's own duration.
 * The body then fills floats, either in place for f32 or in the conversion buffer allocated at
 * construction, and integer formats are converted back with the rest padded with format-specific
 * silence. StreamErrors serialises reports from the callback's failure path and LostHandler under
 * one mutex. output_plays opens a throwaway silent stream and polls an atomic flag its callback
 * sets.
 */
#include "device/output.h"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <thread>

#include "common/rtguard/rtguard.h"

namespace auralith::device {

using platform::audio::SampleFormat;

// A zero rate gives zero latency rather than dividing by zero. For example, 512 frames at 48000 Hz
// gives d = 0.0106666…, whole = 0 and nanos = 10666666.
Latency buffer_latency(std::size_t frames, std::uint32_t rate) noexcept {
    if (rate == 0) { return {}; }
    const double d = static_cast<double>(frames) / static_cast<double>(rate);
    const double whole = std::floor(d);
    Latency l;
    l.seconds = static_cast<std::uint64_t>(whole);
    l.nanos = static_cast<std::uint32_t>((d - whole) * 1e9);  // truncated toward zero
    // Floating rounding in (d - whole) * 1e9 could reach 1e9, so this clamp keeps the field a
    // valid sub-second count.
    if (l.nanos >= 1'000'000'000u) { l.nanos = 999'999'999u; }
    return l;
}

// For example, 2'500'000'000 ns splits into {2, 500'000'000}.
Latency split_ns(std::uint64_t ns) noexcept {
    return Latency{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

std::int32_t to_i32(float s) noexcept {
    // 2147483648.0f is exactly 2^31, so 1.0 scales to a value one past INT32_MAX. The bounds are
    // checked before the cast because converting an out-of-range float to an integer is undefined
    // behaviour.
    const float v = s * 2147483648.0f;
    // NaN compares false against both bounds and would otherwise reach the cast.
    if (std::isnan(v)) { return 0; }
    if (v >= 2147483648.0f) { return 2147483647; }
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int. For example,
    // -1.0 lands exactly here.
    if (v <= -2147483648.0f) { return -2147483647 - 1; }
    return static_cast<std::int32_t>(v);
}

std::int16_t to_i16(float s) noexcept {
    // Clamping happens before the cast, which truncates toward zero. For example, 0.5 gives 16384,
    // 1.0 gives 32768 and is clamped to 32767, and -0.00001 gives -0.32768, which becomes 0.
    float v = s * 32768.0f;
    if (std::isnan(v)) { return 0; }
    if (v < -32768.0f) { v = -32768.0f; }
    if (v > 32767.0f) { v = 32767.0f; }
    return static_cast<std::int16_t>(v);
}

std::uint16_t to_u16(float s) noexcept {
    // Flipping the top bit maps signed to offset binary. For example, -32768 gives 0, 0 gives
    // 32768 and 32767 gives 65535, and NaN goes through to_i16's 0 to give 32768.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(s)) ^ 0x8000u);
}

// The lock is held across the call to say_, so concurrent reports come out as whole lines. An
// empty say_ drops the report.
void StreamErrors::report(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string what = "stream: ";
    what += text;
    if (say_) { say_(what); }
}

bool output_format_supported(SampleFormat format) noexcept {
    return format == SampleFormat::f32 || format == SampleFormat::i32 || format == SampleFormat::u16 ||
           format == SampleFormat::i16;
}

OutputCallback::OutputCallback(SampleFormat format, std::uint16_t channels, std::uint32_t rate, RenderBody body,
                               std::shared_ptr<StreamErrors> errors)
    : format_(format),
      bytes_per_sample_(platform::audio::bytes_per_sample(format)),
      rate_(rate),
      body_(std::move(body)),
      errors_(std::move(errors)) {
    // Only the integer formats get this buffer, sized channels x max_render_frames samples; f32
    // renders straight into the device buffer. Because it is never resized, the device-thread call
    // does not allocate.
    if (format_ != SampleFormat::f32) { convert_.assign(static_cast<std::size_t>(channels) * max_render_frames, 0.0f); }
}

// from and count are in samples, not bytes. All-zero bytes are silence for every format but u16,
// including 0.0f for f32.
void write_silence(SampleFormat format, void* data, std::size_t from, std::size_t count) noexcept {
    if (count == 0) { return; }
    if (format == SampleFormat::u16) {
        auto* out = static_cast<std::uint16_t*>(data) + from;
        std::fill(out, out + count, std::uint16_t{0x8000});
        return;
    }
    const std::size_t bytes = platform::audio::bytes_per_sample(format);
    std::memset(static_cast<unsigned char*>(data) + from * bytes, 0, count * bytes);
}

int OutputCallback::operator()(void* data, std::size_t bytes, std::uint16_t channels,
                               const platform::audio::CallbackTime& time) noexcept {
    // Bytes beyond a whole sample are ignored. Zero channels gives zero frames, so the latency
    // becomes zero while n still counts samples.
    const std::size_t n = bytes / bytes_per_sample_;
    const std::size_t frames = channels != 0 ? n / channels : 0;
    if (!time.valid) {
        // A buffer that cannot be rendered is played as silence, never as whatever it held.
        write_silence(format_, data, 0, n);
        // Off the normal path: the report allocates, as it would on any platform.
        rtguard::Pause off;
        // errors_ may be null, in which case the failure is only returned as a status.
        if (errors_) { errors_->report("the buffer's host time cannot be converted"); }
        return status_bad_time;
    }
    // The layer's own playback instant when it gives one (the server's queue and the device's
    // latency counted), else the buffer's duration.
    const Latency latency =
        time.playback_ns != 0 ? split_ns(platform::audio::playback_delay_ns(time, frames, rate_)) : buffer_latency(frames, rate_);
    // The f32 path has no size cap; the body gets the whole device buffer.
    if (format_ == SampleFormat::f32) {
        body_(std::span<float>(static_cast<float*>(data), n), latency);
        return status_ok;
    }
    // For example, stereo 5000 frames is 10000 samples against a convert_ of 8192, so the body
    // fills 8192 while the latency is still computed from all 5000 frames.
    const std::size_t m = std::min(n, convert_.size());
    body_(std::span<float>(convert_.data(), m), latency);
    switch (format_) {
        case SampleFormat::i32: {
            auto* out = static_cast<std::int32_t*>(data);
            for (std::size_t i = 0; i < m; ++i) { out[i] = to_i32(convert_[i]); }
            break;
        }
        case SampleFormat::i16: {
            auto* out = static_cast<std::int16_t*>(data);
            for (std::size_t i = 0; i < m; ++i) { out[i] = to_i16(convert_[i]); }
            break;
        }
        case SampleFormat::u16: {
            auto* out = static_cast<std::uint16_t*>(data);
            for (std::size_t i = 0; i < m; ++i) { out[i] = to_u16(convert_[i]); }
            break;
        }
        default: break;
    }
    // When everything fits, n - m is 0 and write_silence returns at once.
    write_silence(format_, data, m, n - m);  // past the conversion buffer: silence, not stale samples
    return status_ok;
}

// The lambda captures this, so the OutputCallback must outlive the stream and stay at one address.
// The int status is dropped here.
platform::audio::OutputCallback OutputCallback::as_device_callback() {
    return [this](void* data, std::size_t bytes, std::uint16_t channels, const platform::audio::CallbackTime& time) {
        (*this)(data, bytes, channels, time);
    };
}

// This acquire load pairs with attach's release store. A loss before attach only reports.
void LostHandler::operator()() {
    if (platform::audio::Stream* s = stream_.load(std::memory_order_acquire); s != nullptr) {
        (void)s->pause();  // a failed pause changes nothing: the device is gone either way
    }
    if (errors_) { errors_->report(platform::audio::device_lost_text); }
}

// The played flag and stream slot live in shared_ptrs, so the callbacks copied into the stream own
// them and no locals of this frame.
std::optional<std::string> output_plays(platform::audio::Host& host, const platform::audio::DeviceInfo& device) {
    auto played = std::make_shared<std::atomic<bool>>(false);
    const auto config = host.default_output_config(device);
    if (!config.has_value()) { return "output config: " + config.error; }
    platform::audio::StreamConfig c = *config.value;
    // Zero asks the device for its own buffer size instead of a requested block.
    c.buffer_frames = 0;  // the device's own buffer size
    // Lets the lost callback pause the stream. The slot is null until the stream exists and is
    // cleared before it is destroyed, so a late loss finds nothing to pause.
    auto stream_slot = std::make_shared<std::atomic<platform::audio::Stream*>>(nullptr);
    platform::audio::StreamCallbacks cb;
    const platform::audio::SampleFormat format = c.format;
    // The format is captured by value, so the callback writes the device format's own silence.
    cb.output = [played, format](void* data, std::size_t bytes, std::uint16_t, const platform::audio::CallbackTime& t) {
        // Silence in the device's own format (unsigned 16-bit is 0x8000, not 0), dated or not.
        write_silence(format, data, 0, bytes / platform::audio::bytes_per_sample(format));
        // Only a datable buffer counts as played, although every buffer is silenced first.
        if (!t.valid) { return; }
        played->store(true, std::memory_order_release);
    };
    // Stream errors are ignored here; success or failure is decided by the played flag alone.
    cb.error = [](const std::string&) {};
    cb.lost = [stream_slot] {
        if (auto* s = stream_slot->load(); s != nullptr) { (void)s->pause(); }
    };
    auto built = host.open_output(device, c, std::move(cb));
    if (!built.has_value()) { return "start: " + built.error; }
    std::unique_ptr<platform::audio::Stream> stream = std::move(*built.value);
    // Published only once open_output has returned the stream.
    stream_slot->store(stream.get());
    (void)stream->start();  // a failed start shows as silence below
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::string> result;
    // The timeout is checked before the flag on each pass, with 5 ms sleeps, so a device that
    // never calls back gives up after about 400 polls.
    for (;;) {
        if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(2)) {
            result = "no sound from it in 2 s";
            break;
        }
        if (played->load(std::memory_order_acquire)) { break; }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cleared before the reset, so the lost callback cannot reach a destroyed stream.
    stream_slot->store(nullptr);
    stream.reset();  // closed on every path, before the caller builds its own stream
    return result;
}

}  // namespace auralith::device
