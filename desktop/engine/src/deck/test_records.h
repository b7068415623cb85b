#pragma once
// Records as the deck's tests and the benchmarks build them: whole (every frame filled, as the
// loader leaves a loaded record), two planes, samples from a function of the frame or from
// planes a test signal made. Test code only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "deck/record.h"

namespace auralith::deck::testing {

// A whole record of silence: for what only needs a record's length. A record of no frames has
// no filled range.
inline Record silent_record(std::uint64_t frames, double rate, std::uint64_t id = 1) {
    Record record = Record::empty(id, frames, rate);
    if (frames > 0) { record.filled = {{0, frames}}; }
    return record;
}

// A whole record of `frames` frames at `rate`; `sample(i, left, right)` writes frame i's two
// samples (both start at zero), called for i = 0, 1, 2, ... in order.
template <class Sample>
Record whole_record(std::uint64_t frames, double rate, Sample&& sample, std::uint64_t id = 1) {
    Record record = silent_record(frames, rate, id);
    for (std::uint64_t i = 0; i < frames; ++i) { sample(i, record.planes[0][i], record.planes[1][i]); }
    return record;
}

// A whole record of two planes of the same length.
inline Record whole_record(const std::vector<float>& left, const std::vector<float>& right, double rate,
                           std::uint64_t id = 1) {
    return whole_record(
        left.size(), rate, [&](std::uint64_t i, float& l, float& r) { l = left[i], r = right[i]; }, id);
}

// The same records boxed, as an install command carries them.
template <class Sample>
RecordBox whole_record_box(std::uint64_t frames, double rate, Sample&& sample, std::uint64_t id = 1) {
    return std::make_unique<Record>(whole_record(frames, rate, static_cast<Sample&&>(sample), id));
}

inline RecordBox whole_record_box(const std::vector<float>& left, const std::vector<float>& right, double rate,
                                  std::uint64_t id = 1) {
    return std::make_unique<Record>(whole_record(left, right, rate, id));
}

}  // namespace auralith::deck::testing
