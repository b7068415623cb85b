/*
 * Tests Biquad and its design helpers. tick must match, bit for bit, a direct-form-one reference
 * whose stored outputs pass through flush24, and split blocks must give the same result as one
 * block. The designers must reach the expected magnitudes at DC, Nyquist and their centre
 * frequencies, and reproduce the written-out coefficient formulas exactly. Most checks compare
 * doubles with EXPECT_EQ, so any change to the order of arithmetic shows up here.
 */
#include "dsp/biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "dsp/numeric.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/signals.h"

using namespace auralith::dsp;

namespace {

// |H(e^jw)| of a normalised section.
double magnitude(const BiquadCoefs& c, double w) {
    // Evaluates H with z^-1 = e^(-jw) and a0 taken as 1; at w = 0 both powers are 1, so the result
    // is |b0 + b1 + b2| / |1 + a1 + a2|.
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((c.b0 + c.b1 * z1 + c.b2 * z2) / (1.0 + c.a1 * z1 + c.a2 * z2));
}

double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

}  // namespace

TEST(Biquad, step_matches_a_slow_direct_form_one) {
    const BiquadCoefs c = design::peak(design::omega(1000, 48000), 0.3, 1.7);
    Biquad bq;
    bq.set(c);
    const std::vector<float> in = testsupport::noise(500, 1);
    std::vector<double> x(in.begin(), in.end()), y(in.size());
    // The reference sums its terms in the section's order and flushes only the previous outputs it
    // reads back, so EXPECT_EQ can demand identical bits; zeros before the first two samples stand
    // for the starting history.
    for (std::size_t n = 0; n < in.size(); ++n) {
        const double xn1 = n >= 1 ? x[n - 1] : 0.0, xn2 = n >= 2 ? x[n - 2] : 0.0;
        const double yn1 = n >= 1 ? flush24(y[n - 1]) : 0.0, yn2 = n >= 2 ? flush24(y[n - 2]) : 0.0;
        y[n] = c.b0 * x[n] + c.b1 * xn1 + c.b2 * xn2 - c.a1 * yn1 - c.a2 * yn2;
        EXPECT_EQ(bq.tick(x[n]), y[n]) << n;
    }
}

TEST(Biquad, stored_history_is_flushed_but_the_output_is_not) {
    Biquad bq;
    // tick(1.0) returns b0 = 1e-45 unflushed, but flush24(1e-45) is 0, so the stored y1 must read
    // 0 while x1 keeps the raw input.
    bq.set({1e-45, 0, 0, 0, 0});
    EXPECT_EQ(bq.tick(1.0), 1e-45);
    EXPECT_EQ(bq.y1, 0.0);
    EXPECT_EQ(bq.x1, 1.0);
    // reset is expected to clear the history but keep the coefficients; set_identity then makes
    // tick pass its input through.
    bq.reset();
    EXPECT_EQ(bq.x1, 0.0);
    EXPECT_EQ(bq.b0, 1e-45);
    bq.set_identity();
    EXPECT_EQ(bq.tick(0.75), 0.75);
}

TEST(Biquad, uneven_blocks_match_one_block) {
    Biquad whole;
    whole.set(design::lowpass_hz(700, 48000, 1.4142));
    Biquad split = whole;
    const std::vector<float> in = testsupport::noise(85, 2);
    std::vector<float> a(in.size()), b(in.size());
    whole.process(in.data(), a.data(), in.size());
    std::size_t at = 0;
    {
        testsupport::AllocGuard guard;
        // The lengths add up to the 85 noise samples, as the check after the loop confirms, so
        // block boundaries fall at uneven points in the history.
        for (std::size_t len : {1, 7, 64, 13}) {
            split.process(in.data() + at, b.data() + at, len);
            at += len;
        }
    }
    EXPECT_EQ(at, in.size());
    EXPECT_EQ(a, b);
    // In place.
    std::vector<float> c = in;
    Biquad inplace;
    inplace.set(whole.coefs());
    // Input and output share one buffer, so each sample must be read before its output overwrites
    // it; inplace takes only whole's coefficients, not its history.
    inplace.process(c.data(), c.data(), c.size());
    EXPECT_EQ(c, a);
}

struct ResponseCase {
    const char* name;
    BiquadCoefs coefs;
    double w;
    double want;
};

