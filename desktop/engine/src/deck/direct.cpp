#include "deck/direct.h"

#include <algorithm>
#include <array>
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

// At x = 0 this is exactly p1, so a whole-frame position returns the stored sample. Every
// reading of the direct path goes through this one expression, so its two block loops give the
// same bits.
inline double catmull_rom(double p0, double p1, double p2, double p3, double x) noexcept {
    return 0.5 * (2.0 * p1 + (p2 - p0) * x + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * x * x +
                  (3.0 * p1 - p0 - 3.0 * p2 + p3) * x * x * x);
}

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
        return catmull_rom(p0, p1, p2, p3, x);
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

void render_direct_per_frame(Deck& deck, const Record& record, double t0, double engine_rate,
                             float* left, float* right, std::size_t frames) noexcept {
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

namespace {

// How a block's positions pass through the loop, decided once at its first frame.
enum class Wrap : std::uint8_t { none, forward, backward };

// k x length, as the exact sum hi + lo, for the whole number k of loops fmod finds in `ahead`
// (Dekker's product by Veltkamp's split: exact in round-to-nearest without fused operations,
// which this build guarantees). False when k is out of the range this holds for.
bool whole_loops(double ahead, double length, double& hi, double& lo) noexcept {
    const double k = std::round((ahead - std::fmod(ahead, length)) / length);
    if (!(k >= 0.0 && k <= 1e9)) { return false; }
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const double ck = splitter * k;
    const double k_hi = ck - (ck - k);
    const double k_lo = k - k_hi;
    const double cl = splitter * length;
    const double l_hi = cl - (cl - length);
    const double l_lo = length - l_hi;
    hi = k * length;
    lo = ((k_hi * l_hi - hi) + k_hi * l_lo + k_lo * l_hi) + k_lo * l_lo;
    return true;
}

// The direct path of a block that plays inside the record's four-point window all the way,
// with the loop (if any) passed at most at the block's first frame: the same arithmetic, in the
// same order, as render_direct_per_frame, without its per-frame calls and remainders. Writes
// the deck's (pre-de-click) samples to l and r and returns true, or returns false having
// written nothing when some frame needs the general path (a scheduled start, a loop or record
// edge inside the block, a position that is not a number).
//
// The loop's remainder: for p past the loop's end, wrapped() takes fmod(d, length) with
// d = p - start, which is exact: d - k x length for the whole number k of loops. The block
// finds k once, at its first frame, holding k x length exactly as hi + lo. Then for each frame
// d - hi is exact (d lies within a factor two of hi, or hi is 0), so (d - hi) - lo rounds the
// exact remainder, a double, to itself while it lies in [0, length). A frame outside that
// range has another k and sends the block down the general path; so does one where the
// factor-two bound fails.
bool plain_block(const Deck& deck, const Record& record, double t0, double engine_rate,
                 float* l, float* r, std::size_t frames) noexcept {
    if (!deck.playing || frames == 0 || frames > quantum_frames || record.planes.empty() ||
        !(record.rate > 0.0)) {
        return false;
    }
    const bool stereo = record.planes.size() > 1;
    const float* left_plane = record.planes[0].data();
    const float* right_plane = stereo ? record.planes[1].data() : left_plane;
    auto plane_frames = static_cast<std::int64_t>(record.planes[0].size());
    if (stereo) {
        plane_frames = std::min(plane_frames, static_cast<std::int64_t>(record.planes[1].size()));
    }
    const double v = deck.rate * deck.trim;
    const double dt = 1.0 / engine_rate;
    const double anchor_pos = deck.anchor_pos;
    const double anchor_time = deck.anchor_time;
    const double start_time = anchor_time - slack_s;
    const double loop_start = deck.loop_start;
    const double loop_end = deck.loop_end;
    const double length = loop_end - loop_start;
    const double record_rate = record.rate;
    const auto record_frames = static_cast<double>(record.frames);
    const double gain = deck.gain;

    // The first frame decides the block's wrapping.
    Wrap wrap = Wrap::none;
    double loops_hi = 0.0;  // k x length = loops_hi + loops_lo exactly
    double loops_lo = 0.0;
    if (deck.looping && loop_start < loop_end) {
        const double p0 = anchor_pos + (t0 - anchor_time) * v;
        if (p0 >= loop_end - slack_s) {
            wrap = Wrap::forward;
            if (!whole_loops(p0 - loop_start, length, loops_hi, loops_lo)) { return false; }
        } else if (p0 < loop_start - slack_s && deck.rate < 0.0) {
            wrap = Wrap::backward;
            if (!whole_loops(loop_start - p0, length, loops_hi, loops_lo)) { return false; }
        }
    }
    const double half_hi = 0.5 * loops_hi;
    const double twice_hi = 2.0 * loops_hi;

    // Frame positions (record frames, before the whole-frame snap).
    std::array<double, quantum_frames> f;
    bool plain = true;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = t0 + static_cast<double>(i) * dt;
        plain = plain && !(t < start_time);
        const double p = anchor_pos + (t - anchor_time) * v;
        double w = p;
        if (wrap == Wrap::forward) {
            const double d = p - loop_start;
            const double ahead = (d - loops_hi) - loops_lo;
            plain = plain && (loops_hi == 0.0 || (d >= half_hi && d <= twice_hi)) &&
                    p >= loop_end - slack_s && ahead >= 0.0 && ahead < length;
            w = ahead >= length - slack_s ? loop_start : loop_start + ahead;
        } else if (wrap == Wrap::backward) {
            const double d = loop_start - p;
            const double back = (d - loops_hi) - loops_lo;
            plain = plain && (loops_hi == 0.0 || (d >= half_hi && d <= twice_hi)) &&
                    p < loop_start - slack_s && back >= 0.0 && back < length;
            w = back < slack_s || back >= length - slack_s ? loop_start : loop_end - back;
        } else if (deck.looping && loop_start < loop_end) {
            plain = plain && p < loop_end - slack_s && !(p < loop_start - slack_s && deck.rate < 0.0);
        }
        f[i] = w * record_rate;
    }
    if (!plain) { return false; }

    // Taps, as tap_at finds them; every frame must have its four neighbours in both planes.
    std::array<std::int64_t, quantum_frames> at;
    std::array<double, quantum_frames> x;
    for (std::size_t i = 0; i < frames; ++i) {
        double fi = f[i];
        plain = plain && fi > -1e-6 && fi < record_frames;
        if (!plain) { break; }
        const double whole = static_cast<double>(static_cast<std::int64_t>(fi + 0.5));
        if (std::abs(fi - whole) < 1e-6) { fi = whole; }
        plain = fi < record_frames;
        const auto k = static_cast<std::int64_t>(fi);
        plain = plain && 1 <= k && k < plane_frames - 2;
        at[i] = k;
        x[i] = fi - static_cast<double>(k);
    }
    if (!plain) { return false; }

    for (std::size_t i = 0; i < frames; ++i) {
        const auto k = static_cast<std::size_t>(at[i]);
        const float* s = left_plane + k;
        l[i] = static_cast<float>(catmull_rom(s[-1], s[0], s[1], s[2], x[i]) * gain);
    }
    if (stereo) {
        for (std::size_t i = 0; i < frames; ++i) {
            const auto k = static_cast<std::size_t>(at[i]);
            const float* s = right_plane + k;
            r[i] = static_cast<float>(catmull_rom(s[-1], s[0], s[1], s[2], x[i]) * gain);
        }
    } else {
        std::copy_n(l, frames, r);
    }
    return true;
}

}  // namespace

bool render_direct_plain(Deck& deck, const Record& record, double t0, double engine_rate,
                         float* left, float* right, std::size_t frames) noexcept {
    std::array<float, quantum_frames> l;
    std::array<float, quantum_frames> r;
    if (!plain_block(deck, record, t0, engine_rate, l.data(), r.data(), frames)) { return false; }
    if (deck.path_changed || deck.declick[0] != 0.0f || deck.declick[1] != 0.0f) {
        for (std::size_t i = 0; i < frames; ++i) { declick_write(deck, l[i], r[i], left[i], right[i]); }
        return true;
    }
    // Nothing to de-click: the samples go out as they are.
    std::copy_n(l.data(), frames, left);
    std::copy_n(r.data(), frames, right);
    deck.last_out[0] = l[frames - 1];
    deck.last_out[1] = r[frames - 1];
    return true;
}

void render_direct(Deck& deck, const Record& record, double t0, double engine_rate, float* left,
                   float* right, std::size_t frames) noexcept {
    if (!render_direct_plain(deck, record, t0, engine_rate, left, right, frames)) {
        render_direct_per_frame(deck, record, t0, engine_rate, left, right, frames);
    }
}

}  // namespace auralith::deck
