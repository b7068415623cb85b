#pragma once
// Measures of test signals. Each takes the signal first, then the range [from, to) of frames it
// looks at (to = 0 means the end), so a test can skip a fade-in or a latency.

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace testsupport {

namespace detail {
inline std::size_t end_of(std::span<const float> v, std::size_t to) { return to == 0 ? v.size() : std::min(to, v.size()); }
}  // namespace detail

inline double rms(std::span<const float> v, std::size_t from = 0, std::size_t to = 0) {
    const std::size_t end = detail::end_of(v, to);
    if (end <= from) { return 0.0; }
    double sum = 0.0;
    for (std::size_t i = from; i < end; ++i) { sum += double(v[i]) * double(v[i]); }
    return std::sqrt(sum / double(end - from));
}

inline double peak(std::span<const float> v, std::size_t from = 0, std::size_t to = 0) {
    double p = 0.0;
    for (std::size_t i = from, end = detail::end_of(v, to); i < end; ++i) { p = std::fmax(p, std::fabs(double(v[i]))); }
    return p;
}

// The amplitude of a sine from its RMS (rms · √2).
inline double amplitude(std::span<const float> v, std::size_t from = 0, std::size_t to = 0) {
    return rms(v, from, to) * std::numbers::sqrt2;
}

// Level in dB of an amplitude ratio; 0 gives -inf.
inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// Frequency from the rising zero crossings, interpolated between samples; 0 with fewer than two.
inline double frequency(std::span<const float> v, double rate, std::size_t from = 0, std::size_t to = 0) {
    double first = -1.0;
    double last = -1.0;
    std::size_t count = 0;
    for (std::size_t i = from + 1, end = detail::end_of(v, to); i < end; ++i) {
        if (v[i - 1] < 0.0f && v[i] >= 0.0f) {
            const double t = double(i - 1) + double(v[i - 1]) / (double(v[i - 1]) - double(v[i]));
            if (first < 0.0) { first = t; }
            last = t;
            ++count;
        }
    }
    return count < 2 ? 0.0 : double(count - 1) * rate / (last - first);
}

// How magnitude_at weighs the range. Hann leaks little from a range that is not a whole number
// of periods, but its wide main lobe takes in a tone within two bins (2·rate/length) of `hz`;
// rectangular (a plain DFT bin) rejects a tone a whole number of bins away, so it separates
// two close tones in a short range.
enum class Window { hann, rectangular };

// Amplitude of the component at `hz`: one DFT bin over the range, weighted by `window`.
inline double magnitude_at(std::span<const float> v, double hz, double rate, std::size_t from = 0, std::size_t to = 0,
                           Window window = Window::hann) {
    const std::size_t end = detail::end_of(v, to);
    if (end <= from + 1) { return 0.0; }
    const std::size_t n = end - from;
    double re = 0.0;
    double im = 0.0;
    double wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = window == Window::rectangular
                             ? 1.0
                             : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
        const double ph = 2.0 * std::numbers::pi * hz * double(from + i) / rate;
        re += w * double(v[from + i]) * std::cos(ph);
        im += w * double(v[from + i]) * std::sin(ph);
        wsum += w;
    }
    return 2.0 * std::hypot(re, im) / wsum;
}

// Gain in dB at `hz` from input to output over the same range.
inline double gain_at(std::span<const float> in, std::span<const float> out, double hz, double rate,
                      std::size_t from = 0, std::size_t to = 0) {
    return db(magnitude_at(out, hz, rate, from, to) / magnitude_at(in, hz, rate, from, to));
}

// Gain in dB at `hz` of a finite impulse response `h` (its DFT at that frequency).
inline double response_db(std::span<const float> h, double hz, double rate) {
    double re = 0.0;
    double im = 0.0;
    const double w = 2.0 * std::numbers::pi * hz / rate;
    for (std::size_t n = 0; n < h.size(); ++n) {
        re += double(h[n]) * std::cos(w * double(n));
        im -= double(h[n]) * std::sin(w * double(n));
    }
    return 10.0 * std::log10(re * re + im * im);
}

// A least-squares fit of a sine at `hz` (cosine and sine parts): its amplitude, and the level of
// what remains after subtracting it, in dB below the fitted sine (a resampler's noise and
// distortion together).
struct SineFit {
    double amplitude = 0.0;
    double residual_db = 0.0;
};

