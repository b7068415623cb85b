/*
 * The writer side of a cue link. Writer::push copies each rendered stereo block into a ring and
 * tracks how late main-output callbacks come. It feeds HeardClock and publishes the frame count
 * and heard time through Link's sequence counter. Link::snapshot reads that set consistently from
 * another thread, and take_stats gathers the counters for one report.
 */
#include "cue/writer.h"

#include <cmath>

#include "platform/thread/thread.h"

namespace auralith::cue {

namespace {

using platform::thread::spin_hint;

// NaN and values at or below zero give 0, since !(v > 0.0) holds for NaN; values at or past the
// top of the range clamp to UINT64_MAX.
std::uint64_t saturating_u64(double v) noexcept {
    if (!(v > 0.0)) { return 0; }
    if (v >= 18446744073709551615.0) { return UINT64_MAX; }
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// Keeps the largest value seen; a failed compare_exchange_weak reloads seen, and the loop ends
// once seen is at least value.
void raise_to(std::atomic<std::uint64_t>& target, std::uint64_t value) noexcept {
    std::uint64_t seen = target.load(std::memory_order_relaxed);
    while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

void Link::publish(std::uint64_t frames, std::uint64_t block_frames, std::uint64_t heard, std::uint64_t callback) noexcept {
    // An odd sequence marks a write in progress; one writer only, so a plain load and store
    // suffice.
    const std::uint64_t seq = sequence.load(std::memory_order_relaxed);
    sequence.store(seq + 1, std::memory_order_relaxed);
    // Keeps the odd sequence ahead of the field stores for any reader.
    std::atomic_thread_fence(std::memory_order_release);
    frames_written.store(frames, std::memory_order_relaxed);
    block.store(block_frames, std::memory_order_relaxed);
    heard_ns.store(heard, std::memory_order_relaxed);
    callback_ns.store(callback, std::memory_order_relaxed);
    // Even again; the release store publishes the four fields with it.
    sequence.store(seq + 2, std::memory_order_release);
}

std::optional<Link::View> Link::snapshot() const noexcept {
    for (int attempt = 0; attempt < snapshot_tries; ++attempt) {
        const std::uint64_t before = sequence.load(std::memory_order_acquire);
        // Odd: the writer is mid-update, so this attempt is spent and retried.
        if ((before & 1) != 0) {
            spin_hint();
            continue;
        }
        View v{frames_written.load(std::memory_order_relaxed), block.load(std::memory_order_relaxed),
               heard_ns.load(std::memory_order_relaxed), callback_ns.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        // An unchanged sequence means no write overlapped the reads, so the four fields belong
        // together.
        if (sequence.load(std::memory_order_relaxed) == before) { return v; }
    }
    // Gives up after snapshot_tries attempts rather than spinning without end.
    return std::nullopt;
}

CueStats Link::take_stats() noexcept {
    CueStats s;
    // Parts per billion over 1000 gives ppm: 1500 becomes 1.5.
    s.ppm = static_cast<double>(drift_ppb.load(std::memory_order_relaxed)) / 1000.0;
    s.late_ms = static_cast<double>(late_us.load(std::memory_order_relaxed)) / 1000.0;
    s.underruns = holes.load(std::memory_order_relaxed);
    s.jumps = jumps.load(std::memory_order_relaxed);
    s.margin_ms = static_cast<double>(margin_us.load(std::memory_order_relaxed)) / 1000.0;
    s.dropped = dropped.load(std::memory_order_relaxed);
    // The outage and main-gap figures are swapped to zero, so each covers one report period; the
    // others are read without a reset.
    s.outage_ms = static_cast<double>(outage_us.exchange(0, std::memory_order_relaxed)) / 1000.0;
    s.main_gap_ms = static_cast<double>(main_gap_us.exchange(0, std::memory_order_relaxed)) / 1000.0;
    return s;
}

void Writer::push(const float* stereo, std::uint64_t n, std::uint64_t callback_ns, double delay_ns) noexcept {
    if (last_callback_ns != 0) {
        // A callback time that went backwards counts as no gap.
        const std::uint64_t since = callback_ns > last_callback_ns ? callback_ns - last_callback_ns : 0;
        // With a 10 ms period, a callback 13 ms after the last is 3 ms late, raising main_gap_us
        // to at least 3000.
        const std::uint64_t late_ns = since > period_ns ? since - period_ns : 0;
        raise_to(link->main_gap_us, late_ns / 1000);
    }
    last_callback_ns = callback_ns;
    // The period for the next check comes from this block: 480 frames at 48000 Hz give 10000000
    // ns.
    period_ns = saturating_u64(static_cast<double>(n) / rate * 1e9);
    // The ring holds interleaved stereo, two floats per frame.
    if (ring.free() < 2 * n) {
        // The road is behind: these frames are lost, and the clock restarts with the next push
        // that fits, since the frame count no longer matches the timeline.
        link->dropped.fetch_add(n, std::memory_order_relaxed);
        clock.started = false;
        return;
    }
    ring.push(stereo, 2 * n);
    const std::uint64_t before = frames;
    frames += n;
    // The clock gets the frame count before this block, the block's length and the host time when
    // it is heard.
    const double heard = clock.tick(before, static_cast<std::int64_t>(n),
                                    delay_ns + static_cast<double>(callback_ns) + static_cast<double>(main_extra_ns));
    // The published frame count includes this block.
    link->publish(frames, n, saturating_u64(heard), callback_ns);
}

command::WriterBox box_writer(std::unique_ptr<Writer> writer) noexcept { return command::own(std::move(writer)); }

}  // namespace auralith::cue
