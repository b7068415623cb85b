#include "deck/record.h"

#include <algorithm>

namespace auralith::deck {

Record Record::empty(std::uint64_t id, std::uint64_t frames, double rate) {
    Record record;
    // Each plane built in place: Plane(n) writes nothing, where copying one would touch it all.
    record.planes.reserve(2);
    for (int c = 0; c < 2; ++c) { record.planes.emplace_back(static_cast<std::size_t>(frames)); }
    record.id = id;
    record.frames = frames;
    record.rate = rate;
    return record;
}

std::size_t merge_filled(std::span<const FrameRange> old, FrameRange add,
                         std::span<FrameRange> out) noexcept {
    if (out.size() < old.size() + 1) { return 0; }
    std::size_t n = 0;
    if (add.end <= add.start) {
        for (const FrameRange& r : old) { out[n++] = r; }
        return n;
    }
    std::uint64_t s = add.start;
    std::uint64_t e = add.end;
    bool inserted = false;
    for (const FrameRange& r : old) {
        if (r.end >= s && r.start <= e) {
            // Overlapping or touching: absorb it into the range being inserted.
            s = std::min(s, r.start);
            e = std::max(e, r.end);
        } else if (r.start > e && !inserted) {
            out[n++] = {s, e};
            inserted = true;
            out[n++] = r;
        } else {
            out[n++] = r;
        }
    }
    if (!inserted) { out[n++] = {s, e}; }
    return n;
}

std::vector<FrameRange> merged_filled(std::span<const FrameRange> old, FrameRange add) {
    std::vector<FrameRange> out(old.size() + 1);
    out.resize(merge_filled(old, add, out));
    return out;
}

bool filled_covers(std::span<const FrameRange> filled, std::uint64_t start,
                   std::uint64_t end) noexcept {
    // The last range that starts at or before `start` is the only one that can hold it.
    auto after = std::upper_bound(filled.begin(), filled.end(), start,
                                  [](std::uint64_t v, const FrameRange& r) { return v < r.start; });
    if (after == filled.begin()) { return false; }
    const FrameRange& r = *(after - 1);
    return std::max(start, end) <= r.end;
}

}  // namespace auralith::deck