inline SineFit fit_sine(std::span<const float> v, double hz, double rate, std::size_t from = 0, std::size_t to = 0) {
    const std::size_t end = detail::end_of(v, to);
    double cc = 0.0, ss = 0.0, cs = 0.0, vc = 0.0, vs = 0.0;
    for (std::size_t i = from; i < end; ++i) {
        const double ph = 2.0 * std::numbers::pi * hz * double(i) / rate;
        const double c = std::cos(ph), s = std::sin(ph);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        vc += double(v[i]) * c;
        vs += double(v[i]) * s;
    }
    const double det = cc * ss - cs * cs;
    if (end <= from || det == 0.0) { return {}; }
    const double a = (vc * ss - vs * cs) / det;
    const double b = (vs * cc - vc * cs) / det;
    double rest = 0.0;
    for (std::size_t i = from; i < end; ++i) {
        const double ph = 2.0 * std::numbers::pi * hz * double(i) / rate;
        const double e = double(v[i]) - a * std::cos(ph) - b * std::sin(ph);
        rest += e * e;
    }
    const double amp = std::hypot(a, b);
    const double rest_rms = std::sqrt(rest / double(end - from));
    return {amp, db(rest_rms / (amp / std::numbers::sqrt2))};
}

// Largest step between neighbouring samples: a click shows as a large one.
inline double largest_step(std::span<const float> v, std::size_t from = 0, std::size_t to = 0) {
    double step = 0.0;
    for (std::size_t i = from + 1, end = detail::end_of(v, to); i < end; ++i) {
        step = std::fmax(step, std::fabs(double(v[i]) - double(v[i - 1])));
    }
    return step;
}

// Frames until a step response first covers `fraction` of its way from `start` (its value before
// frame 0) to `final`, interpolated between the two frames around the crossing (frame i counts as
// time i); -1 when it never gets there. 1 - 1/e gives a one-pole's time constant.
inline double rise_time(std::span<const float> v, double fraction, double start = 0.0, double final = 1.0) {
    const double goal = fraction * (final - start);
    double before = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double done = (double(v[i]) - start);
        if ((goal >= 0.0 && done >= goal) || (goal < 0.0 && done <= goal)) {
            return double(i) - 1.0 + (goal - before) / (done - before);
        }
        before = done;
    }
    return -1.0;
}

// Reverberation time in seconds of an impulse response by Schroeder's backward integration:
// the decay of the energy curve between `from_db` and `to_db` (below its start), scaled to 60 dB.
// 0 when the curve never falls to `to_db`.
inline double schroeder_rt60(std::span<const float> ir, double rate, double from_db = -5.0, double to_db = -35.0) {
    std::vector<double> edc(ir.size() + 1, 0.0);
    for (std::size_t i = ir.size(); i-- > 0;) { edc[i] = edc[i + 1] + double(ir[i]) * double(ir[i]); }
    if (edc[0] <= 0.0) { return 0.0; }
    const auto crossing = [&](double level_db) {
        const double level = edc[0] * std::pow(10.0, level_db / 10.0);
        for (std::size_t i = 0; i < ir.size(); ++i) {
            if (edc[i] <= level) { return double(i); }
        }
        return -1.0;
    };
    const double a = crossing(from_db);
    const double b = crossing(to_db);
    if (a < 0.0 || b < 0.0) { return 0.0; }
    return (b - a) / rate * 60.0 / (from_db - to_db);
}

// Index of the first sample whose bits differ (a -0 differs from +0, a NaN equals the same NaN),
// or the shorter length when the lengths differ; -1 (as size_t) when the two are identical.
inline std::size_t first_bit_difference(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) { return i; }
    }
    return a.size() == b.size() ? static_cast<std::size_t>(-1) : n;
}

// Where sound begins: each index at which |v| reaches threshold after at least `quiet` values
// below it (the start of v counts as quiet).
inline std::vector<std::size_t> onsets(std::span<const float> v, float threshold, std::size_t quiet) {
    std::vector<std::size_t> out;
    std::size_t below = quiet;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::fabs(v[i]) >= threshold) {
            if (below >= quiet) out.push_back(i);
            below = 0;
        } else {
            ++below;
        }
    }
    return out;
}

// How far from its place each event landed in decoded sound: the onsets of `decoded` (rate Hz)
// are aligned on the first onset as the first event; each later event then gets the distance in
// seconds to the nearest onset (infinity when there is none). Every event must still be there for
// all of them to be small, and an extra onset shows in `found`.
struct Placement {
    std::vector<double> misplaced_s;  // one per event after the first
    std::size_t found = 0;            // onsets in the decoded sound
};
inline Placement place_events(std::span<const float> decoded, double rate, std::span<const double> events_s) {
    Placement p;
    const auto found = onsets(decoded, 0.3f, static_cast<std::size_t>(0.05 * rate));
    p.found = found.size();
    if (found.empty() || events_s.empty()) return p;
    const double offset = static_cast<double>(found.front()) / rate - events_s.front();
    for (std::size_t e = 1; e < events_s.size(); ++e) {
        double nearest = INFINITY;
        for (std::size_t i : found) nearest = std::min(nearest, std::fabs(static_cast<double>(i) / rate - offset - events_s[e]));
        p.misplaced_s.push_back(nearest);
    }
    return p;
}

