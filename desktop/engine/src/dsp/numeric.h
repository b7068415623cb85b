#pragma once
// Number helpers shared by every unit of the engine: the one NaN policy for min, max and clamp,
// the denormal flushes, and float-to-integer conversions that never hit undefined behaviour.
//
// NaN policy (used everywhere in the engine; do not use std::min/std::max/std::clamp on values
// that can be NaN): "NaN loses". min_of and max_of return the other operand when one operand is
// NaN (as fmin/fmax do), and clamp(x, lo, hi) gives lo for a NaN x. A knob, cutoff or length
// that arrives as NaN therefore lands on the lower bound of its range, a finite value, instead
// of spreading NaN through filter states. (Bounds are never NaN in this code base.)
//
// Conversions: a NaN converts to 0; values beyond the target type saturate at its limits.
// Rounding "half up" is floor(x) plus one when the fraction is at least 0.5 (so -2.5 gives -2).

#include <cmath>
#include <cstdint>
#include <limits>

namespace auralith::dsp {

inline constexpr double pi = 3.141592653589793;
inline constexpr double two_pi = 6.283185307179586;

// --- min / max / clamp ------------------------------------------------------------------------

[[nodiscard]] inline double max_of(double a, double b) noexcept {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

[[nodiscard]] inline double min_of(double a, double b) noexcept {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// lo for a NaN x; lo <= hi expected.
[[nodiscard]] inline double clamp(double x, double lo, double hi) noexcept {
    return min_of(max_of(x, lo), hi);
}

// --- Denormal flushes ---------------------------------------------------------------------------
// Adding and subtracting a tiny constant turns values far below it into exactly 0, so recursive
// states never decay into denormals (which cost hundreds of cycles each on x86). The mixer uses
// 1e-24, the pedals 1e-18. Computed in 64 bits; -ffp-contract=off and no fast-math keep the
// compiler from folding the pair away.

[[nodiscard]] inline double flush24(double x) noexcept {
    return (x + 1e-24) - 1e-24;
}

[[nodiscard]] inline double flush18(double x) noexcept {
    return (x + 1e-18) - 1e-18;
}

// --- Float to integer ---------------------------------------------------------------------------

// Truncation toward zero; NaN gives 0; saturates at the int64 range.
[[nodiscard]] inline std::int64_t trunc_to_i64(double x) noexcept {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// Truncation toward zero; NaN and negatives give 0; saturates at the uint64 range.
[[nodiscard]] inline std::uint64_t trunc_to_u64(double x) noexcept {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// floor(x), plus one when x - floor(x) >= 0.5, as a double (NaN stays NaN, infinities stay).
[[nodiscard]] inline double round_half_up(double x) noexcept {
    const double f = std::floor(x);
    return (x - f >= 0.5) ? f + 1.0 : f;
}

// Rounded half up; NaN gives 0; saturating.
[[nodiscard]] inline std::int64_t round_half_up_i64(double x) noexcept {
    return trunc_to_i64(round_half_up(x));
}

// Rounded half up; NaN and negatives give 0; saturating. For lengths from seconds x rate.
[[nodiscard]] inline std::uint64_t round_half_up_u64(double x) noexcept {
    return trunc_to_u64(round_half_up(x));
}

// Rounds to 32-bit float precision and back (what knob records store). Values past the float
// range give what IEEE rounding gives (the largest float, or infinity from halfway to 2^128 on)
// without the out-of-range conversion C++ leaves undefined.
[[nodiscard]] inline double to_f32_precision(double x) noexcept {
    constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
    constexpr double overflow_from = 0x1.ffffffp127;  // halfway between the largest float and 2^128
    if (std::fabs(x) > largest) {
        return std::copysign(std::fabs(x) >= overflow_from ? std::numeric_limits<double>::infinity() : largest, x);
    }
    return static_cast<double>(static_cast<float>(x));
}

}  // namespace auralith::dsp
