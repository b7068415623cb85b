#pragma once
// The host's sound as one gapless stereo timeline that starts at the first picture.
//
// Chunks of interleaved stereo floats arrive stamped with their start on the host's sound clock.
// Until the first picture they are held back (10 s at most, oldest dropped first); from then on
// each chunk is placed where it belongs: holes become silence (2 s at most per hole), overlaps
// are cut off, and every irregularity is counted. Complete blocks of 1024 frames go to the
// block handler at once. Not thread-safe: one serial queue owns it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace castwin::sound {

struct Counters {
    std::int64_t lead = 0;     // frames between the first picture and a later first chunk
    std::int64_t fills = 0;    // holes filled with silence after the first chunk
    std::int64_t filled = 0;   // frames of those holes, each counted in full
    std::int64_t trims = 0;    // chunks cut or dropped because they overlapped
    std::int64_t trimmed = 0;  // frames cut or dropped that way
};

class Timeline {
public:
    static constexpr std::size_t blockFrames = 1024;
    using Block = std::function<void(std::span<const float>)>;  // 2 x blockFrames floats; fewer only from flush

    // sayLate: a first chunk a second or more after the first picture is written to standard
    // error (castwin says it; tapewin does not).
    Timeline(double rate, Block onBlock, bool sayLate = true);

    // A chunk as it arrives: held back before begin, placed after it.
    void onAudio(std::vector<float> samples, double at);
    // The first picture at sound-clock time ctx: the timeline starts there and the held-back
    // chunks are placed, oldest first.
    void begin(double ctx);
    // Places one chunk. Non-finite samples become 0 (the AAC encoder refuses them).
    void feed(std::span<const float> samples, double at);
    // At the end of the sound: the frames waiting short of a block go to the block handler as
    // one last, shorter block. Nothing when none wait; held-back chunks stay held.
    void flush();

    [[nodiscard]] bool begun() const noexcept { return began_; }
    [[nodiscard]] bool started() const noexcept { return next_.has_value(); }
    [[nodiscard]] const Counters& counters() const noexcept { return counters_; }
    [[nodiscard]] std::int64_t heldFrames() const noexcept { return heldFloats_ / 2; }
    [[nodiscard]] std::size_t heldChunks() const noexcept { return held_.size(); }
    [[nodiscard]] std::size_t waitingFrames() const noexcept { return (buf_.size() - readAt_) / 2; }

private:
    struct Held {
        double at;
        std::vector<float> samples;
    };
    void emitBlocks();

    double rate_;
    std::int64_t wholeRate_;
    Block onBlock_;
    std::vector<Held> held_;  // oldest first
    std::int64_t heldFloats_ = 0;
    std::optional<double> next_;
    std::vector<float> buf_;
    std::size_t readAt_ = 0;
    bool began_ = false;
    bool sayLate_;
    Counters counters_;
};

}  // namespace castwin::sound
