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

inline constexpr int search_batch = 8;

// Every 8th offset from lo first, then every offset within 7 of the best of those. The first
// of equal scores wins; a NaN score never wins. Rendering thread: no allocation.
//
// Offsets are scored in batches: scores(k0, stride, count, out) writes the scores of k0,
// k0 + stride, ... (count <= search_batch of them) to out, which lets a scorer keep several
// independent sums going at once.
template <class Scores>
[[nodiscard]] BestOffset best_offset_batched(std::int64_t lo, std::int64_t hi, Scores&& scores) noexcept {
    BestOffset best{lo, -INFINITY};
    double v[search_batch];
    auto visit = [&](std::int64_t k0, std::int64_t stride, std::int64_t last) {
        for (std::int64_t k = k0; k <= last; k += stride * search_batch) {
            const auto count = static_cast<int>(std::min<std::int64_t>(search_batch, (last - k) / stride + 1));
            scores(k, stride, count, v);
            for (int j = 0; j < count; ++j) {
                if (v[j] > best.score) { best = {k + j * stride, v[j]}; }
            }
        }
    };
    visit(lo, 8, hi);
    const std::int64_t coarse = best.offset;
    const std::int64_t from = std::max(lo, coarse - 7), to = std::min(hi, coarse + 7);
    if (from < coarse) { visit(from, 1, coarse - 1); }
    if (coarse < to) { visit(coarse + 1, 1, to); }
    return best;
}

// The same search with one score(k) per offset.
template <class Score>
[[nodiscard]] BestOffset best_offset(std::int64_t lo, std::int64_t hi, Score&& score) noexcept {
    return best_offset_batched(lo, hi, [&](std::int64_t k0, std::int64_t stride, int count, double* out) {
        for (int j = 0; j < count; ++j) { out[j] = score(k0 + j * stride); }
    });
}

}  // namespace auralith::deck
