// The voice processor: spawn_processor and the thread that turns every 2 ms.
#include "voice/processor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/thread/thread.h"
#include "rt/threads.h"

namespace auralith::voice {

namespace {

constexpr auto turn_period = std::chrono::milliseconds(2);
constexpr auto figures_period = std::chrono::milliseconds(500);
// Popped per lock of the render tap, in samples (an even count: whole pairs). Bounds the time
// the mutex is held and the scratch buffers.
constexpr std::size_t pop_chunk = 2048;
constexpr std::size_t accumulator_room = 1920;
constexpr std::size_t max_hold_samples = VoiceTurns::max_hold_ns * speech_rate / 1'000'000'000;

// Truncated toward zero; NaN gives 0, values beyond the range saturate.
std::int64_t to_whole(double v) noexcept {
    if (std::isnan(v)) { return 0; }
    if (v >= 9223372036854775807.0) { return std::numeric_limits<std::int64_t>::max(); }
    if (v <= -9223372036854775808.0) { return std::numeric_limits<std::int64_t>::min(); }
    return static_cast<std::int64_t>(v);
}

void drop_front(std::vector<float>& v, std::size_t n) { v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)); }

}  // namespace

VoiceTurns::VoiceTurns(std::unique_ptr<Speech> speech, std::uint32_t capture_rate, rt::SampleConsumer capture,
                       std::uint32_t engine_rate, std::shared_ptr<TapSlot> render_tap, rt::SampleProducer voice_out,
                       std::shared_ptr<VoiceStats> stats)
    : speech_(std::move(speech)),
      capture_(std::move(capture)),
      render_tap_(std::move(render_tap)),
      voice_out_(std::move(voice_out)),
      stats_(std::move(stats)),
      engine_rate_(engine_rate),
      left_lin_(static_cast<double>(engine_rate) / speech_rate),
      right_lin_(static_cast<double>(engine_rate) / speech_rate),
      capture_lin_(static_cast<double>(capture_rate) / speech_rate) {
    popped_.resize(pop_chunk);
    left_in_.resize(pop_chunk / 2);
    right_in_.resize(pop_chunk / 2);
    left_.reserve(accumulator_room + max_hold_samples);
    right_.reserve(accumulator_room + max_hold_samples);
    mic_.reserve(accumulator_room);
}

void VoiceTurns::turn(std::uint64_t now_ns) {
    take_reference();
    const std::size_t before = mic_.size();
    take_capture();
    note_capture(now_ns, mic_.size() - before);
    last_turn_ns_ = now_ns;
    while (mic_.size() >= speech_frame) {
        // When the frame's last sample came in, on the capture's timeline.
        const std::uint64_t end = captured_total_ - (mic_.size() - speech_frame);
        const std::int64_t came_ns = capture_base_ns_ + static_cast<std::int64_t>(samples_ns(end));
        reference_for(static_cast<std::uint64_t>(std::max<std::int64_t>(came_ns, 0)));
        process_capture_frame();
        last_capture_ns_ = now_ns;
    }
    // No capture for a while (a microphone lost or paused): the reference goes on by itself, and
    // the next capture is lined up afresh.
    if (last_capture_ns_ == 0 || now_ns - last_capture_ns_ > capture_gap_ns) {
        render_heard_by(now_ns);
        in_step_ = false;
    }
}

void VoiceTurns::note_capture(std::uint64_t now_ns, std::size_t samples) {
    if (samples == 0) { return; }
    // The capture came in since the last turn: its newest sample, halfway between at the latest.
    const std::uint64_t newest_ns =
        last_turn_ns_ != 0 && last_turn_ns_ < now_ns ? now_ns - (now_ns - last_turn_ns_) / 2 : now_ns;
    captured_total_ += samples;
    const std::int64_t seen =
        static_cast<std::int64_t>(newest_ns) - static_cast<std::int64_t>(samples_ns(captured_total_));
    // The capture's timeline is its earliest arrivals: a capture handed over late (a busy machine,
    // a host that sends in bursts) says nothing about when it was heard. The bound eases by
    // 1 ms a second so that a device clock a little slower than this one is followed; after a
    // gap the timeline starts afresh.
    if (last_capture_in_ns_ == 0 || now_ns - last_capture_in_ns_ > capture_gap_ns) {
        capture_base_ns_ = seen;
    } else {
        const auto eased = static_cast<std::int64_t>((now_ns - last_capture_in_ns_) / 1000);
        capture_base_ns_ = std::min(capture_base_ns_ + eased, seen);
    }
    last_capture_in_ns_ = now_ns;
}

