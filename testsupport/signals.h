#pragma once
// Test signals. Every generator takes the length in frames first, then what shapes the signal,
// then the sample rate where one is needed; mono signals are plain vectors, a stereo pair is a
// Stereo with the same plane names as the engine's dsp::Stereo.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace testsupport {

using Mono = std::vector<float>;

struct Stereo {
    Mono left;
    Mono right;
    Stereo() = default;
    explicit Stereo(std::size_t frames) : left(frames, 0.0f), right(frames, 0.0f) {}
    Stereo(Mono l, Mono r) : left(std::move(l)), right(std::move(r)) {}
    [[nodiscard]] std::size_t frames() const noexcept { return left.size(); }
};

// amplitude · sin(2π·hz·i/rate + phase), computed in double.
inline Mono sine(std::size_t frames, double hz, double rate, double amplitude = 0.5, double phase = 0.0) {
    Mono v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate + phase));
    }
    return v;
}

// Uniform noise in [-amplitude, amplitude), the same for the same seed (xorshift32; seed != 0).
inline Mono noise(std::size_t frames, std::uint32_t seed = 12345, double amplitude = 1.0) {
    Mono v(frames);
    std::uint32_t x = seed == 0 ? 1 : seed;
    for (std::size_t i = 0; i < frames; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<float>(amplitude * (double(x) * (1.0 / 4294967296.0) * 2.0 - 1.0));
    }
    return v;
}

// `value` at frame `at`, zeros elsewhere.
inline Mono impulse(std::size_t frames, std::size_t at = 0, float value = 1.0f) {
    Mono v(frames, 0.0f);
    if (at < frames) { v[at] = value; }
    return v;
}

// start, start + step, start + 2·step, ...: shows which frame went where.
inline Mono ramp(std::size_t frames, double start = 0.0, double step = 1.0) {
    Mono v(frames);
    for (std::size_t i = 0; i < frames; ++i) { v[i] = static_cast<float>(start + step * double(i)); }
    return v;
}

// Noise shaped like speech for an echo canceller: uniform noise through a one-pole low-pass at
// cutoff_hz, its level swept by a slow syllable-like envelope (0.2 to 1 at 3 Hz).
inline Mono speechlike_noise(std::size_t frames, double rate, std::uint32_t seed = 12345, double amplitude = 0.5,
                             double cutoff_hz = 1500.0) {
    Mono v = noise(frames, seed, 1.0);
    const double k = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff_hz / rate);
    double z = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        z += k * (double(v[i]) - z);
        const double envelope = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * double(i) / rate);
        v[i] = static_cast<float>(amplitude * 2.0 * z * envelope);
    }
    return v;
}

// A room's echo of `far`: taps[j] times the signal delayed by delay + j·spacing frames.
inline Mono echo_of(const Mono& far, std::size_t delay, const std::vector<float>& taps, std::size_t spacing) {
    Mono v(far.size(), 0.0f);
    for (std::size_t j = 0; j < taps.size(); ++j) {
        const std::size_t d = delay + j * spacing;
        for (std::size_t i = d; i < far.size(); ++i) { v[i] += taps[j] * far[i - d]; }
    }
    return v;
}

// The same signal on both sides.
inline Stereo both(const Mono& m) { return Stereo(m, m); }

// The signal on the left and its negative on the right.
inline Stereo opposed(const Mono& m) {
    Mono negative(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) { negative[i] = -m[i]; }
    return Stereo(m, std::move(negative));
}

// The two channels interleaved (left, right, left, ...), as devices and encoders take them.
inline Mono interleave(const Stereo& s) {
    Mono v(2 * s.frames());
    for (std::size_t i = 0; i < s.frames(); ++i) {
        v[2 * i] = s.left[i];
        v[2 * i + 1] = s.right[i];
    }
    return v;
}

// Interleaved stereo (left, right, left, ...) split into its two channels; a trailing half frame
// is dropped.
inline Stereo deinterleave(std::span<const float> interleaved) {
    Stereo s(interleaved.size() / 2);
    for (std::size_t i = 0; i < s.frames(); ++i) {
        s.left[i] = interleaved[2 * i];
        s.right[i] = interleaved[2 * i + 1];
    }
    return s;
}

// Noise with nothing above cutoff_hz: uniform noise through a 255-tap windowed-sinc low-pass
// (Blackman), scaled so that its peak is about `amplitude`. A copy that lost a few samples or
// was shifted by a fraction of one still shows it, which white noise would hide under the steps
// between its own samples.
inline Mono lowpassed_noise(std::size_t frames, double cutoff_hz, double rate, std::uint32_t seed = 12345,
                            double amplitude = 0.5) {
    constexpr int half = 127;
    const Mono white = noise(frames + 2 * half, seed, 1.0);
    const double fc = cutoff_hz / rate;
    std::vector<double> taps(2 * half + 1);
    for (int j = -half; j <= half; ++j) {
        const double x = 2.0 * std::numbers::pi * fc * j;
        const double sinc = j == 0 ? 1.0 : std::sin(x) / x;
        const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * j / (half + 1)) + 0.08 * std::cos(2.0 * std::numbers::pi * j / (half + 1));
        taps[static_cast<std::size_t>(j + half)] = 2.0 * fc * sinc * w;
    }
    Mono v(frames);
    // Uniform noise has an RMS of 1/sqrt(3); after the filter, sqrt(2 fc) of it. Noise peaks at
    // about 3.5 times its RMS.
    const double gain = amplitude / (3.5 * std::sqrt(2.0 * fc / 3.0));
    for (std::size_t i = 0; i < frames; ++i) {
        double acc = 0.0;
        for (std::size_t j = 0; j < taps.size(); ++j) { acc += taps[j] * double(white[i + j]); }
        v[i] = static_cast<float>(std::clamp(acc * gain, -1.0, 1.0));
    }
    return v;
}

// Independent noise on each side (seeds `seed` and `seed` + 1).
inline Stereo stereo_noise(std::size_t frames, std::uint32_t seed = 12345, double amplitude = 1.0) {
    return Stereo(noise(frames, seed, amplitude), noise(frames, seed + 1, amplitude));
}

// Isolated sound events on silence, sample by sample, for checking where sound lands after a
// trip through an encoder: a 2 ms click of 0.8 at each time in clicks_s, and over [loud_from_s,
// loud_to_s) a 1 kHz square of ±loud (beyond full scale when asked). Times in seconds from frame 0.
struct EventTrack {
    double rate = 48000;
    std::vector<double> clicks_s;
    double loud_from_s = -1, loud_to_s = -1;
    float loud = 1.0f;

    [[nodiscard]] float at(std::int64_t frame) const {
        const double t = static_cast<double>(frame) / rate;
        if (t >= loud_from_s && t < loud_to_s) {
            const auto half = static_cast<std::int64_t>(rate / 2000);
            return ((frame - static_cast<std::int64_t>(loud_from_s * rate)) / std::max<std::int64_t>(half, 1)) % 2 == 0 ? loud : -loud;
        }
        for (double c : clicks_s) {
            if (t >= c && t < c + 0.002) return 0.8f;
        }
        return 0.0f;
    }
    // Where each event begins, in order: the clicks and the loud stretch.
    [[nodiscard]] std::vector<double> events_s() const {
        std::vector<double> e = clicks_s;
        if (loud_to_s > loud_from_s) e.push_back(loud_from_s);
        std::sort(e.begin(), e.end());
        return e;
    }
};

}  // namespace testsupport