// In-place discrete Fourier transform of a power-of-two length (radix 2); the inverse is scaled
// by 1/length, so fft then inverse gives the input back.
inline void fft(std::vector<std::complex<double>>& a, bool inverse = false) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) { j ^= bit; }
        j ^= bit;
        if (i < j) { std::swap(a[i], a[j]); }
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2.0 * std::numbers::pi / double(len) * (inverse ? 1.0 : -1.0);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> t = a[i + k + len / 2] * w;
                a[i + k] = u + t;
                a[i + k + len / 2] = u - t;
                w *= step;
            }
        }
    }
    if (inverse) {
        for (auto& x : a) { x /= double(n); }
    }
}

// The value of a band-limited signal between its samples: a Hann-windowed sinc of 2·half taps
// around `at` (samples beyond either end count as 0). For signals with nothing close to half the
// rate; it does not low-pass, so it reads a signal at a lower rate only when that holds.
inline double value_at(std::span<const float> v, double at, int half = 16) {
    const auto i0 = static_cast<std::int64_t>(std::floor(at));
    double acc = 0.0;
    for (std::int64_t i = i0 - half + 1; i <= i0 + half; ++i) {
        if (i < 0 || i >= static_cast<std::int64_t>(v.size())) { continue; }
        const double x = at - double(i);
        const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / double(half));
        acc += double(v[static_cast<std::size_t>(i)]) * sinc * w;
    }
    return acc;
}

// Where `ref` lies in `sig`: sig holds ref.size() + 2·max_lag samples, and sig[max_lag + i + lag]
// is compared with ref[i] for every lag in [-max_lag, max_lag]. The best lag is refined between
// samples by a parabola through the peak and its neighbours; `score` is the normalised
// correlation there (1 for an exact copy up to a gain, about 0 for unrelated signals).
struct Lag {
    double lag = 0.0;    // samples; positive: ref comes later in sig
    double score = 0.0;  // -1 .. 1
};

inline Lag find_lag(std::span<const float> ref, std::span<const float> sig, std::size_t max_lag) {
    const std::size_t n = ref.size();
    if (n == 0 || sig.size() < n + 2 * max_lag) { return {}; }
    std::size_t size = 1;
    while (size < n + 2 * max_lag) { size <<= 1; }
    std::vector<std::complex<double>> a(size), b(size);
    for (std::size_t i = 0; i < n; ++i) { a[i] = double(ref[i]); }
    for (std::size_t i = 0; i < n + 2 * max_lag; ++i) { b[i] = double(sig[i]); }
    fft(a);
    fft(b);
    for (std::size_t i = 0; i < size; ++i) { b[i] *= std::conj(a[i]); }
    fft(b, true);
    // c[m] = sum ref[i] sig[i + m], m = max_lag + lag.
    std::size_t best = 0;
    for (std::size_t m = 1; m <= 2 * max_lag; ++m) {
        if (b[m].real() > b[best].real()) { best = m; }
    }
    // Between samples the correlation of band-limited signals is band-limited too: read it there
    // and close in on its top within half a sample either side.
    std::vector<float> around(65, 0.0f);
    for (std::size_t k = 0; k < around.size(); ++k) {
        const auto m = static_cast<std::int64_t>(best) + static_cast<std::int64_t>(k) - 32;
        if (m >= 0 && m <= static_cast<std::int64_t>(2 * max_lag)) { around[k] = static_cast<float>(b[static_cast<std::size_t>(m)].real()); }
    }
    double lo = 31.5, hi = 32.5;
    for (int i = 0; i < 40; ++i) {
        const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
        if (value_at(around, m1) < value_at(around, m2)) { lo = m1; } else { hi = m2; }
    }
    const double top_at = 0.5 * (lo + hi);
    const double top = std::max(value_at(around, top_at), b[best].real());
    double ref_energy = 0.0, sig_energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ref_energy += double(ref[i]) * double(ref[i]);
        sig_energy += double(sig[best + i]) * double(sig[best + i]);
    }
    const double norm = std::sqrt(ref_energy * sig_energy);
    return {double(best) - double(max_lag) + (top_at - 32.0), norm > 0.0 ? top / norm : 0.0};
}

