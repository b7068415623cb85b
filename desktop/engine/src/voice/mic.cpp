// voice::start: choosing and opening the microphone, and its device callbacks.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

#include "voice/capture.h"
#include "voice/voice.h"

namespace auralith::voice {

namespace audio = platform::audio;

void MicFeed::operator()(const float* samples, std::size_t n) noexcept {
    // Once the stop flag is seen, the buffer is neither pushed nor counted.
    if (stop->load(std::memory_order_acquire)) { return; }
    const std::size_t c = channels;
    // Integer division drops a trailing partial frame: 5 samples over 2 channels give 2 frames.
    const std::size_t frames = n / c;
    std::uint64_t dropped = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) { sum += samples[f * c + k]; }
        // Each frame becomes the mean of its channels, e.g. 0.5 and -0.1 give 0.2. When push
        // fails, that frame is counted as dropped and the loop moves on without waiting.
        if (!capture.push(sum / static_cast<float>(c))) { ++dropped; }
    }
    if (dropped != 0) { stats->mic_dropped.fetch_add(dropped, std::memory_order_relaxed); }
    // Counts every whole frame received, dropped ones included, with one atomic add per buffer
    // rather than per frame.
    stats->frames_in.fetch_add(frames, std::memory_order_relaxed);
}

namespace {

// Converts an integer buffer piece by piece, whole frames at a time, into a buffer made once.
template <class Sample, class Convert>
audio::InputCallback converting(std::shared_ptr<MicFeed> feed, Convert convert) {
    // The buffer holds convert_frames whole frames and is made here, when the stream is built, so
    // the device thread only reuses it. Copies of the callback share it through the shared
    // pointer.
    const std::size_t piece = convert_frames * feed->channels;
    auto buffer = std::make_shared<std::vector<float>>(piece);
    return [feed = std::move(feed), buffer = std::move(buffer), piece, convert](
               const void* data, std::size_t bytes, std::uint16_t, const audio::CallbackTime&) {
        const std::size_t n = bytes / sizeof(Sample);
        const auto* in = static_cast<const Sample*>(data);
        float* out = buffer->data();
        for (std::size_t done = 0; done < n;) {
            // Pieces are multiples of the channel count except possibly the last: with 2 channels,
            // 5000 samples go out as 2048, 2048 and 904.
            const std::size_t count = std::min(piece, n - done);
            for (std::size_t k = 0; k < count; ++k) { out[k] = convert(in[done + k]); }
            (*feed)(out, count);
            done += count;
        }
    };
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The wanted input: exact name, then either name containing the other without regard to case;
// none when nothing matches (or the list cannot be read).
std::optional<audio::DeviceInfo> named_input(audio::Host& host, std::string_view wanted) {
    // A device counts as an input only if it lists at least one input config; a config query that
    // fails leaves it out.
    const auto listed = host.devices();
    if (!listed.has_value()) { return std::nullopt; }
    std::vector<audio::DeviceInfo> inputs;
    for (const audio::DeviceInfo& d : *listed.value) {
        const auto configs = host.input_configs(d);
        if (configs.has_value() && !configs.value->empty()) { inputs.push_back(d); }
    }
    for (const audio::DeviceInfo& d : inputs) {
        // Exact matches are tried over all inputs before any case-insensitive match, so an exact
        // name wins even when an earlier device's name contains it.
        if (!d.name.empty() && d.name == wanted) { return d; }
    }
    const std::string want = lower(wanted);
    for (const audio::DeviceInfo& d : inputs) {
        const std::string name = lower(d.name);
        // Containment works either way: a wanted "usb mic" matches a device "USB Mic (2)", and a
        // wanted "USB Mic (2)" matches a device named "usb mic".
        if (name.find(want) != std::string::npos || want.find(name) != std::string::npos) { return d; }
    }
    return std::nullopt;
}

// The microphone's error routine and its device-lost handler, which first pauses the stream.
// One mutex keeps their lines apart.
class MicErrors {
public:
    explicit MicErrors(ErrorSink sink) : sink_(std::move(sink)) {}
    // A lost call before attach, or after attach(nullptr), finds no stream and only logs.
    void attach(audio::Stream* stream) noexcept { stream_.store(stream, std::memory_order_release); }

    void error(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (sink_) { sink_("mic stream: " + text); }
    }
    void lost() {
        // The pause happens before the mutex is taken, so it never waits behind an error line
        // being written.
        if (audio::Stream* s = stream_.load(std::memory_order_acquire)) { (void)s->pause(); }
        error(audio::device_lost_text);
    }

private:
    ErrorSink sink_;
    std::mutex mutex_;
    std::atomic<audio::Stream*> stream_{nullptr};
};

MicStart failed(std::string why) { return MicStart{nullptr, std::move(why)}; }

}  // namespace

std::optional<audio::InputCallback> mic_input_callback(audio::SampleFormat format, std::shared_ptr<MicFeed> feed) {
    switch (format) {
        case audio::SampleFormat::f32:
            return [feed = std::move(feed)](const void* data, std::size_t bytes, std::uint16_t,
                                            const audio::CallbackTime&) {
                (*feed)(static_cast<const float*>(data), bytes / sizeof(float));
            };
        case audio::SampleFormat::i32:
            return converting<std::int32_t>(std::move(feed), [](std::int32_t v) {
                return static_cast<float>(v) * 4.65661287e-10f;
            });
        case audio::SampleFormat::i16:
            return converting<std::int16_t>(std::move(feed), [](std::int16_t v) {
                return static_cast<float>(v) * 3.05175781e-05f;
            });
        case audio::SampleFormat::u16:
            return converting<std::uint16_t>(std::move(feed), [](std::uint16_t v) {
                // Flipping the top bit recentres the unsigned value: 32768 becomes 0 and 0 becomes
                // -32768, before the same scaling as i16.
                return static_cast<float>(static_cast<std::int16_t>(v ^ 0x8000u)) * 3.05175781e-05f;
            });
        // Any other format gives none, and start reports it as an unsupported mic sample format.
        default: return std::nullopt;
    }
}

MicStart start(std::string_view device, std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap,
               rt::SampleProducer voice_out, std::shared_ptr<VoiceStats> stats, std::uint8_t level,
               ErrorSink errors, const Services& services) {
    std::unique_ptr<audio::Host> host = services.open_host ? services.open_host() : audio::open_system_host();
    // A service that cannot be asked says so in its own words, not as a missing device.
    if (const auto listed = host->devices(); !listed.has_value()) { return failed("input devices: " + listed.error); }
    std::optional<audio::DeviceInfo> chosen;
    if (!device.empty()) { chosen = named_input(*host, device); }
    // A named device that matches nothing falls back to the default input rather than failing.
    if (!chosen) { chosen = host->default_input(); }
    if (!chosen) { return failed("no input device"); }

    auto mic = std::make_unique<Mic>();
    mic->name = chosen->name;
    const auto config = host->default_input_config(*chosen);
    if (!config.has_value()) { return failed("input config: " + config.error); }
    audio::StreamConfig c = *config.value;
    // A config reporting zero channels is treated as mono; MicFeed divides by this count.
    c.channels = std::max<std::uint16_t>(c.channels, 1);
    c.buffer_frames = 0;

    // Room for two samples per unit of rate, e.g. 96000 at 48000 Hz: about two seconds of the mono
    // frames MicFeed pushes.
    rt::SampleEnds capture = rt::make_sample_ring(static_cast<std::size_t>(c.rate_hz) * 2);
    // The feed holds the mic's stop flag, the same one later handed to spawn_processor.
    auto feed = std::make_shared<MicFeed>(MicFeed{mic->stop, std::move(capture.producer), stats, c.channels});
    std::optional<audio::InputCallback> input = mic_input_callback(c.format, std::move(feed));
    if (!input) { return failed(std::string("unsupported mic sample format ") + audio::format_name(c.format)); }

    // Shared by the error and lost lambdas, so both use the one mutex and the one attached stream
    // pointer.
    auto routines = std::make_shared<MicErrors>(std::move(errors));
    audio::StreamCallbacks callbacks;
    callbacks.input = std::move(*input);
    callbacks.error = [routines](const std::string& text) { routines->error(text); };
    callbacks.lost = [routines] { routines->lost(); };
    auto built = host->open_input(*chosen, c, std::move(callbacks));
    if (!built.has_value()) { return failed("build input stream: " + built.error); }
    mic->stream = std::move(*built.value);
    routines->attach(mic->stream.get());
    if (const audio::Status played = mic->stream->start(); !played.ok()) {
        // Detached before returning, since the stream goes away with mic; a later lost call then
        // finds no stream to pause.
        routines->attach(nullptr);
        return failed("mic play: " + played.error);
    }

    if (auto why = spawn_processor(c.rate_hz, std::move(capture.consumer), mic->stop, engine_rate,
                                   std::move(render_tap), std::move(voice_out), std::move(stats), level,
                                   services.processor_class, services.processor_started)) {
        // Same reason as above: the started stream is dropped with mic when the processor cannot
        // be spawned.
        routines->attach(nullptr);
        return failed(std::move(*why));
    }
    // The host moves into the Mic only on success, so it lives as long as the stream it opened.
    mic->host = std::move(host);
    mic->rate = c.rate_hz;
    mic->channels = c.channels;
    return MicStart{std::move(mic), {}};
}

}  // namespace auralith::voice
