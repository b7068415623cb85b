#pragma once
// A stereo block: two planes of 32-bit floats of equal length. Every engine block (a deck's
// output, a mixer bus, a unit's input and output) is one of these, sized once at construction
// for the 128-frame quantum and never resized on the rendering thread.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace auralith::dsp {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;

    Stereo() = default;
    explicit Stereo(std::size_t frames) : left(frames, 0.0f), right(frames, 0.0f) {}

    [[nodiscard]] std::size_t frames() const noexcept { return left.size(); }

    // Rendering thread: zeroes both planes in place.
    void clear() noexcept {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
    }
};

}  // namespace auralith::dsp
