/*
 * Tests the whole-block finiteness check and the full-scale scrub against hand-written buffers
 * holding NaN, infinities, float extremes and signed zero.
 */
#include "dsp/finite.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using auralith::dsp::all_finite;
using auralith::dsp::scrub_to_full_scale;

TEST(AllFinite, any_nan_or_infinity_in_either_channel_fails_the_block) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float big = std::numeric_limits<float>::max();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        const char* name;
        std::vector<float> left, right;
        bool finite;
    };
    // The largest float and the smallest denormal still give 0 when multiplied by 0, so only a NaN
    // or an infinity, anywhere in either channel, makes the check fail.
    const Case cases[] = {
        {"zeros", {0, 0, 0}, {0, 0, 0}, true},
        {"extremes", {big, -big, tiny}, {-tiny, 1, -0.0f}, true},
        {"nan first on the left", {nan, 0, 0}, {0, 0, 0}, false},
        {"nan in mid-block on the right", {0, 0, 0}, {0, nan, 0}, false},
        {"infinity last", {0, 0, inf}, {0, 0, 0}, false},
        {"minus infinity", {0, 0, 0}, {-inf, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(all_finite(c.left.data(), c.right.data(), c.left.size()), c.finite);
    }
}

TEST(ScrubToFullScale, non_finite_samples_become_zero_and_the_rest_is_clamped_to_full_scale) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float big = std::numeric_limits<float>::max();
    std::vector<float> x{nan, inf, -inf, big, -big, 1.5f, -1.0000001f, 0.25f, -1.0f, 1.0f, -0.0f};
    // (v - v) == 0 fails only for NaN and infinities, which become 0; the largest floats and 1.5
    // clamp to ±1, and -1.0000001f clamps to -1.
    const std::vector<float> want{0, 0, 0, 1, -1, 1, -1, 0.25f, -1, 1, -0.0f};
    scrub_to_full_scale(x.data(), x.size());
    EXPECT_EQ(x, want);
}
