#pragma once
// The offset search shared by the key-lock splicer and the jog grains: the best-scoring offset
// in [lo, hi], found coarse to fine so that a window of a few thousand offsets costs a few
// hundred correlations.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace auralith::deck {

struct BestOffset {
    std::int64_t offset = 0;
    double score = -INFINITY;
};

// Every 8th offset from lo first, then every offset within 7 of the best of those. The first
// of equal scores wins; a NaN score never wins. Rendering thread: no allocation.
template <class Score>
[[nodiscard]] BestOffset best_offset(std::int64_t lo, std::int64_t hi, Score&& score) noexcept {
    BestOffset best{lo, -INFINITY};
    for (std::int64_t k = lo; k <= hi; k += 8) {
        const double v = score(k);
        if (v > best.score) { best = {k, v}; }
    }
    const std::int64_t coarse = best.offset;
    for (std::int64_t k = std::max(lo, coarse - 7); k <= std::min(hi, coarse + 7); ++k) {
        if (k == coarse) { continue; }
        const double v = score(k);
        if (v > best.score) { best = {k, v}; }
    }
    return best;
}

}  // namespace auralith::deck