void VoiceTurns::reference_for(std::uint64_t captured_ns) {
    // The canceller lines its reference up by what it was given before each capture frame, and
    // drops or repeats whole blocks of it when that runs ahead or behind. So once lined up by
    // the heard instants, reference and capture frames go one for one, and the timing of their
    // arrival (a machine that wakes this thread or the capture late) moves nothing; only a
    // reference that is more than step_slack_ns off the capture is lined up again.
    if (in_step_) {
        const std::optional<std::int64_t> off = oldest_reference_off(captured_ns);
        if (!off) { return; }  // no reference (the output stalled): the canceller makes do
        if (*off >= -static_cast<std::int64_t>(step_slack_ns) && *off <= static_cast<std::int64_t>(step_slack_ns)) {
            render_frame();
            return;
        }
    }
    // Lined up: everything heard by now goes, and the next frame is the next capture frame's.
    render_heard_by(captured_ns);
    const std::optional<std::int64_t> next = oldest_reference_off(captured_ns);
    in_step_ = next && *next <= static_cast<std::int64_t>(samples_ns(speech_frame));
}

std::optional<std::int64_t> VoiceTurns::oldest_reference_off(std::uint64_t captured_ns) const {
    const std::size_t held = std::min(left_.size(), right_.size());
    if (held < speech_frame) { return std::nullopt; }
    if (reference_end_ns_ == 0) { return 0; }  // nothing published: no timing to keep
    const std::uint64_t after = samples_ns(held - speech_frame / 2);
    const std::uint64_t heard_ns = reference_end_ns_ > after ? reference_end_ns_ - after : 0;
    return static_cast<std::int64_t>(heard_ns) - static_cast<std::int64_t>(captured_ns + reference_lead_ns);
}

std::uint64_t VoiceTurns::samples_ns(std::uint64_t samples) noexcept {
    return samples / speech_rate * 1'000'000'000u + samples % speech_rate * 1'000'000'000u / speech_rate;
}

void VoiceTurns::take_reference() {
    // Read before and after popping: when no push came in between, everything popped ends with
    // the frame whose heard instant was published.
    const rt::ClockPair::Value before = stats_->reference_heard.read();
    std::size_t popped_pairs = 0;
    if (render_tap_) {
        for (;;) {
            std::size_t pairs = 0;
            {
                std::lock_guard lock(render_tap_->mutex);
                if (!render_tap_->ring) { break; }
                const std::size_t want = std::min(render_tap_->ring.available() / 2 * 2, pop_chunk);
                pairs = render_tap_->ring.pop(popped_.data(), want) / 2;
            }
            if (pairs == 0) { break; }
            for (std::size_t k = 0; k < pairs; ++k) {
                left_in_[k] = popped_[2 * k];
                right_in_[k] = popped_[2 * k + 1];
            }
            left_lin_.run(left_in_.data(), pairs, left_);
            right_lin_.run(right_in_.data(), pairs, right_);
            stats_->ref_frames.fetch_add(pairs, std::memory_order_relaxed);
            popped_pairs += pairs;
            if (pairs * 2 < pop_chunk) { break; }
        }
    }
    const rt::ClockPair::Value after = stats_->reference_heard.read();
    if (after.host_ns != 0 && after.frame == before.frame) {
        reference_end_ns_ = after.host_ns;
    } else if (reference_end_ns_ != 0 && popped_pairs > 0) {
        // A push came while popping: the newest popped frame is the one after the last known.
        reference_end_ns_ += static_cast<std::uint64_t>(static_cast<double>(popped_pairs) / engine_rate_ * 1e9);
    }
}

void VoiceTurns::render_heard_by(std::uint64_t t_ns) {
    while (left_.size() >= speech_frame && right_.size() >= speech_frame) {
        // When the frame's middle is heard (frames go whole: the nearest one to the capture frame,
        // not the last one wholly heard); frames beyond the longest hold go regardless.
        const std::size_t after = std::min(left_.size(), right_.size()) - speech_frame / 2;
        const std::uint64_t heard_ns = reference_end_ns_ > samples_ns(after) ? reference_end_ns_ - samples_ns(after) : 0;
        if (heard_ns > t_ns + reference_lead_ns && heard_ns - t_ns - reference_lead_ns <= max_hold_ns) { break; }
        render_frame();
    }
}

