#include "device/fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "device/output.h"

namespace auralith::device {

namespace {

constexpr double minus_infinity = -std::numeric_limits<double>::infinity();
constexpr std::uint64_t fade_frames = 256;  // fade-in and crossfade of a jump
constexpr std::uint64_t tail_frames = 64;   // fade-out of the last frame heard

std::int64_t saturating_i64(double v) noexcept {
    if (std::isnan(v)) { return 0; }
    if (v >= 9223372036854775807.0) { return std::numeric_limits<std::int64_t>::max(); }
    if (v <= -9223372036854775808.0) { return std::numeric_limits<std::int64_t>::min(); }
    return static_cast<std::int64_t>(v);
}

std::uint64_t saturating_u64(double v) noexcept {
    if (!(v > 0.0)) { return 0; }
    if (v >= 18446744073709551615.0) { return std::numeric_limits<std::uint64_t>::max(); }
    return static_cast<std::uint64_t>(v);
}

// Takes every whole stereo frame waiting in the cue ring into the history.
void drain(RoadState& s) noexcept {
    std::size_t waiting = s.ring.available() & ~std::size_t{1};
    while (waiting > 0) {
        const std::span<float> run = s.hist.run();
        const std::size_t got = s.ring.pop(run.data(), std::min(waiting, run.size()));
        if (got == 0) { return; }
        s.hist.advance(got / 2);
        waiting -= got;
    }
}

// The tail fade over frames [from, n) of the chunk: the last frame heard dies away, then silence.
void tail_fade(RoadState& s, float* scratch, std::size_t from, std::size_t n) noexcept {
    for (std::size_t k = from; k < n; ++k) {
        if (s.tail_count > 0) {
            --s.tail_count;
            const float g = static_cast<float>(s.tail_count) / static_cast<float>(tail_frames);
            scratch[2 * k] = g * s.tail[0];
            scratch[2 * k + 1] = g * s.tail[1];
        } else {
            scratch[2 * k] = 0.0f;
            scratch[2 * k + 1] = 0.0f;
        }
    }
}

void store_margin(RoadState& s) noexcept {
    s.link->margin_us.store(saturating_u64(s.margin / s.y * 1e6), std::memory_order_relaxed);
}

// Keeps the lead window and returns the read position the chunk should start at.
double desired_position(RoadState& s, double target, double need, double overdue, std::uint64_t sec, double dt) noexcept {
    const double y = s.y;
    // A late engine makes the need look larger than it is: such chunks do not teach the window.
    if (overdue <= 0.05 * y) {
        if (!s.window_filled || sec < s.last_second || sec > s.last_second + 30) {
            s.slots.fill(minus_infinity);
            s.last_second = sec;
            s.window_filled = true;
        } else if (sec > s.last_second) {
            for (std::uint64_t k = s.last_second + 1; k <= sec; ++k) { s.slots[k % 30] = minus_infinity; }
            s.last_second = sec;
        }
        double& slot = s.slots[sec % 30];
        slot = std::max(slot, need);
    }
    double worst = s.window_filled ? *std::max_element(s.slots.begin(), s.slots.end()) : minus_infinity;
    if (!std::isfinite(worst)) { worst = std::min(need, 0.0); }
    double lead = worst + s.margin;
    // The lead may grow at once but shrinks slowly (0.2 ms per second) so the drift loop, not a
    // jump, follows a need that fades.
    if (s.lead_set) { lead = std::max(lead, s.lead - 0.0002 * dt * y); }
    s.lead = lead;
    s.lead_set = true;
    const double capped = std::min(lead, 0.06 * y);
    const double desired = std::max(std::min(target - capped, target), target - capped - 0.15 * y);
    // A lead that moves moves the desired position with it; the locked read position follows
    // that movement on its own (see follow_slew), not through the drift loop, whose ratio would
    // otherwise read the lead's decay as drift (0.2 ms/s is 200 ppm).
    const double applied = target - desired;
    if (s.locked) { s.slew += s.lead_applied - applied; }
    s.lead_applied = applied;
    s.link->late_us.store(saturating_i64(applied / y * 1e6), std::memory_order_relaxed);
    return desired;
}

// The share of the pending lead movement this chunk of n device frames follows: at most 500 ppm
// of its length, a pitch change of under a cent.
double follow_slew(RoadState& s, std::size_t n) noexcept {
    const double most = 0.0005 * static_cast<double>(n) * s.q;
    const double a = std::clamp(s.slew, -most, most);
    s.slew -= a;
    return a;
}

void jump(RoadState& s, double desired) noexcept {
    const double oldest = static_cast<double>(s.hist.oldest());
    const double pos = static_cast<double>(s.hist.pos());
    const double n = s.position;
    if (s.locked && n - 48.0 >= oldest && pos > n + 49.0 && std::floor((pos - 50.0 - n) / (s.q * 1.001)) >= 256.0) {
        // The old position still has a crossfade's worth of history ahead: blend over.
        s.old = n;
        s.crossfade = fade_frames;
        s.fade_in = 0;
    } else if (s.locked) {
        s.crossfade = 0;
        s.fade_in = fade_frames;
        if (s.played) {
            s.tail[0] = s.last_output[0];
            s.tail[1] = s.last_output[1];
            s.tail_count = tail_frames;
        }
    } else {
        s.crossfade = 0;
        s.fade_in = fade_frames;
    }
    if (s.played && !s.outage_open) { s.link->jumps.fetch_add(1, std::memory_order_relaxed); }
    s.position = desired;
    s.locked = true;
    s.smoothed_error = 0.0;
    s.slew = 0.0;
}

void track(RoadState& s, double desired, double dt) noexcept {
    const double y = s.y;
    const double err = std::clamp(s.position - desired, -0.004 * y, 0.004 * y);
    s.smoothed_error += (err - s.smoothed_error) * std::min(4.0 * dt, 1.0);
    // A PI loop of about 0.1 Hz: slow enough that the pitch change stays inaudible.
    const double k1 = 0.09869604401089357 / y;  // pi^2 / 100 / Y
    s.integral = std::clamp(s.integral + dt * s.smoothed_error, -0.001 / k1, 0.001 / k1);
    const double u = k1 * s.integral + (0.6283185307179586 / y) * s.smoothed_error;  // 0.2 pi / Y
    s.ratio = std::clamp(-u, -0.001, 0.001);
}

// Renders the chunk at the read position; returns the frame a hole began at, or n when whole.
std::size_t render(RoadState& s, float* scratch, std::size_t n, double slew) noexcept {
    s.link->ratio_ppb.store(saturating_i64(s.ratio * 1e9), std::memory_order_relaxed);
    const double step = (1.0 + s.ratio) * s.q + slew / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (!resample::renderable(s.hist, s.position)) { return k; }
        float y[2];
        resample::interpolate(s.hist, s.table, s.position, y);
        if (s.crossfade > 0) {
            if (resample::renderable(s.hist, s.old)) {
                float was[2];
                resample::interpolate(s.hist, s.table, s.old, was);
                const float g = 1.0f - static_cast<float>(s.crossfade) / static_cast<float>(fade_frames);
                y[0] = was[0] + (y[0] - was[0]) * g;
                y[1] = was[1] + (y[1] - was[1]) * g;
            }
            s.old += step;
            --s.crossfade;
        }
        if (s.fade_in > 0) {
            const float g = 1.0f - static_cast<float>(s.fade_in) / static_cast<float>(fade_frames);
            y[0] *= g;
            y[1] *= g;
            --s.fade_in;
        }
        if (s.tail_count > 0) {
            --s.tail_count;
            const float g = static_cast<float>(s.tail_count) / static_cast<float>(tail_frames);
            y[0] += g * s.tail[0];
            y[1] += g * s.tail[1];
        }
        scratch[2 * k] = y[0];
        scratch[2 * k + 1] = y[1];
        s.last_output[0] = y[0];
        s.last_output[1] = y[1];
        s.position += step;
    }
    return n;
}

void chunk_rendered(RoadState& s, std::uint64_t chunk_time, double dt) noexcept {
    s.played = true;
    if (s.outage_open) {
        const std::uint64_t length = chunk_time > s.outage_start ? chunk_time - s.outage_start : 0;
        cue::raise_to(s.link->outage_us, length / 1000);
        s.outage_open = false;
    } else if (s.margin > 0.001 * s.y) {
        // The margin earned by a hole decays by 1 ms per 30 s of clean playing.
        s.margin = std::max(s.margin - dt * s.y / 30000.0, 0.001 * s.y);
        store_margin(s);
    }
}

void hole(RoadState& s, float* scratch, std::size_t from, std::size_t n, std::uint64_t chunk_time, double overdue) noexcept {
    s.tail[0] = s.last_output[0];
    s.tail[1] = s.last_output[1];
    s.tail_count = tail_frames;
    tail_fade(s, scratch, from, n);
    s.last_output[0] = 0.0f;
    s.last_output[1] = 0.0f;
    if (s.played && !s.outage_open) {
        s.outage_start = chunk_time;
        s.link->holes.fetch_add(1, std::memory_order_relaxed);
        // An engine that was on time ran dry because the lead was too short: widen it.
        if (overdue <= 0.002 * s.y) { s.margin = std::min(s.margin + 0.002 * s.y, 0.04 * s.y); }
        store_margin(s);
        s.outage_open = true;
    }
    s.locked = false;
    s.slew = 0.0;
    s.crossfade = 0;
}

// Places the chunk's stereo frames onto the device's channels.
void output(float* dst, const float* scratch, std::size_t n, std::uint16_t channels, std::size_t offset) noexcept {
    std::fill(dst, dst + n * channels, 0.0f);
    if (channels == 1) {
        for (std::size_t k = 0; k < n; ++k) { dst[k] = (scratch[2 * k] + scratch[2 * k + 1]) * 0.5f; }
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        dst[k * channels + offset] = scratch[2 * k];
        dst[k * channels + offset + 1] = scratch[2 * k + 1];
    }
}

}  // namespace

