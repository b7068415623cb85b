#pragma once
// Fractional reads of sample rings (delay lines), and a ring that owns its samples.
//
// Rings hold 32-bit floats; reads compute in 64 bits. Two ways of finding the read position d
// samples behind a write index w are in use:
//  - ring_position: ((w - d) mod L + L) mod L with floating remainders; any d, even negative or
//    beyond the ring, lands inside it;
//  - wrap_once: w - d brought into [0, L) by adding or subtracting L once; for callers that
//    bound d themselves (cheaper: no remainders);
//  - behind: ring_position's result by the short path when w - d is within one length.
// Reading at a position r in [0, L):
//  - lerp_at: i = floor(r) (0 for NaN), j = i + 1 (0 past the end), f = r - i,
//    value = buf[i]*(1 - f) + buf[j]*f;
//  - cubic_at: the 4-point Catmull-Rom cubic over buf[i-1], buf[i], buf[i+1], buf[i+2] (indices
//    wrapping both ways): ((c3*x + c2)*x + c1)*x + y0 with c1 = 0.5*(y1 - y-1),
//    c2 = y-1 - 2.5*y0 + 2*y1 - 0.5*y2, c3 = 1.5*(y0 - y1) + 0.5*(y2 - y-1).

#include <cmath>
#include <cstddef>
#include <vector>

namespace auralith::dsp {

[[nodiscard]] inline double ring_position(double w, double d, std::size_t len) noexcept {
    const auto l = static_cast<double>(len);
    return std::fmod(std::fmod(w - d, l) + l, l);
}

// A tiny negative p makes p + L round to L itself; that position is slot 0, as the floating
// remainder gives, never one past the ring.
[[nodiscard]] inline double wrap_once(double p, std::size_t len) noexcept {
    const auto l = static_cast<double>(len);
    if (p < 0.0) {
        const double q = p + l;
        return q >= l ? 0.0 : q;
    }
    if (p >= l) {
        return p - l;
    }
    return p;
}

// The same position as ring_position(w, d, len), bit for bit, without its two remainders when
// w - d lies within one ring length either way (both remainders are then exact).
[[gnu::always_inline]] inline double behind(double w, double d, std::size_t len) noexcept {
    const auto l = static_cast<double>(len);
    const double a = w - d;
    if (a > -l && a < l) {
        const double b = a + l;
        return b >= l ? b - l : b;
    }
    return ring_position(w, d, len);
}

// Integer part of a position, kept inside the ring whatever arrives (NaN gives 0).
// For 0 <= r < len the truncating conversion is floor(r) (one instruction, where std::floor is
// a library call on baseline x86-64).
[[nodiscard]] inline std::size_t ring_index(double r, std::size_t len) noexcept {
    if (!(r >= 0.0) || !(r < static_cast<double>(len))) {
        return 0;
    }
    return static_cast<std::size_t>(r);
}

[[nodiscard]] inline double lerp_at(const float* buf, std::size_t len, double r) noexcept {
    const std::size_t i = ring_index(r, len);
    const std::size_t j = i + 1 >= len ? 0 : i + 1;
    const double f = r - static_cast<double>(i);
    return static_cast<double>(buf[i]) * (1.0 - f) + static_cast<double>(buf[j]) * f;
}

[[nodiscard]] inline double cubic_at(const float* buf, std::size_t len, double r) noexcept {
    const std::size_t i = ring_index(r, len);
    const double x = r - static_cast<double>(i);
    const std::size_t im1 = i == 0 ? len - 1 : i - 1;
    std::size_t i1 = i + 1;
    if (i1 >= len) i1 -= len;
    std::size_t i2 = i1 + 1;
    if (i2 >= len) i2 -= len;
    const double ym1 = buf[im1];
    const double y0 = buf[i];
    const double y1 = buf[i1];
    const double y2 = buf[i2];
    const double c1 = 0.5 * (y1 - ym1);
    const double c2 = ym1 - 2.5 * y0 + 2.0 * y1 - 0.5 * y2;
    const double c3 = 1.5 * (y0 - y1) + 0.5 * (y2 - ym1);
    return ((c3 * x + c2) * x + c1) * x + y0;
}

// A ring of 32-bit samples with its write index `pos` (the next slot to write). Storage is
// allocated by prepare() (control thread); everything else is for the audio thread.
class Ring {
public:
    Ring() = default;
    explicit Ring(std::size_t len) { prepare(len); }

    // Allocates len slots (at least 1), zeroed; pos 0.
    void prepare(std::size_t len) {
        buf_.assign(len == 0 ? 1 : len, 0.0f);
        pos_ = 0;
    }
    void reset() noexcept {
        for (float& s : buf_) s = 0.0f;
        pos_ = 0;
    }

    [[nodiscard]] std::size_t size() const noexcept { return buf_.size(); }
    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] float* data() noexcept { return buf_.data(); }
    [[nodiscard]] const float* data() const noexcept { return buf_.data(); }
    [[nodiscard]] float at(std::size_t i) const noexcept { return buf_[i]; }

    // Stores v (as a 32-bit float) at pos without moving it.
    void write(double v) noexcept { buf_[pos_] = static_cast<float>(v); }
    // pos + 1, or 0 at the end.
    void advance() noexcept {
        if (++pos_ >= buf_.size()) pos_ = 0;
    }
    // write then advance.
    void push(double v) noexcept {
        write(v);
        advance();
    }

    // d samples behind pos (d = 1 is the sample pushed last), by floating remainders.
    [[nodiscard]] double read_linear(double d) const noexcept {
        return lerp_at(buf_.data(), buf_.size(),
                       ring_position(static_cast<double>(pos_), d, buf_.size()));
    }
    [[nodiscard]] double read_cubic(double d) const noexcept {
        return cubic_at(buf_.data(), buf_.size(),
                        ring_position(static_cast<double>(pos_), d, buf_.size()));
    }
    // d samples behind pos with 0 <= d <= size() expected (wrapped once).
    [[nodiscard]] double read_cubic_near(double d) const noexcept {
        return cubic_at(buf_.data(), buf_.size(),
                        wrap_once(static_cast<double>(pos_) - d, buf_.size()));
    }
    [[nodiscard]] double read_linear_near(double d) const noexcept {
        return lerp_at(buf_.data(), buf_.size(),
                       wrap_once(static_cast<double>(pos_) - d, buf_.size()));
    }
    // The slot whole samples behind pos (d = 1 is the sample pushed last); d is taken modulo
    // the length.
    [[nodiscard]] float read_whole(std::size_t d) const noexcept {
        const std::size_t len = buf_.size();
        const std::size_t back = d % len;
        return buf_[pos_ >= back ? pos_ - back : pos_ + len - back];
    }

private:
    std::vector<float> buf_ = std::vector<float>(1, 0.0f);
    std::size_t pos_ = 0;
};

}  // namespace auralith::dsp
