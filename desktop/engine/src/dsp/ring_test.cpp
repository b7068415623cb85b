/*
 * Checks the ring read helpers and the Ring class against slow references that index with integer
 * remainders and std::floor. The position tests pin ring_position, wrap_once and behind to each
 * other and to known values, including a position a hair below zero. The interpolation tests
 * compare lerp_at and cubic_at with those references, at whole positions and across the seam. The
 * Ring tests follow pushes through a wrapped ring and check that splitting a modulated delay run
 * into uneven blocks gives bit-identical output.
 */
#include "dsp/ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "testsupport/alloc_guard.h"

using namespace auralith::dsp;

namespace {

// Slow references: integer modular indexing, no shortcuts.
double sample(const std::vector<float>& buf, long long i) {
    // Maps any index, negative ones too, into [0, n): i = -1, n = 10 gives -1 % 10 = -1, then +10
    // = 9, then 9 % 10 = 9.
    const long long n = static_cast<long long>(buf.size());
    return buf[static_cast<std::size_t>(((i % n) + n) % n)];
}

// std::floor, not truncation, so the reference also holds for positions below zero; k + 1 wraps
// through sample.
double slow_linear(const std::vector<float>& buf, double pos) {
    const double i = std::floor(pos);
    const double f = pos - i;
    const auto k = static_cast<long long>(i);
    return sample(buf, k) * (1 - f) + sample(buf, k + 1) * f;
}

double slow_cubic(const std::vector<float>& buf, double pos) {
    const double i = std::floor(pos);
    const double x = pos - i;
    const auto k = static_cast<long long>(i);
    // All four neighbours wrap both ways through sample, as cubic_at's im1, i1 and i2 do.
    const double ym1 = sample(buf, k - 1), y0 = sample(buf, k), y1 = sample(buf, k + 1),
                 y2 = sample(buf, k + 2);
    // Catmull-Rom in its textbook form.
    return y0 + 0.5 * x * (y1 - ym1 + x * (2 * ym1 - 5 * y0 + 4 * y1 - y2 + x * (3 * (y0 - y1) + y2 - ym1)));
}

}  // namespace

TEST(RingRead, position_wraps_any_distance) {
    // Example: w 3, d 23.5, len 10 gives fmod(-20.5, 10) = -0.5, +10 = 9.5, and fmod(9.5, 10) =
    // 9.5. And w 3, d 13 gives fmod(-10, 10) = -0, +10 = 10, and fmod(10, 10) = 0.
    const double cases[][4] = {
        // w, d, len, want
        {5, 1, 10, 4}, {0, 1, 10, 9}, {3, 13, 10, 0}, {3, 23.5, 10, 9.5}, {2, -3, 10, 5},
        {0, 0, 10, 0}, {9.75, 0.25, 10, 9.5}};
    for (const auto& c : cases) {
        EXPECT_EQ(ring_position(c[0], c[1], static_cast<std::size_t>(c[2])), c[3])
            << c[0] << " - " << c[1];
    }
    // A NaN distance passes through both remainders; ring_index later turns such a position into
    // slot 0.
    EXPECT_TRUE(std::isnan(ring_position(0, std::numeric_limits<double>::quiet_NaN(), 10)));
    EXPECT_EQ(wrap_once(-0.5, 10), 9.5);
    EXPECT_EQ(wrap_once(10.5, 10), 0.5);
    EXPECT_EQ(wrap_once(3, 10), 3);
}

// A position a hair below 0 must land on slot 0 (as the floating remainder does), never on the
// ring's length, which would index one past the end.
TEST(RingRead, a_position_a_hair_below_zero_is_slot_zero) {
    // Near 144000 the spacing of doubles is about 3e-11. So -1e-13 + 144000 rounds to 144000
    // itself, which is the case wrap_once maps to 0.
    EXPECT_EQ(wrap_once(-1e-13, 144000), 0.0);
    EXPECT_EQ(ring_position(0.0, 1e-13, 144000), 0.0);
    EXPECT_EQ(behind(0.0, 1e-13, 144000), 0.0);
    std::vector<float> buf(144000, 0.0f);
    buf[0] = 1.0f;
    // Only slot 0 holds 1, so a result of 1 shows slot 0 was read rather than slot len - 1 or one
    // past the end.
    EXPECT_EQ(cubic_at(buf.data(), buf.size(), wrap_once(-1e-13, buf.size())), 1.0);
    EXPECT_EQ(lerp_at(buf.data(), buf.size(), behind(0.0, 1e-13, buf.size())), 1.0);
}

TEST(RingRead, behind_gives_the_remainders_bits) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (std::size_t len : {4u, 17u, 7182u}) {
        const double l = static_cast<double>(len);
        for (int k = 0; k < 2000; ++k) {
            // w is a whole index in [0, len], while d spans up to three ring lengths either way,
            // so both behind's short path and its ring_position fallback run.
            const double w = std::floor(std::fabs(u(rng)) / 3.0 * l);
            const double d = u(rng) * l;
            EXPECT_EQ(behind(w, d, len), ring_position(w, d, len)) << w << " " << d << " " << len;
        }
    }
}

