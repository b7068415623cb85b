#include "deck/direct.h"

#include <algorithm>
#include <cmath>

#include "deck/declick.h"
#include "deck/transport.h"

namespace auralith::deck {

namespace {

// Where a frame position reads from: the frame, the fraction past it, or nothing.
struct Tap {
    bool inside = false;
    std::int64_t i = 0;
    double x = 0.0;
};

Tap tap_at(double f, std::uint64_t frames) noexcept {
    // Positions come from engine time through a few roundings; one within a millionth of a
    // frame of a whole frame is that frame, so a deck whose rates match and whose anchor lies
    // on a frame plays the stored samples exactly (the shift elsewhere is far below hearing).
    // Only non-negative values reach the casts below, where truncation is the floor.
    if (!(f > -1e-6) || !(f < static_cast<double>(frames))) { return {}; }
    const double whole = static_cast<double>(static_cast<std::int64_t>(f + 0.5));
    if (std::abs(f - whole) < 1e-6) { f = whole; }
    if (!(f < static_cast<double>(frames))) { return {}; }
    const auto i = static_cast<std::int64_t>(f);
    return {true, i, f - static_cast<double>(i)};
}

double read_tap(std::span<const float> plane, const Tap& tap) noexcept {
    const auto n = static_cast<std::int64_t>(plane.size());
    if (!tap.inside || n == 0) { return 0.0; }
    const std::int64_t i = tap.i;
    if (1 <= i && i < n - 2) {
        const double x = tap.x;
        const double p0 = plane[static_cast<std::size_t>(i - 1)];
        const double p1 = plane[static_cast<std::size_t>(i)];
        const double p2 = plane[static_cast<std::size_t>(i + 1)];
        const double p3 = plane[static_cast<std::size_t>(i + 2)];
        // At x = 0 this is exactly p1, so a whole-frame position returns the stored sample.
        return 0.5 * (2.0 * p1 + (p2 - p0) * x + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * x * x +
                      (3.0 * p1 - p0 - 3.0 * p2 + p3) * x * x * x);
    }
    const double s = plane[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, n - 1))];
    return std::isnan(s) ? 0.0 : s;
}

}  // namespace

double read_sample(std::span<const float> plane, std::uint64_t frames, double f) noexcept {
    return read_tap(plane, tap_at(f, frames));
}

void read_pair(const Deck& deck, const Record& record, double pos, float& l, float& r) noexcept {
    l = 0.0f;
    r = 0.0f;
    if (record.planes.empty() || !(record.rate > 0.0)) { return; }
    const Tap tap = tap_at(pos * record.rate, record.frames);
    if (!tap.inside) { return; }
    const Plane& left = record.planes[0];
    l = static_cast<float>(read_tap(left, tap) * deck.gain);
    r = record.planes.size() > 1 ? static_cast<float>(read_tap(record.planes[1], tap) * deck.gain)
                                 : l;
}

bool reach_end(Deck& deck, const Record& record, double t0, DeckEvents& events) noexcept {
    const bool loop_wraps = deck.looping && deck.loop_start < deck.loop_end;
    if (!deck.playing || deck.jog || deck.settling || loop_wraps) { return false; }
    const double end = duration(&record);
    const double p = position(deck, t0);
    if (!(deck.rate > 0.0 ? p >= end - slack_s : p <= slack_s)) { return false; }
    deck.anchor_pos = deck.rate > 0.0 ? end : 0.0;
    deck.anchor_time = t0;
    deck.playing = false;
    deck.ended = true;
    events.push({deck::DeckReport::Ended{deck.anchor_pos, t0}});
    return true;
}

void render_silence(Deck& deck, float* left, float* right, std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i) { declick_write(deck, 0.0f, 0.0f, left[i], right[i]); }
}

void render_direct(Deck& deck, const Record& record, double t0, double engine_rate, float* left,
                   float* right, std::size_t frames) noexcept {
    const double v = deck.rate * deck.trim;
    const double dt = 1.0 / engine_rate;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = t0 + static_cast<double>(i) * dt;
        float l = 0.0f;
        float r = 0.0f;
        // A scheduled start is silent until its time.
        if (!(deck.playing && t < deck.anchor_time - slack_s)) {
            const double p = deck.playing ? deck.anchor_pos + (t - deck.anchor_time) * v
                                          : deck.anchor_pos;
            read_pair(deck, record, wrapped(deck, p), l, r);
        }
        declick_write(deck, l, r, left[i], right[i]);
    }
}

}  // namespace auralith::deck