void VoiceTurns::render_frame() {
    std::copy_n(left_.begin(), speech_frame, left_frame_.begin());
    std::copy_n(right_.begin(), speech_frame, right_frame_.begin());
    drop_front(left_, speech_frame);
    drop_front(right_, speech_frame);
    speech_->render(left_frame_.data(), right_frame_.data());
}

void VoiceTurns::take_capture() {
    for (;;) {
        const std::size_t n = capture_.pop(popped_.data(), pop_chunk);
        if (n == 0) { break; }
        capture_lin_.run(popped_.data(), n, mic_);
        if (n < pop_chunk) { break; }
    }
}

void VoiceTurns::process_capture_frame() {
    std::copy_n(mic_.begin(), speech_frame, mic_frame_.begin());
    drop_front(mic_, speech_frame);
    double raw = 0.0;
    for (const float s : mic_frame_) { raw += static_cast<double>(s) * s; }
    raw_energy_ += raw;
    speech_->capture(mic_frame_.data());
    double out = 0.0;
    for (const float s : mic_frame_) { out += static_cast<double>(s) * s; }
    out_energy_ += out;
    const std::size_t pushed = voice_out_.push(mic_frame_.data(), speech_frame);
    if (pushed < speech_frame) { stats_->mic_dropped.fetch_add(speech_frame - pushed, std::memory_order_relaxed); }
    stats_->frames_out.fetch_add(speech_frame, std::memory_order_relaxed);
    level_samples_ += speech_frame;
}

void VoiceTurns::publish_figures() {
    constexpr auto relaxed = std::memory_order_relaxed;
    const SpeechFigures f = speech_->figures();
    stats_->erl_milli.store(f.has_erl ? to_whole(f.erl_db * 1000.0) : 0, relaxed);
    stats_->erle_milli.store(f.has_erle ? to_whole(f.erle_db * 1000.0) : 0, relaxed);
    stats_->residual_milli.store(0, relaxed);  // the canceller does not estimate it
    // The path from the heard reference to the capture: the canceller's lag less the lead.
    constexpr double lead_ms = static_cast<double>(reference_lead_ns) / 1e6;
    stats_->delay_ms.store(f.has_delay && f.delay_ms > lead_ms ? static_cast<std::uint64_t>(f.delay_ms - lead_ms) : 0,
                           relaxed);
    stats_->has_erle.store(f.has_erle, relaxed);
    if (level_samples_ != 0) {
        const auto count = static_cast<double>(level_samples_);
        stats_->raw_centi_db.store(to_whole(1000.0 * std::log10(raw_energy_ / count + 1e-12)), relaxed);
        stats_->out_centi_db.store(to_whole(1000.0 * std::log10(out_energy_ / count + 1e-12)), relaxed);
        raw_energy_ = out_energy_ = 0.0;
        level_samples_ = 0;
    }
}

std::optional<std::string> spawn_processor(std::uint32_t capture_rate, rt::SampleConsumer capture,
                                           std::shared_ptr<std::atomic<bool>> stop, std::uint32_t engine_rate,
                                           std::shared_ptr<TapSlot> render_tap, rt::SampleProducer voice_out,
                                           std::shared_ptr<VoiceStats> stats, std::uint8_t level,
                                           rt::ThreadClass thread_class, std::function<void(int)> started) {
    Speech::Made made = Speech::create(level);
    if (!made.speech) { return "audio processing: " + made.error; }
    auto turns = std::make_shared<VoiceTurns>(std::move(made.speech), capture_rate, std::move(capture), engine_rate,
                                              std::move(render_tap), std::move(voice_out), stats);
    auto process = [turns = std::move(turns), stop = std::move(stop), stats = std::move(stats),
                    started = std::move(started)](const rt::ThreadStart& start) mutable {
        if (started) { started(start.class_refused); }
        if (stop->load(std::memory_order_acquire)) { return; }
        // A count, not a flag: the processor of the next microphone may start before this one
        // has seen its stop flag, and the figures go on while any runs.
        stats->running.fetch_add(1, std::memory_order_relaxed);
        auto last_figures = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(turn_period);
            turns->turn(platform::clock::monotonic_ns());
            const auto now = std::chrono::steady_clock::now();
            if (now - last_figures >= figures_period) {
                last_figures = now;
                turns->publish_figures();
            }
            if (stop->load(std::memory_order_acquire)) { break; }
        }
        turns.reset();  // the speech processor and the ring ends go with the thread
        stats->running.fetch_sub(1, std::memory_order_relaxed);
    };
    rt::spawn(rt::thread_name::voice_processor, thread_class, std::move(process)).detach();
    return std::nullopt;
}

}  // namespace auralith::voice
