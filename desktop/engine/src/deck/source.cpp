#include "deck/source.h"

#include <cmath>

namespace auralith::deck {

Source source_of(const Record* record) noexcept {
    Source s;
    // A record without a usable rate has no positions to read at.
    if (record == nullptr || record->planes.empty() || !(record->rate > 0.0) || !std::isfinite(record->rate)) {
        return s;
    }
    const auto& planes = record->planes;
    s.frames = record->frames;
    // A plane shorter than the frame count would be read past its end: read only what every
    // played plane holds.
    s.frames = std::min<std::uint64_t>(s.frames, planes[0].size());
    s.left = planes[0].data();
    s.right = s.left;
    if (planes.size() > 1) {
        s.frames = std::min<std::uint64_t>(s.frames, planes[1].size());
        s.right = planes[1].data();
    }
    s.rate = record->rate;
    if (s.frames == 0) { s.left = s.right = nullptr; }
    return s;
}

}  // namespace auralith::deck
