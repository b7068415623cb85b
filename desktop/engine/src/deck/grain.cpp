#include "deck/grain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "deck/search.h"

namespace auralith::deck {

void Grains::prepare(double engine_rate) noexcept {
    engine_rate_ = engine_rate;
    length_ = static_cast<std::uint64_t>(std::max<long>(std::lround(0.015 * engine_rate), 2));
    hop_ = length_ / 2;
    window_step_ = 2.0 * std::numbers::pi / double(length_);
}

void Grains::restart(double position) noexcept {
    counter_ = length_ / 2;
    index_ = 0;
    start_[0] = position - double(length_ / 2) / engine_rate_;
    start_[1] = 0.0;
}

double Grains::align(const Source& s, double position, double key_ratio) noexcept {
    // Record frames per output frame of a grain: grains read at the key ratio, so the grain
    // still sounding is key_ratio x H frames past its start by now, and the comparison steps
    // through both places at that stride.
    const double ratio = key_ratio * s.rate / engine_rate_;
    const double q = start_[(index_) & 1] * s.rate + double(hop_) * ratio;
    const double c = position * s.rate;
    const double reach = std::round(0.0125 * s.rate);
    const double span = double(length_) * ratio;
    const double plane = double(s.frames);
    if (!(q >= 0.0) || !(c >= reach) || c + reach + span + 2.0 >= plane || q + span + 2.0 >= plane) {
        return position;
    }
    auto lo = static_cast<std::int64_t>(-reach);
    auto hi = static_cast<std::int64_t>(reach);
    // Far apart, the two places cannot be the same sound: only let the new grain lean toward
    // the old one by a little.
    if (std::fabs(q - c) > 0.7 * reach) {
        if (q > c) { hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(std::floor(0.35 * reach))); }
        if (q < c) { lo = std::max<std::int64_t>(lo, static_cast<std::int64_t>(std::ceil(-0.35 * reach))); }
    }
    const double reach_d = reach == 0.0 ? 1.0 : reach;
    const auto points = static_cast<std::size_t>(length_);
    if (points > max_points) { return position; }
    // The points step through the record at a fractional stride; with k a whole number of
    // frames, point i of offset k is frame floor(c + i x stride) + k.
    auto& sounding = sounding_;
    auto& offsets = offsets_;
    const auto start = static_cast<std::int64_t>(c);
    double energy_a = 1e-9;
    for (std::size_t i = 0; i < points; ++i) {
        const double at = double(i) * ratio;
        const double a = s.left[static_cast<std::int64_t>(q + at)];
        sounding[i] = a;
        energy_a += a * a;
        offsets[i] = static_cast<std::int64_t>(c + at) - start;
    }
    auto score = [&](std::int64_t k) {
        const float* from = s.left + start + k;
        double cross = 0.0;
        double eb = 1e-9;
        for (std::size_t i = 0; i < points; ++i) {
            const double b = from[offsets[i]];
            cross += sounding[i] * b;
            eb += b * b;
        }
        return cross / std::sqrt(energy_a * eb) - 0.02 * std::fabs(double(k)) / reach_d;
    };
    const auto [best, best_score] = best_offset(lo, hi, score);
    return best_score > 0.0 ? (c + double(best)) / s.rate : position;
}

void Grains::tick(const Source& s, double position, double key_ratio, double& left,
                  double& right) noexcept {
    const std::uint64_t g = counter_ / hop_;
    if (g != index_) {
        const double start = align(s, position, key_ratio);  // aligned to the grain still sounding
        start_[g & 1] = start;
        index_ = g;
    }
    left = 0.0;
    right = 0.0;
    for (std::uint64_t j = g > 0 ? g - 1 : 0; j <= g; ++j) {
        const std::uint64_t age = counter_ - hop_ * j;
        if (counter_ < hop_ * j || age >= length_) { continue; }
        double l = 0.0;
        double r = 0.0;
        read_frame(s, (key_ratio * double(age) / engine_rate_ + start_[j & 1]) * s.rate, l, r);
        const double w = 0.5 - 0.5 * std::cos(window_step_ * double(age));
        left += w * l;
        right += w * r;
    }
    ++counter_;
}

}  // namespace auralith::deck
