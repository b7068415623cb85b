/*
 * Renders each device buffer on the device's real-time thread and builds the stream that drives
 * it. RenderState::render reads the clock once, checks how late it began against the previous
 * callback's end, renders at most max_callback_frames through engine::render_block and silences
 * the rest. It then feeds the cue writer and the two tap rings and publishes timing and frame
 * counts to the shared snapshot, keeping the end time and frame count of each call for the next
 * call's gap check. open_stream, on the control thread, builds the RenderState, wraps it in a
 * format-specific output callback with shared error and lost handlers, and opens the host stream,
 * all held by LiveStream.
 */
#include "live/render_callback.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE__)
#endif

#include "cue/writer.h"
#include "common/rtguard/rtguard.h"
#include "platform/thread/thread.h"

namespace auralith::live {

namespace {

// Seconds (or any duration in ns as a double) to a u64 count, truncated and saturating:
// negative and NaN give 0.
std::uint64_t saturating_u64(double v) noexcept {
    // Any comparison with NaN is false, so this one test sends NaN as well as zero and negatives
    // to 0.
    if (!(v > 0.0)) { return 0; }
    // 2^64 as a double: casting a value at or above it to u64 is undefined, so it saturates
    // instead.
    if (v >= 18446744073709551616.0) { return std::numeric_limits<std::uint64_t>::max(); }
    return static_cast<std::uint64_t>(v);
}

// Truncated: 256 frames at 48000 Hz give 256 / 48000 * 1e9 = 5,333,333.33, so 5,333,333 ns.
std::uint64_t frames_ns(std::uint64_t frames, double rate) noexcept {
    return saturating_u64(static_cast<double>(frames) / rate * 1e9);
}

// Keeps a clock reading earlier than the reference from wrapping to a huge unsigned value.
std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

void atomic_max(std::atomic<std::uint64_t>& word, std::uint64_t v) noexcept {
    // On failure compare_exchange_weak reloads `seen`, so the loop ends once the stored value is
    // at least v or the store succeeds; relaxed order suffices because only the value itself is
    // read.
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (seen < v && !word.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {}
}

}  // namespace

PairChannels mains_channels(std::uint64_t channels, std::uint64_t pair) noexcept {
    // Pair p means channels 2p and 2p + 1 only when both exist: 6 channels, pair 2 give 4 and 5,
    // while 5 channels, pair 2 fall back to 0 and 1. Testing pair < channels / 2 first also keeps
    // 2 * pair from overflowing for a huge pair.
    const std::uint64_t off = (pair < channels / 2 && 2 * pair + 1 < channels) ? 2 * pair : 0;
    return {off, channels <= 1 ? off : off + 1};
}

// parts_ is declared first, so it is already moved in when carry_ reads its channel count; carry_
// and the body both turn 0 channels into 1, which render divides by.
RenderState::RenderState(RenderParts parts, const platform::clock::Clock& clock)
    : parts_(std::move(parts)),
      carry_(parts_.channels == 0 ? 1 : parts_.channels),
      clock_(&clock),
      scratch_(4 * max_callback_frames, 0.0f) {
    if (parts_.channels == 0) { parts_.channels = 1; }
}

void RenderState::render(std::span<float> out, std::uint64_t delay_ns) noexcept {
    rtguard::Scope realtime;
    // One reading serves the gap check, the engine time and the taps' heard time.
    const std::uint64_t now = clock_->now_ns();
    platform::thread::flush_denormals();  // a decaying tail must not slow the callback down
    engine::PositionSnapshot& snap = *parts_.shared.snapshot;
    const double rate = parts_.rate;
    const std::uint64_t channels = parts_.channels;

    // A callback that begins more than half a buffer late counts as a gap.
    if (has_last_end_) {
        // p is how long the previous buffer lasted; the gap counts only when the idle time exceeds
        // p + p/2 (7,999,999 ns for 256 frames at 48 kHz), and the worst records how far past one
        // period it began.
        const std::uint64_t p = frames_ns(last_frames_, rate);
        const std::uint64_t g = sub_or_zero(now, last_end_ns_);
        if (g > p + p / 2) {
            snap.gaps.fetch_add(1, std::memory_order_relaxed);
            atomic_max(snap.gap_worst_ns, g - p);
        }
    }

    // The absolute frame of this buffer's first frame, advanced at the end of the call.
    const std::uint64_t frame0 = parts_.shared.frame_counter->load(std::memory_order_relaxed);
    const std::uint64_t since = sub_or_zero(now, parts_.start_ns);
    // since is on the engine clock's origin; heard adds the device's latency estimate to it.
    const std::uint64_t heard = since + delay_ns;
    const double t0_ms = static_cast<double>(since) / 1e6;

    // Whole frames only, capped: 201 samples on two channels give 100 frames with the last sample
    // silenced, and 8192 frames give 4096.
    const std::uint64_t n = std::min<std::uint64_t>(out.size() / channels, max_callback_frames);
    const std::span<float> rendered = out.first(n * channels);
    engine::render_block(*parts_.engine, carry_, parts_.commands, parts_.reports, snap, rendered, t0_ms, channels,
                         frame0);
    // Whatever the engine did not render plays as silence, never as the device's old contents.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(rendered.size()), out.end(), 0.0f);

    engine::Engine& e = *parts_.engine;
    // The cue writer is fed only when the carry has staged at least this buffer's n frames.
    if (e.cue_writer && carry_.cue_live() && carry_.staged() >= n) { push_cue(n, since, delay_ns); }
    // A writer whose road has closed goes to the report ring rather than being freed here on the
    // real-time thread.
    if (e.cue_writer && e.cue_writer->link && e.cue_writer->closed()) {
        parts_.reports.push(engine::retired_writer(std::move(e.cue_writer)));
    }
    // The taps get the heard time on the render clock (now plus latency), not the engine-relative
    // `heard`.
    push_taps(rendered, n, now + delay_ns);

    const std::uint64_t period = frames_ns(n, rate);
    // Ties the frame after this buffer to the engine-clock time it is heard: for since = 10 ms and
    // delay = 2 ms, 256 frames give 12 ms + 5,333,333 ns.
    snap.clock.publish(heard + period, frame0 + n);
    parts_.shared.frame_counter->store(frame0 + n, std::memory_order_relaxed);
    snap.frame_end.store(frame0 + n, std::memory_order_relaxed);
    // A second clock reading measures how long the render itself took; an over is a call slower
    // than the audio it produced.
    const std::uint64_t took = sub_or_zero(clock_->now_ns(), now);
    snap.cb_ns.store(took, std::memory_order_relaxed);
    snap.period_ns.store(period, std::memory_order_relaxed);
    if (took > period) { snap.overs.fetch_add(1, std::memory_order_relaxed); }
    // A first call of 0 frames stores 0, so cb_first keeps the first nonzero buffer size.
    if (snap.cb_first.load(std::memory_order_relaxed) == 0) { snap.cb_first.store(n, std::memory_order_relaxed); }
    snap.cb_frames.store(n, std::memory_order_relaxed);

    // Read after the work, so the next call's gap measures only the idle time between callbacks.
    last_end_ns_ = clock_->now_ns();
    has_last_end_ = true;
    last_frames_ = n;
}

void RenderState::push_cue(std::uint64_t n, std::uint64_t now_ns, std::uint64_t delay_ns) noexcept {
    // The time passed is since the engine clock's origin, not the raw clock reading.
    parts_.engine->cue_writer->push(carry_.cue_staged().data(), n, now_ns, static_cast<double>(delay_ns));
}

void RenderState::push_taps(std::span<const float> out, std::uint64_t n, std::uint64_t heard_ns) noexcept {
    if (n == 0) { return; }
    const std::uint64_t channels = parts_.channels;
    const PairChannels pair = mains_channels(channels, parts_.engine->mixer.route.mains_pair);
    const std::uint64_t off = pair.left;
    const std::uint64_t right = pair.right;

    // The tap ring takes the whole buffer or nothing of it.
    if (parts_.tap && parts_.tap.free() >= 4 * n) {
        const std::span<const float> tap = carry_.tap_staged();
        const std::uint64_t staged = carry_.staged();
        for (std::uint64_t j = 0; j < n; ++j) {
            float* s = &scratch_[4 * j];
            // The master tap comes from the carry's staging, zero past the frames it staged.
            s[0] = j < staged ? tap[2 * j] : 0.0f;
            s[1] = j < staged ? tap[2 * j + 1] : 0.0f;
            s[2] = out[j * channels + off];
            s[3] = out[j * channels + right];
        }
        parts_.tap.push(scratch_.data(), 4 * n);
    }

    // The render tap (the voice path's echo reference) takes what fits and counts the rest.
    if (parts_.render_tap && parts_.shared.mic_on->load(std::memory_order_relaxed)) {
        // Takes as many whole stereo frames as fit; the rest are counted as dropped below.
        const std::uint64_t fit = std::min<std::uint64_t>(n, parts_.render_tap.free() / 2);
        for (std::uint64_t j = 0; j < fit; ++j) {
            scratch_[2 * j] = out[j * channels + off];
            scratch_[2 * j + 1] = out[j * channels + right];
        }
        const std::uint64_t pushed = parts_.render_tap.push(scratch_.data(), 2 * fit) / 2;
        voice::VoiceStats& stats = *parts_.shared.voice_stats;
        if (pushed < n) { stats.ref_dropped.fetch_add(n - pushed, std::memory_order_relaxed); }
        if (pushed > 0) {
            // The newest pushed frame is heard once the pushed frames before it have played.
            const std::uint64_t frames = stats.reference_heard.read().frame + pushed;
            stats.reference_heard.publish(heard_ns + frames_ns(pushed - 1, parts_.rate), frames);
        }
    }
}

LiveStream::~LiveStream() {
    // The lost handler was given the raw stream pointer in open_stream, so it is cleared before
    // the stream is destroyed.
    if (lost_) { lost_->attach(nullptr); }
    stream_.reset();  // no callback runs after this
}

OpenResult open_stream(platform::audio::Host& host, const platform::audio::DeviceInfo& device,
                       const platform::audio::StreamConfig& config, RenderParts parts, pipe::LineSink& sink,
                       const platform::clock::Clock& clock) {
    // Checked before anything is built: the error is said on the sink and returned.
    if (!device::output_format_supported(config.format)) {
        std::string what = std::string("unsupported sample format ") + platform::audio::format_name(config.format);
        pipe::say(sink, pipe::Out{pipe::Out::Error{what}});
        return OpenResult{nullptr, std::move(what)};
    }
    // new rather than make_unique because the constructor is private to open_stream's friendship.
    std::unique_ptr<LiveStream> live(new LiveStream());
    live->state_ = std::make_shared<RenderState>(std::move(parts), clock);
    pipe::LineSink* out = &sink;
    live->errors_ = std::make_shared<device::StreamErrors>(
        [out](std::string_view what) { pipe::say(*out, pipe::Out{pipe::Out::Error{what}}); });
    // A raw pointer is enough: LiveStream owns the state and destroys the stream first.
    RenderState* state = live->state_.get();
    live->callback_ = std::make_shared<device::OutputCallback>(
        config.format, config.channels, config.rate_hz,
        [state](std::span<float> samples, device::Latency latency) { state->render(samples, latency.total_ns()); },
        live->errors_);
    live->lost_ = std::make_shared<device::LostHandler>(live->errors_);

    platform::audio::StreamCallbacks callbacks;
    callbacks.output = live->callback_->as_device_callback();
    // The host's callbacks hold shared ownership of the error and lost handlers.
    callbacks.error = [errors = live->errors_](const std::string& text) { errors->report(text); };
    callbacks.lost = [lost = live->lost_] { (*lost)(); };
    auto built = host.open_output(device, config, std::move(callbacks));
    // The host's error text is returned without being said here, and the parts go with `live`.
    if (!built.has_value()) { return OpenResult{nullptr, built.error}; }
    live->stream_ = std::move(*built.value);
    live->lost_->attach(live->stream_.get());
    return OpenResult{std::move(live), {}};
}

void ErrorSink::operator()(std::string_view what) const noexcept { pipe::say(*sink_, pipe::Out{pipe::Out::Error{what}}); }

void CueStatusSink::lost(std::string_view why) const noexcept {
    pipe::say(*sink_, pipe::Out{pipe::Out::CueLost{device_, why}});
}

void CueStatusSink::stats(const cue::CueStats& figures) const noexcept { pipe::say(*sink_, pipe::Out{figures}); }

}  // namespace auralith::live
