/*
 * Builds early reflections by image sources. compute_taps places a source and a listener in a box
 * room, computes the delay, gain and direction of every image up to three bounces along x and y
 * and two in height, and sorts the images by gain. The strongest become panned integer-delay taps,
 * normalized in energy. apply_knobs recomputes the taps only when the rounded room knobs change.
 * process writes the mono input into a predelay ring, optionally sweeps the read point, feeds the
 * result into the early ring, sums the taps from it and applies an optional low cut.
 */
#include "pedals/reverb/reflections.h"

#include <algorithm>
#include <cmath>

namespace auralith::pedals::reverb {
namespace {

constexpr double feet_per_second = 1125.0;

// Position of image n of a source at s on an axis of extent e.
double image(int n, double e, double s) noexcept {
    // Even images are shifted copies of the source and odd images are mirrored. With e = 10 and s
    // = 3, n = 1 gives 17 and n = -1 gives -3.
    return n % 2 == 0 ? n * e + s : (n + 1) * e - s;
}

}  // namespace

Reflections::Reflections(double sr)
    : base(sr), pre_line(slots(1.5 * sr + 64.0)), early(slots(0.7 * sr, 8)), cut_l(sr), cut_r(sr) {}

void Reflections::reset() noexcept {
    base.reset();
    pre_line.reset();
    early.reset();
    cut_l.reset();
    cut_r.reset();
}

void Reflections::compute_taps(double decay, double param1, double param2, std::uint64_t q) noexcept {
    const double sr = base.sample_rate;
    const double d = RBase::decay_position(decay);
    // The floor area runs from 100 at decay 0 to 1000 at decay 1, in square feet to match the
    // speed of sound.
    const double area = 100.0 * std::pow(10.0, d);
    double x_len = std::sqrt(area);
    double y_len = x_len;
    if (q == 1) {
        // Shape 1 stretches x by the ratio 1.618 and shape 2 stretches y, keeping the area. For an
        // area of 100, shape 1 gives about 12.72 by 7.86.
        x_len = std::sqrt(1.618 * area);
        y_len = area / x_len;
    } else if (q == 2) {
        x_len = std::sqrt(area / 1.618);
        y_len = area / x_len;
    }
    const double t60 = decay_seconds(11, decay);
    // The source position is a fraction of each side. The listener sits at half of x and 0.12 of
    // y, 4.5 ft up, in a room 10 ft high with the source 3 ft up.
    const double xs = (0.7 * param2 + 0.15) * x_len;
    const double ys = (0.65 * param1 + 0.2) * y_len;
    const double xl = 0.5 * x_len;
    const double yl = 0.12 * y_len;

    std::uint32_t n = 0;
    // The loops cover 7 x 7 x 5 = 245 positions, and skipping the direct sound leaves the 244
    // images.
    for (int i = -3; i <= 3; ++i) {
        for (int j = -3; j <= 3; ++j) {
            for (int k = -2; k <= 2; ++k) {
                if (i == 0 && j == 0 && k == 0) continue;
                const double dx = image(i, x_len, xs) - xl;
                const double dy = image(j, y_len, ys) - yl;
                const double dz = image(k, 10.0, 3.0) - 4.5;
                const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
                const double t = r / feet_per_second;
                // Held inside the float range (the taps clamp it to the ring anyway).
                src_delay[n] = static_cast<float>(dsp::min_of(t * sr, 1e30));
                // Each bounce costs a factor of 0.8, then comes an inverse distance with a 3 ft
                // floor, then a decay that reaches 10^-3 (-60 dB) at t = t60.
                const double g = std::pow(0.8, std::abs(i) + std::abs(j) + std::abs(k)) / dsp::max_of(3.0, r) *
                                 std::pow(10.0, -3.0 * t / t60);
                // A source placed by wild knobs (NaN) counts as silent, so the sort sees a total order.
                src_gain[n] = static_cast<float>(g >= 0.0 ? g : 0.0);
                src_angle[n] = static_cast<float>(std::atan2(dx, dy));
                src_order[n] = n;
                ++n;
            }
        }
    }
    // Largest gain first, equal gains in source order: a total order, so the in-place sort gives
    // what a stable sort by gain would (std::stable_sort may allocate).
    std::sort(src_order.begin(), src_order.begin() + source_count, [this](std::uint32_t a, std::uint32_t b) {
        return src_gain[a] > src_gain[b] || (src_gain[a] == src_gain[b] && a < b);
    });

    // With 244 sources and 96 taps, this is always 96.
    refl_count = std::min(source_count, max_taps);
    const double far = static_cast<double>(early.size()) - 4.0;
    double energy = 0.0;
    for (std::size_t t = 0; t < refl_count; ++t) {
        const std::uint32_t m = src_order[t];
        const double s = std::sin(static_cast<double>(src_angle[m]));
        // A source to one side (s > 0) adds up to 0.65 ms of delay to the left ear only, and the
        // right gain is then the larger one.
        const double itd = 0.00065 * s * sr;
        const double dl = src_delay[m];
        // Rounded to whole samples because process reads the ring by integer index. The clamp
        // keeps each delay between 1 and size-4 samples.
        refl_delay_l[t] = static_cast<float>(dsp::round_half_up(dsp::clamp(dl + dsp::max_of(0.0, itd), 1.0, far)));
        refl_delay_r[t] = static_cast<float>(dsp::round_half_up(dsp::clamp(dl + dsp::max_of(0.0, -itd), 1.0, far)));
        const double g = src_gain[m];
        // Constant-power pan: a source straight ahead (s = 0) gets sqrt(0.5) on each side.
        refl_gain_l[t] = static_cast<float>(std::sqrt((1.0 - s) / 2.0) * g);
        refl_gain_r[t] = static_cast<float>(std::sqrt((1.0 + s) / 2.0) * g);
        energy += g * g;
    }
    // Scales the tap gains so the sum of the squared source gains becomes 0.81.
    const double norm = energy > 0.0 ? 0.9 / std::sqrt(energy) : 0.9;
    for (std::size_t t = 0; t < refl_count; ++t) {
        refl_gain_l[t] = static_cast<float>(refl_gain_l[t] * norm);
        refl_gain_r[t] = static_cast<float>(refl_gain_r[t] * norm);
    }
}

void Reflections::apply_knobs(const core::MachineParams& p) noexcept {
    const std::uint64_t q = knob_index(2.0 * p.d[0], 2);
    // Rounding to 1/400 of a knob means a move of less than about 1/800 does not rerun
    // compute_taps.
    const std::array<std::int64_t, 4> key{dsp::round_half_up_i64(400.0 * p.decay),
                                          dsp::round_half_up_i64(400.0 * p.param1),
                                          dsp::round_half_up_i64(400.0 * p.param2), static_cast<std::int64_t>(q)};
    if (!keyed || key != room_key) {
        room_key = key;
        keyed = true;
        compute_taps(p.decay, p.param1, p.param2, q);
    }
    sweep_depth = 0.0025 * p.mod * base.sample_rate;
    base.lfo_a.set_rate(0.6);
    cut_on = p.d[1] < 0.98f;
    if (cut_on) {
        // The cutoff runs from 350 Hz at d1 = 0 down to 20 Hz at d1 = 1.
        const double hz = 350.0 * std::pow(0.05714285714285714, p.d[1]);
        cut_l.set_cutoff(hz);
        cut_r.set_cutoff(hz);
    }
    base.set_tone(p.tone);
}

void Reflections::process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l,
                         float* out_r, std::size_t frames) noexcept {
    // The +1 keeps the read at least one sample behind the write.
    const double pre = p.predelay + 1.0;
    const std::size_t pn = pre_line.size();
    const std::size_t en = early.size();
    const float* ring = early.data();
    for (std::size_t i = 0; i < frames; ++i) {
        pre_line.push((static_cast<double>(in_l[i]) + in_r[i]) * 0.5);
        double a = 0.0;
        if (sweep_depth > 0.0) {
            // The sweep adds between 0 and 2*sweep_depth samples to the predelay, read with
            // interpolation.
            const double d = (base.lfo_a.tick() + 1.0) * sweep_depth + pre;
            a = read_behind(pre_line, dsp::clamp(d, 1.0, static_cast<double>(pn) - 2.0));
        } else {
            const double d = pre < 1.0 ? 1.0 : dsp::min_of(static_cast<double>(pn) - 1.0, pre);
            // Without a sweep, the predelay is read at a whole-sample position clamped to between
            // 1 and size-1.
            a = pre_line.at(dsp::ring_index(dsp::behind(static_cast<double>(pre_line.pos()), d, pn), pn));
        }
        early.push(a);
        const std::size_t w = early.pos();
        double l = 0.0;
        double r = 0.0;
        for (std::size_t t = 0; t < refl_count; ++t) {
            const auto dl = static_cast<std::size_t>(refl_delay_l[t]);
            const auto dr = static_cast<std::size_t>(refl_delay_r[t]);
            // A manual wrap of the ring index; it stays in range because every delay is at most
            // size-4.
            l += refl_gain_l[t] * ring[w >= dl ? w - dl : w + en - dl];
            r += refl_gain_r[t] * ring[w >= dr ? w - dr : w + en - dr];
        }
        if (cut_on) {
            l = cut_l.highpass(l);
            r = cut_r.highpass(r);
        }
        store(base, l, r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