void DriftMeter::restart(std::uint64_t sec) noexcept {
    // What came before the restart, less its last seconds, holds: even a short measure says
    // more of the drift than the correction does just after a move.
    if (open_ && second_ >= skip_seconds) {
        if (const std::optional<double> before = measure(second_ - skip_seconds, min_seconds / 2)) { held_ = before; }
    }
    slots_.fill(Slot{});
    open_ = false;
    resume_ = sec + skip_seconds;
}

void DriftMeter::add(std::uint64_t sec, double frame, double target, double q, double step) noexcept {
    if (sec < resume_) { return; }
    const double raw = target - q * frame;
    if (open_) {
        // Between two chunks the target moves by the drift over one chunk, a small part of a
        // frame: more is a step of either timeline, which is no drift. A measure that went unfed
        // for over a second (the road did not play locked) does not know what the target did.
        if (q != q_ || sec > second_ + 1 || std::fabs(raw - last_raw_) > step) {
            restart(sec);
            return;
        }
        sec = std::max(sec, second_);  // reported times may step back a little
    } else {
        open_ = true;
        origin_ = frame;
        q_ = q;
        second_ = sec;
        slots_[sec % seconds] = Slot{sec};
    }
    if (sec > second_) { slots_[sec % seconds] = Slot{sec}; }  // it replaces the second that left the window
    second_ = sec;
    last_raw_ = raw;
    Slot& slot = slots_[sec % seconds];
    slot.n += 1.0;
    slot.x += frame - origin_;
    slot.r += raw;
}

