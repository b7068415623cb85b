// Equaliser bank and isolator, measured through the whole strip (trim and fader at unity) from
// impulse responses.
#include "strip/eq.h"

#include <gtest/gtest.h>

#include <cmath>

#include "strip/strip_test_support.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::strip {
namespace {

using test::impulse_response;
using testsupport::response_db;
using test::unity_knobs;

// One row per check: the model index, a function that moves knobs away from unity_knobs, and the
// frequency, expected dB and tolerance at which the impulse response is read.
struct ResponseCase {
    const char* name;
    double model;
    void (*set)(params::StripParams&);
    double freq_hz;
    double want_db;
    double tolerance_db;
};

// Frequencies of 0 and 24000 Hz read the response at DC and at Nyquist, where a shelf reaches its
// full gain. Model 1's shelves top out at their design constants 1.9197 and 1.645 rather than 2.
const ResponseCase response_cases[] = {
    {"model 0 low shelves at the top give +6 dB at DC", 0, [](params::StripParams& p) { p.eqLo = 1.0; },
     0.0, 20.0 * std::log10(2.0), 0.001},
    {"model 0 high shelves at the top give +6 dB at Nyquist", 0, [](params::StripParams& p) { p.eqHi = 1.0; },
     24000.0, 20.0 * std::log10(2.0), 0.001},
    {"model 0 low peak +6 dB at 300 Hz", 0, [](params::StripParams& p) { p.eqMidLo = 1.0; }, 300.0, 6.0, 0.02},
    {"model 0 high peak -26 dB at 2 kHz", 0, [](params::StripParams& p) { p.eqMidHi = 0.0; }, 2000.0, -26.0, 0.02},
    {"model 1 low shelf at the top gives 1.9197 at DC", 1, [](params::StripParams& p) { p.eqLo = 1.0; },
     0.0, 20.0 * std::log10(1.9197), 0.001},
    {"model 1 high shelf at the top gives 1.645 at Nyquist", 1, [](params::StripParams& p) { p.eqHi = 1.0; },
     24000.0, 20.0 * std::log10(1.645), 0.001},
    {"model 1 sweep at 0.5 puts the mid at 722.8 Hz", 1,
     [](params::StripParams& p) {
         // pFreq 0.5 switches the sweep on and places it at 190·sqrt(14.47) Hz, the row's
         // measuring frequency.
         p.pFreq = 0.5;
         p.eqMidLo = 1.0;
     },
     190.0 * std::sqrt(14.473684210526315), 10.0, 0.02},
    {"model 1 sweep off puts the mid at 350 Hz", 1, [](params::StripParams& p) { p.eqMidLo = 1.0; }, 350.0, 10.0, 0.02},
    {"model 1 sweep off: upper mid acts at 1100 Hz", 1, [](params::StripParams& p) { p.eqMidHi = 1.0; }, 1100.0, 10.0,
     0.02},
    {"model 1 sweep off: deepest lower-mid cut is -27 dB", 1, [](params::StripParams& p) { p.eqMidLo = 0.0; }, 350.0,
     -27.0, 0.02},
    {"model 1 sweep on: deepest cut is -24 dB", 1,
     [](params::StripParams& p) {
         // pFreq 0 puts the sweep at its bottom, 190 Hz, and eqMidLo 0 gives the sweep-on cut
         // depth.
         p.pFreq = 0.0;
         p.eqMidLo = 0.0;
     },
     190.0, -24.0, 0.02},
    {"model 2 upper mid at the top gives +6 dB at 1 kHz", 2, [](params::StripParams& p) { p.eqMidHi = 1.0; }, 1000.0,
     6.0, 0.02},
    {"model 2 low shelf cut", 2, [](params::StripParams& p) { p.eqLo = 0.0; }, 0.0, -26.0, 0.001},
    {"model 2 high shelf boost", 2, [](params::StripParams& p) { p.eqHi = 1.0; }, 24000.0, 6.0, 0.001},
    {"model 2 isolator low band off keeps 1 kHz", 2,
     [](params::StripParams& p) {
         // Isolator mode with the low band at 0. 1 kHz lies inside the mid band, so it must still
         // pass near 0 dB, within a looser 0.2 dB.
         p.eqIso = 1.0;
         p.eqLo = 0.0;
     },
     1000.0, 0.0, 0.2},
};

// Each row starts from unity knobs for its model, applies its change and measures one frequency of
// the whole strip's impulse response. SCOPED_TRACE names the failing row.
TEST(StripEq, responses_at_design_frequencies) {
    for (const ResponseCase& c : response_cases) {
        SCOPED_TRACE(c.name);
        params::StripParams p = unity_knobs(c.model);
        c.set(p);
        const auto h = impulse_response(p);
        EXPECT_NEAR(response_db(h, c.freq_hz, test::rate), c.want_db, c.tolerance_db);
    }
}

// In model 0 at the bottom each shelf has gain 0, so DC falls below -100 dB. With the isolator's
// low band at 0 only the mid and high branches remain, checked at 30 Hz against -60 dB.
TEST(StripEq, low_band_off_removes_the_lows) {
    params::StripParams shelves = unity_knobs(0);
    shelves.eqLo = 0.0;
    EXPECT_LT(response_db(impulse_response(shelves), 0.0, test::rate), -100.0);

    params::StripParams isolator = unity_knobs(2);
    isolator.eqIso = 1.0;
    isolator.eqLo = 0.0;
    EXPECT_LT(response_db(impulse_response(isolator), 30.0, test::rate), -60.0);
}

// With the sweep on, slot 3 is built with factor 1 whatever eqMidHi says, so the two impulse
// responses must match sample for sample.
TEST(StripEq, model1_sweep_ignores_the_upper_mid_knob) {
    params::StripParams a = unity_knobs(1);
    a.pFreq = 0.5;
    params::StripParams b = a;
    b.eqMidHi = 1.0;
    EXPECT_EQ(impulse_response(a, 4096), impulse_response(b, 4096));
}

// Centred isolator knobs set iso_unity, and A9Iso::tick then returns its input untouched. The
// exact vector equality on both channels also needs the rest of the strip to be exact unity at
// these knobs.
TEST(StripEq, isolator_at_centre_returns_the_input_exactly) {
    params::StripParams p = unity_knobs(2);
    p.eqIso = 1.0;
    ChannelStrip strip(test::rate);
    const auto in = testsupport::noise(2048, 11, 0.8);
    const auto out = test::render_mono(strip, in, p);
    EXPECT_EQ(out.left, in);
    EXPECT_EQ(out.right, in);
}

// Rows cover inputs inside and outside 0 to 1: eq_lin clamps at both ends, iso_gain only at the
// bottom, and eq_db at neither.
TEST(StripEq, knob_gain_curves) {
    struct Case {
        double x, lin, db, iso;
    };
    const Case cases[] = {
        {-1.0, 0.0, -78.0, 0.0}, {0.0, 0.0, -26.0, 0.0}, {0.25, 0.5, -13.0, 0.5},
        {0.5, 1.0, 0.0, 1.0},    {1.0, 2.0, 6.0, 1.9952623149688795}, {3.0, 2.0, 30.0, 5.9763115748443975},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_DOUBLE_EQ(eq_lin(c.x), c.lin);
        EXPECT_DOUBLE_EQ(eq_db(c.x), c.db);
        EXPECT_DOUBLE_EQ(iso_gain(c.x), c.iso);
    }
}

}  // namespace
}  // namespace auralith::strip
