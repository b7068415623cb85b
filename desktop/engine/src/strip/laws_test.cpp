/*
 * Checks the trim and fader laws against tables of expected dB values, the exact-unity points, and
 * how float knobs become integers. to_db maps an exact 0 to the silent marker. Rows expecting
 * silence therefore compare the raw gain with 0, with no tolerance. Other trim rows must match to
 * 1e-9 dB and fader rows to 1e-5 dB.
 */
#include "strip/laws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "testsupport/measures.h"

namespace auralith::strip {
namespace {

constexpr double silent = -1000.0;  // marks a law that must give exactly 0
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double to_db(double g) { return g == 0.0 ? silent : testsupport::db(g); }

struct TrimCase {
    const char* name;
    std::int64_t model;
    double ret, trim, want_db;
};

// Model 3 switches law on ret at 0.5: ret 0.49 still takes the channel law (-6 dB at centre). The
// "just above" row expects -70·0.997² because 1 - 2·0.0015 = 0.997.
const TrimCase trim_cases[] = {
    {"model 0 top +9", 0, 0, 1.0, 9.0},
    {"model 0 centre unity", 0, 0, 0.5, 0.0},
    {"model 0 quarter", 0, 0, 0.25, -17.5},
    {"0.001 is silence", 0, 0, 0.001, silent},
    {"just above 0.001 is not", 0, 0, 0.0015, -70.0 * 0.997 * 0.997},
    {"model 1 top +10", 1, 0, 1.0, 10.0},
    {"model 1 three quarters", 1, 0, 0.75, 5.0},
    {"model 1 quarter", 1, 0, 0.25, -17.5},
    {"model 2 three quarters", 2, 0, 0.75, 4.5},
    {"model 3 return top +28", 3, 1, 1.0, 28.0},
    {"model 3 return centre", 3, 0.5, 0.5, 0.0},
    {"model 3 return quarter", 3, 1, 0.25, -17.5},
    {"model 3 channel top +10", 3, 0, 1.0, 10.0},
    {"model 3 channel centre -6", 3, 0.49, 0.5, -6.0},
    {"model 3 channel quarter", 3, 0, 0.25, -23.5},
    {"model 3 silence", 3, 0, 0.0, silent},
    {"model 4 top +15", 4, 0, 1.0, 15.0},
    {"model 4 centre unity", 4, 0, 0.5, 0.0},
    {"unknown index uses model 0", 7, 0, 1.0, 9.0},
    {"negative index uses model 0", -1, 0, 1.0, 9.0},
    {"NaN knob is silence", 0, 0, nan, silent},
};

TEST(StripLaws, trim) {
    for (const TrimCase& c : trim_cases) {
        SCOPED_TRACE(c.name);
        const double g = trim_gain(c.model, c.trim, c.ret);
        if (c.want_db == silent) {
            EXPECT_EQ(g, 0.0);
        } else {
            EXPECT_NEAR(to_db(g), c.want_db, 1e-9);
        }
    }
}

struct FaderCase {
    const char* name;
    std::int64_t model;
    double fader, curve, want_db;
};

// Model 1 rows check the curve knob's rounding (0.74 down to row 1, 0.75 up to row 2) and its
// clamping outside the range. Model 4 at 0.011 gives -40 - 0.239·160 = -78.24 dB.
const FaderCase fader_cases[] = {
    {"model 0 top", 0, 1.0, 0.0, 0.0},
    {"model 0 half, curve 0", 0, 0.5, 0.0, -11.4391398},
    {"model 0 half, curve 1", 0, 0.5, 1.0, -2.709269},
    {"model 0 above the top is the top", 0, 2.0, 0.0, 0.0},
    {"model 0 bottom", 0, 0.0, 0.0, silent},
    {"model 2 half", 2, 0.5, 0.0, -11.4391398},
    {"unknown index uses model 0", 9, 0.5, 0.0, -11.4391398},
    {"model 1 top is exactly 0 dB", 1, 1.0, 0.0, 0.0},
    {"model 1 half, curve 0", 1, 0.5, 0.0, -21.9},
    {"model 1 between table points", 1, 0.525, 0.0, -20.8},
    {"model 1 first step", 1, 0.05, 0.0, -82.8},
    {"model 1 curve 1", 1, 0.5, 0.5, -14.0},
    {"model 1 curve rounds down below 0.75", 1, 0.5, 0.74, -14.0},
    {"model 1 curve rounds half up", 1, 0.5, 0.75, -8.3},
    {"model 1 curve clamped high", 1, 0.5, 5.0, -8.3},
    {"model 1 curve clamped low", 1, 0.5, -3.0, -21.9},
    {"model 1 above the top", 1, 1.5, 0.0, 0.0},
    {"model 1 bottom", 1, 0.0, 0.0, silent},
    {"model 3 top", 3, 1.0, 0.0, 0.0},
    {"model 3 upper segment", 3, 0.75, 0.0, -10.0},
    {"model 3 middle segment", 3, 0.5, 0.0, -25.0},
    {"model 3 segment joint", 3, 0.25, 0.0, -40.0},
    {"model 3 lower segment", 3, 0.1, 0.0, -64.0},
    {"model 3 0.01 is silence", 3, 0.01, 0.0, silent},
    {"model 4 just above 0.01", 4, 0.011, 0.0, -78.24},
    {"model 4 ignores the curve", 4, 0.5, 1.0, -25.0},
    {"NaN fader is silence", 1, nan, 0.0, silent},
};

TEST(StripLaws, fader) {
    for (const FaderCase& c : fader_cases) {
        SCOPED_TRACE(c.name);
        const double g = fader_gain(c.model, c.fader, c.curve);
        if (c.want_db == silent) {
            EXPECT_EQ(g, 0.0);
        } else {
            EXPECT_NEAR(to_db(g), c.want_db, 1e-5);
        }
    }
}

// Uses EXPECT_EQ rather than a tolerance: these knob positions give a dB of 0 or a power of 1, so
// the gain must come out as exactly 1.0.
TEST(StripLaws, unity_is_exact_where_the_law_says_so) {
    EXPECT_EQ(fader_gain(1, 1.0, 0.0), 1.0);
    EXPECT_EQ(fader_gain(0, 1.0, 0.3), 1.0);
    EXPECT_EQ(fader_gain(3, 1.0, 0.0), 1.0);
    EXPECT_EQ(trim_gain(4, 0.5, 0.0), 1.0);
    EXPECT_EQ(trim_gain(0, 0.5, 0.0), 1.0);
}

// Rounding is half up, so -0.5 gives 0, -2.5 gives -2 and -0.51 gives -1. Truncation goes toward
// zero, and ±1e300 saturate at the int64 limits.
TEST(StripLaws, integer_choices) {
    struct Case {
        double v;
        std::int64_t truncated, rounded;
    };
    const Case cases[] = {
        {2.9, 2, 3},   {-0.5, 0, 0},  {-0.51, 0, -1}, {0.5, 0, 1},  {7.0, 7, 7},
        {nan, 0, 0},   {1e300, INT64_MAX, INT64_MAX}, {-1e300, INT64_MIN, INT64_MIN},
        {-2.5, -2, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(truncate_knob(c.v), c.truncated);
        EXPECT_EQ(round_knob(c.v), c.rounded);
    }
}

}  // namespace
}  // namespace auralith::strip