TEST(RingRead, linear_and_cubic_against_slow_references) {
    std::mt19937 rng(8392829);
    std::uniform_real_distribution<float> u(-1, 1);
    std::uniform_real_distribution<double> at(0, 1);
    for (std::size_t len : {4u, 5u, 17u, 64u}) {
        std::vector<float> buf(len);
        for (float& s : buf) s = u(rng);
        for (int n = 0; n < 400; ++n) {
            double r = at(rng) * static_cast<double>(len);
            // For n 0..3, r is len - 1, len - 0.75, len - 0.5 and len - 0.25, where j, i1 and i2
            // wrap to the ring's start.
            if (n < 4) r = static_cast<double>(len) - 1 + 0.25 * n;  // around the seam
            if (r >= static_cast<double>(len)) r = 0;
            SCOPED_TRACE(testing::Message() << "len " << len << " r " << r);
            EXPECT_NEAR(lerp_at(buf.data(), len, r), slow_linear(buf, r), 1e-15);
            // The looser bound covers the textbook form rounding differently from cubic_at's
            // Horner form.
            EXPECT_NEAR(cubic_at(buf.data(), len, r), slow_cubic(buf, r), 1e-14);
        }
    }
}

TEST(RingRead, whole_positions_return_the_sample_and_nan_stays_nan) {
    const std::vector<float> buf = {0.5f, -1.0f, 0.25f, 2.0f, 3.0f};
    for (std::size_t i = 0; i < buf.size(); ++i) {
        // At a whole r, f and x are 0, so lerp_at gives buf[i] * 1 + buf[j] * 0 and cubic_at gives
        // y0, both exactly.
        EXPECT_EQ(lerp_at(buf.data(), buf.size(), static_cast<double>(i)), buf[i]);
        EXPECT_EQ(cubic_at(buf.data(), buf.size(), static_cast<double>(i)), buf[i]);
    }
    const double nan_v = std::numeric_limits<double>::quiet_NaN();
    // A NaN position reads slot 0, but f = NaN - 0 keeps the result NaN.
    EXPECT_TRUE(std::isnan(lerp_at(buf.data(), buf.size(), nan_v)));
    // Out-of-range positions never read outside the ring.
    (void)lerp_at(buf.data(), buf.size(), 1e300);
    (void)cubic_at(buf.data(), buf.size(), -7.0);
}

TEST(Ring, a_delay_of_d_returns_the_sample_pushed_d_ago) {
    Ring ring(8);
    // Eight slots take eleven pushes: values 9, 10, 11 land in slots 0..2, 4..8 stay in slots
    // 3..7, and pos ends at 3.
    for (int i = 1; i <= 11; ++i) ring.push(i);
    // Pushed last: 11, then 10, ...
    EXPECT_EQ(ring.read_whole(1), 11.0f);
    EXPECT_EQ(ring.read_whole(3), 9.0f);
    EXPECT_EQ(ring.read_linear(1), 11.0);
    // pos 3 - 2.5 = 0.5 lies halfway between slot 0 (9) and slot 1 (10).
    EXPECT_EQ(ring.read_linear(2.5), 9.5);
    EXPECT_EQ(ring.read_linear_near(2.5), 9.5);
    EXPECT_EQ(ring.read_cubic(3), 9.0);
    // 3 - 4 = -1 wraps once to slot 7, which holds 8.
    EXPECT_EQ(ring.read_cubic_near(4), 8.0);
    // Catmull-Rom reproduces a straight line between interior samples.
    EXPECT_NEAR(ring.read_cubic(3.25), 8.75, 1e-12);
    ring.reset();
    EXPECT_EQ(ring.pos(), 0u);
    // After reset the read lands on slot 7, now zeroed.
    EXPECT_EQ(ring.read_linear(1), 0.0);
}

TEST(Ring, uneven_blocks_of_a_modulated_delay_match_one_block) {
    auto run = [](std::initializer_list<std::size_t> blocks, std::vector<double>& out) {
        Ring ring(37);
        std::size_t n = 0;
        testsupport::AllocGuard guard;
        for (std::size_t len : blocks) {
            for (std::size_t i = 0; i < len; ++i, ++n) {
                ring.push(std::sin(0.1 * static_cast<double>(n)));
                // d swings over [5, 15] and the linear tap reaches d + 3 = 18, both inside the 37
                // slots.
                const double d = 10.0 + 5.0 * std::sin(0.01 * static_cast<double>(n));
                out.push_back(ring.read_cubic(d) + ring.read_linear(d + 3));
            }
        }
    };
    std::vector<double> one, split;
    // 85 is the sample count of both runs (1 + 7 + 64 + 13), so push_back never grows the vectors
    // inside the loops.
    one.reserve(85);
    split.reserve(85);
    run({85}, one);
    run({1, 7, 64, 13}, split);
    // Exact equality holds because the output depends only on the ring and the running n, never on
    // where a block ends.
    EXPECT_EQ(one, split);
}
