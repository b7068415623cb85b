/*
 * Keeps a ring of interleaved stereo history and reads it at fractional frame positions through a
 * Kaiser-windowed sinc filter. Hist::push copies frames in and advances a running frame count.
 * SincTable precomputes phases+1 rows of taps coefficients whose cutoff follows the rate ratio,
 * and interpolate blends two neighbouring rows by the leftover phase over taps frames of the ring.
 */
#include "resample/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace auralith::resample {

void Hist::push(const float* stereo, std::size_t count) noexcept {
    // count is in samples of interleaved stereo, so an odd trailing sample is dropped; each pass
    // copies up to the end of the ring and the next starts again at its front.
    std::size_t frames = count / 2;
    while (frames > 0) {
        const std::span<float> dst = run();
        const std::size_t n = std::min(frames, dst.size() / 2);
        std::memcpy(dst.data(), stereo, n * 2 * sizeof(float));
        stereo += 2 * n;
        frames -= n;
        pos_ += n;
    }
}

std::span<float> Hist::run() noexcept {
    const std::size_t at = 2 * static_cast<std::size_t>(pos_ & hist_mask);
    return std::span<float>(samples_.data() + at, samples_.size() - at);
}

// Sums the power series of I0, each term being the previous one times (z²/4)/k²; z = 0 returns 1
// at once, since the first term is 0 and ends the loop.
double bessel_i0(double z) noexcept {
    const double quarter = z * z / 4.0;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 63; ++k) {
        term = term * quarter / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) { break; }
    }
    return sum;
}

// With an engine rate of 48000 Hz and a device rate of 44100 Hz, the cutoff is 0.97 × 0.91875 ≈
// 0.891. Upsampling caps the ratio at 1, giving 0.97, and 0.05 is the floor.
SincTable::SincTable(double engine_rate, double device_rate)
    // 3 % below the lower Nyquist frequency leaves the Kaiser window's transition band room.
    : fc_(std::clamp(0.97 * std::min(device_rate / engine_rate, 1.0), 0.05, 1.0)),
      table_(static_cast<std::size_t>(phases + 1) * taps) {
    constexpr double beta = 9.0;  // about 90 dB of stop band
    const double i0_beta = bessel_i0(beta);
    double h[taps];
    for (int p = 0; p <= phases; ++p) {
        double sum = 0.0;
        for (int j = 0; j < taps; ++j) {
            // Each row shifts x by a further 1/phases of a frame, so row phases is row 0 moved by
            // one whole frame, the neighbour interpolate reads as p + 1.
            const double x = static_cast<double>(j) - 47.0 - static_cast<double>(p) / phases;
            const double a = std::numbers::pi * fc_ * x;
            const double sinc = std::fabs(a) < 1e-12 ? 1.0 : std::sin(a) / a;
            const double r = x / half_taps;
            const double w = std::fabs(r) >= 1.0 ? 0.0 : bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
            h[j] = sinc * fc_ * w;
            sum += h[j];
        }
        // Each phase passes DC at exactly 1, so a fractional position never changes the level.
        for (int j = 0; j < taps; ++j) { table_[static_cast<std::size_t>(p) * taps + j] = static_cast<float>(h[j] / sum); }
    }
}

void interpolate(const Hist& h, const SincTable& t, double position, float out[2]) noexcept {
    const double whole = std::floor(position);
    const double phi = (position - whole) * phases;
    // p is capped at phases − 1 so row p + 1 always exists, even if rounding lets phi reach
    // phases.
    const int p = std::min(static_cast<int>(phi), phases - 1);
    const float frac = static_cast<float>(phi - p);
    const float* a = t.row(p);
    const float* b = t.row(p + 1);
    // The window's first frame is cast through a signed value so that positions near zero wrap in
    // unsigned arithmetic before the ring mask.
    const auto first = static_cast<std::uint64_t>(static_cast<std::int64_t>(whole) - 47);
    float left = 0.0f;
    float right = 0.0f;
    const std::uint64_t start = first & hist_mask;
    if (start + taps <= hist_frames) {
        // The whole window lies in one run of the buffer: the common case.
        const float* f = h.frame(first);
        for (int j = 0; j < taps; ++j) {
            const float c = a[j] + (b[j] - a[j]) * frac;
            left += c * f[2 * j];
            right += c * f[2 * j + 1];
        }
    } else {
        for (int j = 0; j < taps; ++j) {
            const float c = a[j] + (b[j] - a[j]) * frac;
            const float* f = h.frame(first + static_cast<std::uint64_t>(j));
            left += c * f[0];
            right += c * f[1];
        }
    }
    out[0] = left;
    out[1] = right;
}

}  // namespace auralith::resample