std::optional<double> DriftMeter::drift() const noexcept {
    if (const std::optional<double> now = measure(second_, min_seconds)) { return now; }
    return held_;
}

std::optional<double> DriftMeter::measure(std::uint64_t upto, std::size_t need) const noexcept {
    if (!open_) { return std::nullopt; }
    // Each second's mean weighs as many chunks as it holds: the second under way and one the
    // measure began in part-way are as sure as their chunks.
    std::size_t filled = 0;
    double w = 0.0, mx = 0.0, mr = 0.0;
    for (const Slot& s : slots_) {
        if (s.n == 0.0 || s.sec > upto) { continue; }
        ++filled;
        w += s.n;
        mx += s.x;
        mr += s.r;
    }
    if (filled < need) { return std::nullopt; }
    mx /= w;
    mr /= w;
    double sxx = 0.0, sxr = 0.0;
    for (const Slot& s : slots_) {
        if (s.n == 0.0 || s.sec > upto) { continue; }
        const double dx = s.x / s.n - mx;
        sxx += s.n * dx * dx;
        sxr += s.n * dx * (s.r / s.n - mr);
    }
    if (!(sxx > 0.0)) { return std::nullopt; }
    return sxr / sxx / q_;
}

RoadState::RoadState(double engine_rate, double device_rate, double extra_ns, rt::SampleConsumer cue_ring,
                     std::shared_ptr<cue::Link> shared_link)
    : table(engine_rate, device_rate),
      clock(device_rate),
      ring(std::move(cue_ring)),
      link(std::move(shared_link)),
      y(engine_rate),
      q(engine_rate / device_rate),
      extra(extra_ns),
      margin(0.001 * engine_rate) {
    slots.fill(minus_infinity);
}

