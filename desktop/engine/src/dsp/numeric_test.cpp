/*
 * Tests the engine's NaN policy for min, max and clamp, the two denormal flushes, and the
 * saturating float-to-integer and float-precision conversions, mostly through case tables checked
 * exactly.
 */
#include "dsp/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace auralith::dsp;

namespace {
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

// EXPECT_EQ that also accepts NaN == NaN.
void expect_same(double got, double want) {
    // NaN never compares equal, so a NaN expectation is checked with isnan instead.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        EXPECT_EQ(got, want);
    }
}
}  // namespace

struct MinMaxCase {
    double a, b, min, max;
};

TEST(NanPolicy, min_and_max_let_nan_lose) {
    // {nan, nan} gives NaN both ways, since the first check returns the other operand, which is
    // also NaN; {nan, -inf} gives -inf both ways.
    const MinMaxCase cases[] = {
        {1, 2, 1, 2},
        {2, 1, 1, 2},
        {-0.0, 0.0, -0.0, -0.0},  // equal: the first operand wins both ways
        {nan_v, 3, 3, 3},
        {3, nan_v, 3, 3},
        {nan_v, nan_v, nan_v, nan_v},
        {-inf_v, 5, -inf_v, 5},
        {nan_v, -inf_v, -inf_v, -inf_v},
    };
    for (const MinMaxCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        expect_same(min_of(c.a, c.b), c.min);
        expect_same(max_of(c.a, c.b), c.max);
    }
}

TEST(NanPolicy, clamp_sends_nan_to_the_lower_bound) {
    // A NaN x with lo = -inf lands on -inf: max_of drops the NaN and min_of(-inf, inf) keeps -inf.
    const double cases[][4] = {
        // x, lo, hi, want
        {0.5, 0, 1, 0.5},
        {-1, 0, 1, 0},
        {2, 0, 1, 1},
        {nan_v, 0, 1, 0},
        {nan_v, -3, 3, -3},
        {inf_v, 5, 100, 100},
        {-inf_v, 5, 100, 5},
        {nan_v, -inf_v, inf_v, -inf_v},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0]);
        EXPECT_EQ(clamp(c[0], c[1], c[2]), c[3]);
    }
}

TEST(Numeric, flushes_turn_tiny_values_into_zero) {
    // Values below about 1e-40 (1e-34 for the pedals' flush) vanish, far above the denormals.
    EXPECT_EQ(flush24(1e-45), 0.0);
    EXPECT_EQ(flush24(-1e-45), 0.0);
    EXPECT_EQ(flush24(std::numeric_limits<double>::denorm_min()), 0.0);
    EXPECT_EQ(flush24(0.25), 0.25);
    // Values well above the threshold survive but are rounded to the spacing of doubles near the
    // added constant, hence EXPECT_NEAR.
    EXPECT_NEAR(flush24(1e-30), 1e-30, 1e-39);
    EXPECT_EQ(flush18(1e-36), 0.0);
    EXPECT_NEAR(flush18(1e-25), 1e-25, 1e-33);
    EXPECT_EQ(flush18(std::numeric_limits<double>::denorm_min()), 0.0);
}

struct ConvertCase {
    double x;
    std::int64_t trunc_i;
    std::uint64_t trunc_u;
    double round;
    std::int64_t round_i;
    std::uint64_t round_u;
};

TEST(Numeric, conversions_saturate_and_treat_nan_as_zero) {
    constexpr std::int64_t imax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t imin = std::numeric_limits<std::int64_t>::min();
    constexpr std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
    // 2.4999999999999996 and 0.49999999999999994 are the doubles just below 2.5 and 0.5, so their
    // fraction stays under one half. -2.5 has floor -3 and fraction 0.5, giving -2. 9.3e18 is past
    // the int64 limit but not uint64's, so only the signed result saturates; 1e20 is past both.
    const ConvertCase cases[] = {
        {0.0, 0, 0, 0.0, 0, 0},
        {2.9, 2, 2, 3.0, 3, 3},
        {2.5, 2, 2, 3.0, 3, 3},
        {2.4999999999999996, 2, 2, 2.0, 2, 2},
        {0.49999999999999994, 0, 0, 0.0, 0, 0},
        {-0.5, 0, 0, 0.0, 0, 0},   // half up: -0.5 goes to 0
        {-2.5, -2, 0, -2.0, -2, 0},
        {-2.6, -2, 0, -3.0, -3, 0},
        {nan_v, 0, 0, nan_v, 0, 0},
        {inf_v, imax, umax, inf_v, imax, umax},
        {-inf_v, imin, 0, -inf_v, imin, 0},
        {9.3e18, imax, 9300000000000000000ull, 9.3e18, imax, 9300000000000000000ull},
        {1e20, imax, umax, 1e20, imax, umax},
        {-1e19, imin, 0, -1e19, imin, 0},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x);
        EXPECT_EQ(trunc_to_i64(c.x), c.trunc_i);
        EXPECT_EQ(trunc_to_u64(c.x), c.trunc_u);
        // For an infinity, x - floor(x) is NaN, the comparison fails and the infinity itself is
        // returned, which the integer forms then saturate.
        expect_same(round_half_up(c.x), c.round);
        EXPECT_EQ(round_half_up_i64(c.x), c.round_i);
        EXPECT_EQ(round_half_up_u64(c.x), c.round_u);
    }
}

TEST(Numeric, to_f32_precision) {
    // 0.1 becomes the nearest float, widened back exactly.
    EXPECT_EQ(to_f32_precision(0.1), 0.10000000149011612);
    EXPECT_EQ(to_f32_precision(0.5), 0.5);
    // NaN fails the range test and converts through float as NaN.
    EXPECT_TRUE(std::isnan(to_f32_precision(nan_v)));
    // Past the float range: IEEE rounding, reached without an out-of-range conversion.
    const double fmax = std::numeric_limits<float>::max();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_f32_precision(1e300), inf);
    EXPECT_EQ(to_f32_precision(-1e39), -inf);
    // 0x1.ffffffp127 is the halfway point itself and already gives infinity; 0x1.fffffefp127 lies
    // just below it and gives the largest float.
    EXPECT_EQ(to_f32_precision(0x1.ffffffp127), inf);
    EXPECT_EQ(to_f32_precision(0x1.fffffefp127), fmax);
    EXPECT_EQ(to_f32_precision(-inf), -inf);
}