// The third argument of the _hz designers divides sin(w) to form alpha, so 1.4142135623730951
// gives the response of sqrt(0.5) at cutoff; the DC and Nyquist cases do not depend on it.
TEST(BiquadDesign, responses_at_known_points) {
    const double r = 48000;
    const double w1k = design::omega(1000, r);
    const double w300 = design::omega(300, r);
    const double a6 = design::gain_a(6);
    const double am12 = design::gain_a(-12);
    const double t112 = design::prewarp(112.62899425847698, r);
    const double t4k = design::prewarp(4000, r);
    const ResponseCase cases[] = {
        {"low-pass passes DC", design::lowpass_hz(1000, r, 1.4142), 0.0, 1.0},
        {"low-pass stops Nyquist", design::lowpass_hz(1000, r, 1.4142), pi, 0.0},
        {"Butterworth low-pass is -3 dB at cutoff", design::lowpass_hz(1000, r, 1.4142135623730951),
         w1k, std::sqrt(0.5)},
        {"high-pass stops DC", design::highpass_hz(1000, r, 1.4142), 0.0, 0.0},
        {"high-pass passes Nyquist", design::highpass_hz(1000, r, 1.4142), pi, 1.0},
        {"peak +6 dB at its centre", design::peak(w1k, std::sin(w1k) / 1.4, a6), w1k, db_to_gain(6)},
        {"peak -12 dB at its centre", design::peak(w300, std::sin(w300) / 1.4, am12), w300,
         db_to_gain(-12)},
        {"peak is flat far away", design::peak(w1k, std::sin(w1k) / 1.4, a6), 0.0, 1.0},
        {"low shelf at DC", design::low_shelf(w300, design::shelf_alpha(w300, a6, 1), a6), 0.0,
         db_to_gain(6)},
        {"low shelf at Nyquist", design::low_shelf(w300, design::shelf_alpha(w300, a6, 1), a6), pi,
         1.0},
        {"high shelf at Nyquist", design::high_shelf(w1k, design::shelf_alpha(w1k, am12, 1), am12),
         pi, db_to_gain(-12)},
        {"high shelf at DC", design::high_shelf(w1k, design::shelf_alpha(w1k, am12, 1), am12), 0.0,
         1.0},
        {"first-order low shelf DC gain", design::first_order_low_shelf(t112, 0.3), 0.0, 0.3},
        {"first-order low shelf top", design::first_order_low_shelf(t112, 0.3), pi, 1.0},
        {"first-order high shelf top gain", design::first_order_high_shelf(t4k, 1.8), pi, 1.8},
        {"first-order high shelf DC", design::first_order_high_shelf(t4k, 1.8), 0.0, 1.0},
        {"allpass at DC", design::allpass_butterworth(t4k), 0.0, 1.0},
        {"allpass at its frequency", design::allpass_butterworth(t4k), design::omega(4000, r), 1.0},
        {"allpass elsewhere", design::allpass_butterworth(t4k), 0.3, 1.0},
        {"identity", BiquadCoefs{}, 1.0, 1.0},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(magnitude(c.coefs, c.w), c.want, 1e-9);
    }
}

TEST(BiquadDesign, exact_formulas) {
    // The split sections of the master isolator at 300 Hz, written out.
    const double r = 48000;
    // w is written out here rather than taken from design::omega, yet lowpass_hz must give the
    // same bits.
    const double w = 2 * 3.141592653589793 * 300 / r;
    const double alpha = std::sin(w) / 1.4142;
    const double c = std::cos(w);
    const BiquadCoefs lp = design::lowpass(w, alpha);
    // Every coefficient is divided by a0 = 1 + alpha; exact comparison fixes this order of
    // operations in the designer.
    EXPECT_EQ(lp.b0, (1 - c) / 2 / (1 + alpha));
    EXPECT_EQ(lp.b1, (1 - c) / (1 + alpha));
    EXPECT_EQ(lp.b2, lp.b0);
    EXPECT_EQ(lp.a1, -2 * c / (1 + alpha));
    EXPECT_EQ(lp.a2, (1 - alpha) / (1 + alpha));
    EXPECT_EQ(design::lowpass_hz(300, r, 1.4142), lp);
    const BiquadCoefs hp = design::highpass(w, alpha);
    EXPECT_EQ(hp.b0, (1 + c) / 2 / (1 + alpha));
    EXPECT_EQ(hp.b1, -(1 + c) / (1 + alpha));
    // Peak with alpha = sin(w)/D and its a0 = 1 + alpha/A.
    const double a = 1.3;
    const BiquadCoefs pk = design::peak(w, alpha, a);
    EXPECT_EQ(pk.b0, (1 + alpha * a) / (1 + alpha / a));
    EXPECT_EQ(pk.a2, (1 - alpha / a) / (1 + alpha / a));
    EXPECT_EQ(pk.b1, pk.a1);
    // cap_hz holds a frequency to 0.49 of the rate: 30000 at 48000 becomes 23520, while 300 passes
    // unchanged.
    EXPECT_EQ(design::cap_hz(30000, r), 0.49 * r);
    EXPECT_EQ(design::cap_hz(300, r), 300);
    EXPECT_EQ(design::shelf_alpha(w, a, 1), std::sin(w) / 2 * std::sqrt(2.0));
}