void fill(RoadState& s, std::span<float> dst, std::uint16_t channels, std::uint64_t pair, std::span<float> scratch,
          double device_rate, std::uint64_t now_ns, std::uint64_t latency_ns) noexcept {
    const std::size_t frames = dst.size() / std::max<std::size_t>(channels, 1);
    if (frames == 0 || scratch.size() < fill_scratch_samples) { return; }
    const std::size_t offset = 2 * pair + 1 < channels ? static_cast<std::size_t>(2 * pair) : 0;
    const std::uint64_t sec = now_ns / 1'000'000'000u;
    const double y = s.y;
    float* out = scratch.data();

    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(frames - done, fill_chunk_frames);
        const std::uint64_t chunk_ns = saturating_u64(static_cast<double>(done) / device_rate * 1e9);
        const std::uint64_t chunk_time = chunk_ns + now_ns;
        s.link->heartbeat_ns.store(std::max<std::uint64_t>(now_ns, 1), std::memory_order_relaxed);
        const std::uint64_t before = s.total;
        s.total += n;
        const double t0 = s.clock.tick(before, static_cast<std::int64_t>(n),
                                       static_cast<double>(chunk_ns) + static_cast<double>(now_ns) +
                                           static_cast<double>(latency_ns) + s.extra);
        std::optional<cue::Link::View> snap = s.link->snapshot();
        if (snap && snap->frames_written == 0) { snap.reset(); }
        drain(s);

        if (s.first_fill_ns == 0) { s.first_fill_ns = std::max<std::uint64_t>(now_ns, 1); }
        if (!snap || now_ns < s.first_fill_ns + s.settle_ns) {
            tail_fade(s, out, 0, n);
        } else {
            const double f = static_cast<double>(snap->frames_written);
            const double b = static_cast<double>(snap->block);
            // The engine frame the main output plays when this chunk starts to be heard.
            const double target = (f - b) + (t0 - static_cast<double>(snap->heard_ns)) * y / 1e9;
            const double need_here = static_cast<double>(n) * s.q * 1.001 + 50.0;
            const double since_cb = std::max(static_cast<double>(now_ns) - static_cast<double>(snap->callback_ns), 0.0);
            const double progress = since_cb * y / 1e9;
            const double overdue = std::max(progress - b, 0.0);
            const double pos = static_cast<double>(s.hist.pos());
            const double need = std::max(b - progress, 0.0) + target + need_here - pos;
            double dt = 0.0;
            if (s.last_chunk_time != 0) {
                dt = std::min(static_cast<double>(chunk_time > s.last_chunk_time ? chunk_time - s.last_chunk_time : 0) / 1e9,
                              0.25);
            }
            s.last_chunk_time = chunk_time;
            const double desired = desired_position(s, target, need, overdue, sec, dt);
            const double oldest = static_cast<double>(s.hist.oldest());

            bool play = true;
            double slew = 0.0;
            if (s.locked) {
                const bool starved_here = overdue <= 0.002 * y && desired + need_here <= pos && pos < s.position + need_here;
                if (std::fabs(s.position - desired) > 0.006 * y || starved_here) {
                    jump(s, desired);
                } else {
                    // The drift loop steers towards where the read position would be had the
                    // lead not moved; the lead's movement is followed beside it.
                    track(s, desired - s.slew, dt);
                    slew = follow_slew(s, n);
                    // In step, the loop holds the read position within about 0.15 ms of its aim.
                    // Further off while the correction has room, the target moved faster than a
                    // drift (a timeline the machine stalled, taken up by its heard clock over some
                    // seconds): that is no drift.
                    if (std::fabs(s.position - (desired - s.slew)) > 0.0003 * y && std::fabs(s.ratio) < 0.001) {
                        s.drift.restart(sec);
                    }
                }
            } else if (overdue > 0.002 * y || desired + need_here > pos || desired - 48.0 < oldest) {
                play = false;
                s.slew = 0.0;
            } else {
                jump(s, desired);
            }
            // The heard clocks learn their rates over their first seconds: measured from then.
            if (play && s.locked && now_ns >= s.first_fill_ns + s.settle_ns + 7'000'000'000) {
                s.drift.add(sec, static_cast<double>(before), target, s.q, 0.0005 * y);
            }
            const std::optional<double> drift = s.drift.drift();
            s.link->drift_ppb.store(saturating_i64((drift ? *drift : s.ratio) * 1e9), std::memory_order_relaxed);
            if (play) {
                // How far behind the main output this chunk really plays.
                s.link->late_us.store(saturating_i64((target - s.position) / y * 1e6), std::memory_order_relaxed);
            }

            if (!play) {
                tail_fade(s, out, 0, n);
            } else {
                const std::size_t rendered = render(s, out, n, slew);
                if (rendered == n) {
                    chunk_rendered(s, chunk_time, dt);
                } else {
                    hole(s, out, rendered, n, chunk_time, overdue);
                }
            }
        }
        output(dst.data() + done * channels, out, n, channels, offset);
        done += n;
    }
}

