/*
 * Places stamped stereo chunks on one continuous sample buffer and hands it on in fixed blocks.
 * Before begin, onAudio keeps chunks in held_ within a ten-second budget; begin fixes next_, the
 * sound-clock time where the next frame belongs, and replays them through feed. feed turns the
 * distance between a chunk's stamp and next_ into whole frames, drops, cuts or pads the chunk,
 * appends it to buf_ and advances next_. emitBlocks passes full blocks from readAt_ and compacts
 * buf_; flush passes on what is left.
 */
#include "timeline.h"

#include <cmath>
#include <string>

#include "channel/channel.h"

namespace castwin::sound {
namespace {

// Frames as a whole number, or none when the value does not fit a signed 64-bit count.
std::optional<std::int64_t> framesOf(double frames) noexcept {
    const double r = std::round(frames);
    // 9.2e18 lies just inside the int64 range, so the cast cannot overflow; NaN and infinite times
    // give none.
    if (!std::isfinite(r) || r < -9.2e18 || r > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

std::int64_t wholeOf(double rate) noexcept {
    // Rates that are not finite, negative, or 2^32 and above count as 0, which turns off both the
    // silence fill and the late warning.
    return std::isfinite(rate) && rate >= 0 && rate < 4294967296.0 ? static_cast<std::int64_t>(rate) : 0;
}

}  // namespace

Timeline::Timeline(double rate, Block onBlock, bool sayLate)
    : rate_(rate), wholeRate_(wholeOf(rate)), onBlock_(std::move(onBlock)), sayLate_(sayLate) {}

void Timeline::onAudio(std::vector<float> samples, double at) {
    if (next_) {
        feed(samples, at);
        return;
    }
    heldFloats_ += static_cast<std::int64_t>(samples.size());
    held_.push_back(Held{at, std::move(samples)});
    const std::int64_t most = wholeOf(rate_ * 10);
    std::size_t drop = 0;
    // The oldest chunks go while the total exceeds ten seconds of frames; at 48000 Hz twelve
    // 48000-frame chunks leave ten, and one more frame drops another whole chunk.
    while (drop < held_.size() && heldFloats_ / 2 > most) {
        heldFloats_ -= static_cast<std::int64_t>(held_[drop].samples.size());
        ++drop;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void Timeline::begin(double ctx) {
    if (next_) return;
    next_ = ctx;
    std::vector<Held> held = std::move(held_);
    held_.clear();
    heldFloats_ = 0;
    for (const Held& h : held) feed(h.samples, h.at);
}

void Timeline::feed(std::span<const float> samples, double at) {
    if (!next_) return;
    const auto frames = static_cast<std::int64_t>(samples.size() / 2);
    // Example at 48000 Hz: next_ at 10.02 and a chunk stamped 10.01 give a gap of -480, so the
    // chunk's first 480 frames are cut.
    const auto gapOr = framesOf((at - *next_) * rate_);
    if (!gapOr) return;  // a time the timeline cannot place
    const std::int64_t gap = *gapOr;
    // The chunk ends at or before next_; overlaps before the first placed chunk, as in the replay
    // from begin, are not counted.
    if (gap <= -frames) {
        if (began_) {
            counters_.trims = channel::bump(counters_.trims);
            counters_.trimmed = channel::bump(counters_.trimmed, frames);
        }
        return;
    }
    std::int64_t skip = 0;
    if (gap < 0) {
        skip = -gap;
        if (began_) {
            counters_.trims = channel::bump(counters_.trims);
            counters_.trimmed = channel::bump(counters_.trimmed, skip);
        }
    } else if (gap >= 1) {
        // At most two seconds of silence are written, though filled counts the whole hole.
        const std::int64_t silence = std::min(gap, 2 * wholeRate_);
        buf_.insert(buf_.end(), static_cast<std::size_t>(2 * silence), 0.0f);
        if (began_) {
            counters_.fills = channel::bump(counters_.fills);
            counters_.filled = channel::bump(counters_.filled, gap);
        } else {
            counters_.lead = gap;
            if (sayLate_ && gap >= wholeRate_ && wholeRate_ > 0) {
                // gap x 1000 would overflow only for holes of thousands of years.
                const std::int64_t ms = gap > INT64_MAX / 1000 ? INT64_MAX / wholeRate_ : gap * 1000 / wholeRate_;
                channel::diagnose("THE SOUND'S CLOCK AND THE PICTURE'S DO NOT AGREE: the first sound is " + std::to_string(ms) +
                                  " ms after the first picture (filled to 2 s at most)");
            }
        }
    }
    began_ = true;
    const std::size_t from = static_cast<std::size_t>(2 * skip);
    buf_.reserve(buf_.size() + (samples.size() - from));
    for (std::size_t i = from; i < samples.size(); ++i) {
        const float s = samples[i];
        buf_.push_back(std::isfinite(s) ? s : 0.0f);
    }
    // next_ follows the chunk's own stamp rather than what was written, so a capped hole does not
    // shift later chunks.
    next_ = at + static_cast<double>(frames) / rate_;
    emitBlocks();
}

void Timeline::flush() {
    emitBlocks();
    if (buf_.size() > readAt_) onBlock_(std::span<const float>(buf_.data() + readAt_, buf_.size() - readAt_));
    buf_.clear();
    readAt_ = 0;
}

void Timeline::emitBlocks() {
    constexpr std::size_t block = 2 * blockFrames;
    while (buf_.size() - readAt_ >= block) {
        onBlock_(std::span<const float>(buf_.data() + readAt_, block));
        readAt_ += block;
    }
    // Keep the waiting tail at the front once the consumed part dominates.
    if (readAt_ > 0 && readAt_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(readAt_));
        readAt_ = 0;
    }
}

}  // namespace castwin::sound
