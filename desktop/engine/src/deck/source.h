#pragma once
// Reading a record's samples at a fractional frame position: the one reading rule that every
// deck rendering path shares (direct resampling, the key-lock splicer, the jog grains, the
// paused preview and the stretcher's seek window).

#include <cmath>
#include <algorithm>
#include <cstdint>

#include "deck/record.h"

namespace auralith::deck {

// A borrowed view of the two planes a deck plays. A record with one plane reads it on both
// sides. Valid while the record it was taken from is neither replaced nor freed.
struct Source {
    const float* left = nullptr;
    const float* right = nullptr;
    std::uint64_t frames = 0;  // F, and the length of each plane
    double rate = 0.0;         // R, Hz

    [[nodiscard]] bool empty() const noexcept { return frames == 0 || left == nullptr; }
    [[nodiscard]] double duration() const noexcept { return rate > 0.0 ? double(frames) / rate : 0.0; }
};

// The view of `record` (planes 0 and 1, or plane 0 twice); an empty view for null.
[[nodiscard]] Source source_of(const Record* record) noexcept;

// One plane of `length` samples at frame position f, f already known to lie in [0, length).
// Catmull-Rom in f64 where all four neighbours exist, otherwise the nearest stored sample
// (a NaN there reads as 0).
[[nodiscard]] inline double read_plane(const float* plane, std::uint64_t length, double f) noexcept {
    if (length == 0) { return 0.0; }
    const double fl = std::floor(f);
    const double x = f - fl;
    if (fl >= 1.0 && fl < double(length) - 2.0) {
        const auto i = static_cast<std::uint64_t>(fl);
        const double pm = plane[i - 1];
        const double p0 = plane[i];
        const double p1 = plane[i + 1];
        const double p2 = plane[i + 2];
        return 0.5 * (2.0 * p0 + (p1 - pm) * x + (2.0 * pm - 5.0 * p0 + 4.0 * p1 - p2) * x * x +
                      (3.0 * p0 - pm - 3.0 * p1 + p2) * x * x * x);
    }
    const double clamped = std::fmin(std::fmax(fl, 0.0), double(length - 1));
    const float v = plane[static_cast<std::uint64_t>(clamped)];
    return std::isnan(v) ? 0.0 : double(v);
}

// Both channels at frame position f; 0 outside [0, F) and for a NaN position.
inline void read_frame(const Source& s, double f, double& left, double& right) noexcept {
    if (!(f >= 0.0) || f >= double(s.frames) || s.left == nullptr) {
        left = 0.0;
        right = 0.0;
        return;
    }
    left = read_plane(s.left, s.frames, f);
    right = s.right == s.left ? left : read_plane(s.right, s.frames, f);
}

// The left plane at the nearest frame, 0 outside the plane: the cheap reading of the
// correlation searches, which only compare shapes.
[[nodiscard]] inline double left_at(const Source& s, std::int64_t frame) noexcept {
    if (frame < 0 || std::uint64_t(frame) >= s.frames) { return 0.0; }
    return s.left[frame];
}

}  // namespace auralith::deck