bool cue_format_supported(platform::audio::SampleFormat format) noexcept { return output_format_supported(format); }

CueCallback::CueCallback(std::unique_ptr<RoadState> state, platform::audio::SampleFormat format, std::uint64_t origin_ns,
                         std::uint16_t channels, std::uint64_t pair, double device_rate)
    : state_(std::move(state)),
      format_(format),
      bytes_per_sample_(platform::audio::bytes_per_sample(format)),
      origin_ns_(origin_ns),
      channels_(channels),
      pair_(pair),
      rate_(device_rate),
      scratch_(fill_scratch_samples, 0.0f) {
    if (format_ != platform::audio::SampleFormat::f32) {
        convert_.assign(static_cast<std::size_t>(std::max<std::uint16_t>(channels, 1)) * convert_frames, 0.0f);
    }
}

int CueCallback::operator()(void* data, std::size_t bytes, std::uint16_t channels,
                            const platform::audio::CallbackTime& time) noexcept {
    using platform::audio::SampleFormat;
    const std::size_t samples = bytes / bytes_per_sample_;
    if (!time.valid) {
        // Whatever the buffer held would replay stale sound: play silence and let the road say so.
        write_silence(format_, data, 0, samples);
        state_->link->undatable.store(true, std::memory_order_release);
        return status_bad_time;
    }
    const std::uint16_t ch = channels != 0 ? channels : channels_;
    const std::size_t frames = samples / ch;
    const std::uint64_t latency = platform::audio::playback_delay_ns(time, frames, rate_);
    const std::uint64_t now = time.callback_ns > origin_ns_ ? time.callback_ns - origin_ns_ : 0;
    if (format_ == SampleFormat::f32) {
        fill(*state_, std::span<float>(static_cast<float*>(data), samples), ch, pair_, scratch_, rate_, now, latency);
        return status_ok;
    }
    const std::size_t piece_max = convert_.size() - convert_.size() % ch;
    for (std::size_t done = 0; done < samples;) {
        const std::size_t m = std::min(piece_max, samples - done);
        const std::uint64_t at = now + saturating_u64(static_cast<double>(done / ch) / rate_ * 1e9);
        fill(*state_, std::span<float>(convert_.data(), m), ch, pair_, scratch_, rate_, at, latency);
        switch (format_) {
            case SampleFormat::i16: {
                auto* o = static_cast<std::int16_t*>(data) + done;
                for (std::size_t i = 0; i < m; ++i) { o[i] = to_i16(convert_[i]); }
                break;
            }
            case SampleFormat::u16: {
                auto* o = static_cast<std::uint16_t*>(data) + done;
                for (std::size_t i = 0; i < m; ++i) { o[i] = to_u16(convert_[i]); }
                break;
            }
            case SampleFormat::i32: {
                auto* o = static_cast<std::int32_t*>(data) + done;
                for (std::size_t i = 0; i < m; ++i) { o[i] = to_i32(convert_[i]); }
                break;
            }
            default: write_silence(format_, data, done, m); break;
        }
        done += m;
    }
    return status_ok;
}

}  // namespace auralith::device