// Where a signal breaks from a reference that it should follow sample for sample up to a gain
// (the same sound taken another way: a copy through a resampler, a second device). The gain g
// is the median of the least-squares gains of blocks of 16·span samples (so the breaks do not
// bend it); a break is each run of samples where the residual's RMS over the `span` samples
// ending there exceeds `limit` times the RMS of g·reference over the same span (a hole gives 1,
// an unrelated stretch about 1.4). Runs closer than `span` are one break. A hole, a skip or a
// repeat shows as a break; a copy in step with its reference, whatever its gain, shows none.
struct Break {
    std::size_t at = 0;      // where the span ending there first exceeded the limit: up to span samples into the break
    std::size_t length = 0;  // samples from there to the last span ending over the limit
    double worst = 0.0;      // the largest ratio of residual to reference RMS in it
};

inline std::vector<Break> breaks_from(std::span<const float> v, std::span<const float> ref, std::size_t span, double limit) {
    std::vector<Break> out;
    const std::size_t n = std::min(v.size(), ref.size());
    if (n < span || span == 0) { return out; }
    std::vector<double> gains;
    double rr = 0.0;
    for (std::size_t from = 0; from < n; from += 16 * span) {
        double bv = 0.0, br = 0.0;
        for (std::size_t i = from, end = std::min(n, from + 16 * span); i < end; ++i) {
            bv += double(v[i]) * double(ref[i]);
            br += double(ref[i]) * double(ref[i]);
        }
        if (br > 0.0) { gains.push_back(bv / br); }
        rr += br;
    }
    if (gains.empty()) { return out; }
    std::nth_element(gains.begin(), gains.begin() + static_cast<std::ptrdiff_t>(gains.size() / 2), gains.end());
    const double g = gains[gains.size() / 2];
    if (g == 0.0) { return out; }
    const double ref_ms = g * g * rr / double(n);
    double window = 0.0, level = 0.0;
    const auto e2 = [&](std::size_t i) {
        const double e = double(v[i]) - g * double(ref[i]);
        return e * e;
    };
    const auto r2 = [&](std::size_t i) { return g * g * double(ref[i]) * double(ref[i]); };
    for (std::size_t i = 0; i < n; ++i) {
        window += e2(i);
        level += r2(i);
        if (i >= span) {
            window -= e2(i - span);
            level -= r2(i - span);
        }
        if (i + 1 < span) { continue; }
        // Against the reference's level in the same span, or a tenth of its level over the range
        // where it is quieter than that.
        const double against = std::max(level, 0.1 * ref_ms * double(span));
        const double ratio = std::sqrt(std::max(window, 0.0) / against);
        if (ratio <= limit) { continue; }
        if (!out.empty() && i <= out.back().at + out.back().length + span) {
            out.back().length = i + 1 - out.back().at;
            out.back().worst = std::max(out.back().worst, ratio);
        } else {
            out.push_back({i, 1, ratio});
        }
    }
    return out;
}

// Runs of at least `frames` samples whose magnitude stays below `level`: the holes of a signal
// that is never that quiet for that long on its own (noise, a tone). Each as (first, length).
inline std::vector<std::pair<std::size_t, std::size_t>> quiet_runs(std::span<const float> v, std::size_t frames,
                                                                  float level = 1e-4f) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t run = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        if (i < v.size() && std::fabs(v[i]) < level) {
            ++run;
            continue;
        }
        if (run >= frames) { out.emplace_back(i - run, run); }
        run = 0;
    }
    return out;
}

// Least-squares slope of y against x; 0 with fewer than two distinct x.
inline double slope(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) { return 0.0; }
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(n);
    my /= double(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0.0 ? sxy / sxx : 0.0;
}

// First frames of the `window`-frame windows of an interleaved signal (`stride` samples a frame)
// in which the first `channels` samples of every frame stay below `level`: a gap a listener
// hears. A window holding a NaN (frames that never arrived) is left out.
inline std::vector<std::size_t> quiet_windows(std::span<const float> interleaved, std::size_t stride, std::size_t channels,
                                              std::size_t window, float level) {
    std::vector<std::size_t> out;
    const std::size_t frames = interleaved.size() / stride;
    for (std::size_t w = 0; w + window <= frames; w += window) {
        float loudest = 0.0f;
        bool arrived = true;
        for (std::size_t f = w; f < w + window && arrived; ++f) {
            for (std::size_t c = 0; c < channels; ++c) {
                const float x = interleaved[f * stride + c];
                if (std::isnan(x)) {
                    arrived = false;
                    break;
                }
                loudest = std::max(loudest, std::fabs(x));
            }
        }
        if (arrived && loudest < level) out.push_back(w);
    }
    return out;
}

}  // namespace testsupport
