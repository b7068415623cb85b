#include "master/isolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::master {
namespace {

using params::IsoParams;

constexpr double pi = 3.141592653589793;

using testsupport::Stereo;

Stereo render(MasterIso& iso, const Stereo& in, const IsoParams& knobs, std::size_t block = 128) {
    Stereo out{std::vector<float>(in.left.size(), -9.0f), std::vector<float>(in.right.size(), -9.0f)};
    for (std::size_t pos = 0; pos < in.left.size(); pos += block) {
        const std::size_t n = std::min(block, in.left.size() - pos);
        iso.process(in.left.data() + pos, in.right.data() + pos, out.left.data() + pos, out.right.data() + pos, n,
                    knobs);
    }
    return out;
}

// Steady-state gain in dB of the left channel for a tone at hz, after 0.5 s of settling.
double gain_db(const IsoParams& knobs, double hz, double rate = 48000.0) {
    MasterIso iso(rate);
    const std::size_t settle = static_cast<std::size_t>(rate / 2);
    const std::size_t frames = settle + static_cast<std::size_t>(rate / 4);
    const std::vector<float> in = testsupport::sine(frames, hz, rate, 0.25);
    const Stereo out = render(iso, {in, in}, knobs);
    return 20.0 * std::log10(testsupport::fit_sine(out.left, hz, rate, settle).amplitude / testsupport::fit_sine(in, hz, rate, settle).amplitude);
}

IsoParams knobs_with(std::initializer_list<std::pair<const char*, double>> set) {
    IsoParams k;
    for (const auto& [name, value] : set) { *k.field(name) = value; }
    return k;
}

// Frequency response of a cookbook section, evaluated directly from its transfer function.
std::complex<double> section(double b0, double b1, double b2, double a0, double a1, double a2, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    return (b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2);
}
std::complex<double> lp(double f, double w, double rate) {
    const double w0 = 2 * pi * f / rate, c = std::cos(w0), al = std::sin(w0) / 1.4142;
    return section((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + al, -2 * c, 1 - al, w);
}
std::complex<double> hp(double f, double w, double rate) {
    const double w0 = 2 * pi * f / rate, c = std::cos(w0), al = std::sin(w0) / 1.4142;
    return section((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + al, -2 * c, 1 - al, w);
}

TEST(MasterIso, defaults_are_bit_exact_transparent) {
    Stereo in = testsupport::stereo_noise(4096, 7);
    in.left[10] = std::numeric_limits<float>::denorm_min();
    in.right[11] = -std::numeric_limits<float>::denorm_min() * 77.0f;
    in.left[12] = 1e30f;
    MasterIso iso(48000.0);
    const Stereo out = render(iso, in, IsoParams{});
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(out.right, in.right);
}

TEST(MasterIso, unity_settings_pass_bit_exact) {
    // Band gains at unity bypass the band section; a filter mode that is none, or an equaliser
    // that is off, leaves the signal alone too.
    const IsoParams cases[] = {
        knobs_with({{"on", 1}}),
        knobs_with({{"on", 1}, {"model", 4}}),
        knobs_with({{"filterMode", 3}, {"filter", 0.2}}),
        knobs_with({{"model", 3}, {"eqHf", 1}, {"eqLf", 0}}),
        knobs_with({{"model", 3}, {"eqOn", 1}}),
    };
    const Stereo in = testsupport::stereo_noise(2048, 3);
    for (const IsoParams& k : cases) {
        MasterIso iso(48000.0);
        const Stereo out = render(iso, in, k);
        EXPECT_EQ(out.left, in.left);
        EXPECT_EQ(out.right, in.right);
    }
}

TEST(MasterIso, the_split_runs_on_while_the_signal_passes_untouched) {
    // Isolator a passes the signal with nothing engaged (its split sections still run, both
    // channels side by side); b runs the same sections sample by sample, because a later stage
    // is engaged without acting. Once the bands come in, both must give the same bits: their
    // section histories are the same.
    struct Case {
        const char* name;
        IsoParams watching;  // b's first half; also b's extra knobs in the second half
        std::size_t block;
    };
    const Case cases[] = {
        {"equaliser model with the equaliser off", knobs_with({{"model", 3}}), 128},
        {"sweep filter resting at its centre", knobs_with({{"filterMode", 1}}), 128},
        {"uneven blocks", knobs_with({{"model", 3}}), 37},
    };
    const Stereo first = testsupport::stereo_noise(4800, 5);
    const Stereo second = testsupport::stereo_noise(4800, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MasterIso a(48000.0);
        MasterIso b(48000.0);
        const Stereo passed_a = render(a, first, IsoParams{}, c.block);
        const Stereo passed_b = render(b, first, c.watching, c.block);
        EXPECT_EQ(passed_a.left, first.left);
        EXPECT_EQ(passed_b.right, first.right);
        IsoParams bands = knobs_with({{"on", 1}, {"lo", 0.2}, {"mid", 0.9}, {"hi", 0.1}});
        IsoParams bands_b = c.watching;
        for (const char* name : {"on", "lo", "mid", "hi"}) { *bands_b.field(name) = *bands.field(name); }
        const Stereo out_a = render(a, second, bands, c.block);
        const Stereo out_b = render(b, second, bands_b, c.block);
        EXPECT_NE(out_a.left, second.left);  // the bands act
        EXPECT_EQ(testsupport::first_bit_difference(out_a.left, out_b.left), std::size_t(-1));
        EXPECT_EQ(testsupport::first_bit_difference(out_a.right, out_b.right), std::size_t(-1));
    }
}

TEST(MasterIso, crossover_bands_sum_flat) {
    // Equal band gains: the allpass-compensated crossover sums to a flat response at that gain.
    struct Case { const char* name; double knob; double want_db; };
    const Case cases[] = {{"+2 dB", 0.6, 2.0}, {"-0.7 dB", 0.45, -0.7}, {"+10 dB", 1.0, 10.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IsoParams k = knobs_with({{"on", 1}, {"model", 4}, {"lo", c.knob}, {"mid", c.knob}, {"hi", c.knob}});
        for (double hz : {30.0, 100.0, 226.3, 700.0, 2828.4, 6000.0, 12000.0, 20000.0}) {
            EXPECT_NEAR(gain_db(k, hz), c.want_db, 0.01) << hz << " Hz";
        }
    }
}

TEST(MasterIso, crossover_band_gains_and_split_points) {
    struct Case { const char* name; IsoParams knobs; double hz; double want_db; double tolerance_db; };
    const Case cases[] = {
        // Well inside a band the band gain shows alone.
        {"lo 0.25 is -17.5 dB", knobs_with({{"on", 1}, {"model", 4}, {"lo", 0.25}}), 30.0, -17.5, 0.05},
        {"hi 1 is +10 dB", knobs_with({{"on", 1}, {"model", 4}, {"hi", 1}}), 19000.0, 10.0, 0.05},
        {"lo 0 kills the low band", knobs_with({{"on", 1}, {"model", 4}, {"lo", 0}}), 30.0, -50.0, 100.0},
        // At a split point each fourth-order band is down 6.02 dB: killing the low band leaves
        // the high-pass half at 80 * 2^1.5 Hz.
        {"low split at xLo 0.5", knobs_with({{"on", 1}, {"model", 4}, {"lo", 0}}), 80.0 * std::pow(2.0, 1.5),
         -6.0206, 0.02},
        {"high split at xHi 0.5", knobs_with({{"on", 1}, {"model", 4}, {"hi", 0}}), 1000.0 * std::pow(2.0, 1.5),
         -6.0206, 0.05},
        {"low split at xLo 1", knobs_with({{"on", 1}, {"model", 4}, {"lo", 0}, {"xLo", 1}}), 640.0, -6.0206, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double db = gain_db(c.knobs, c.hz);
        if (c.tolerance_db > 50) {
            EXPECT_LT(db, c.want_db);
        } else {
            EXPECT_NEAR(db, c.want_db, c.tolerance_db);
        }
    }
}

TEST(MasterIso, fixed_split_matches_its_transfer_function) {
    const double rate = 48000.0;
    struct Case { const char* name; double lo, mid, hi; double hz; };
    const Case cases[] = {
        {"mid +9 dB", 0.5, 1.0, 0.5, 1000.0},
        {"mid removed", 0.5, 0.0, 0.5, 1000.0},
        {"low half", 0.25, 0.5, 0.5, 100.0},
        {"high up, low down", 0.1, 0.5, 0.8, 6000.0},
    };
    const auto g = [](double knob) { return knob < 0.5 ? 2.0 * knob : 1.0 + 2.0 * (knob - 0.5) * 1.8183829312644537; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double w = 2 * pi * c.hz / rate;
        const auto h300 = hp(300, w, rate) * hp(300, w, rate);
        const auto response = g(c.lo) * lp(300, w, rate) * lp(300, w, rate) +
                              g(c.mid) * h300 * lp(4000, w, rate) * lp(4000, w, rate) +
                              g(c.hi) * h300 * hp(4000, w, rate) * hp(4000, w, rate);
        const double want_db = 20.0 * std::log10(std::abs(response));
        EXPECT_NEAR(gain_db(knobs_with({{"on", 1}, {"lo", c.lo}, {"mid", c.mid}, {"hi", c.hi}}), c.hz), want_db, 0.01);
    }
}

TEST(MasterIso, equaliser_and_sweep_filter_levels) {
    struct Case { const char* name; IsoParams knobs; double rate, hz, want_db; };
    const Case cases[] = {
        // A +6 dB shelf is half-way (+3 dB) at its corner.
        {"high shelf corner", knobs_with({{"model", 3}, {"eqOn", 1}, {"eqHf", 1}}), 48000.0, 8900.0, 3.0},
        {"low shelf corner", knobs_with({{"model", 3}, {"eqOn", 1}, {"eqLf", 1}}), 48000.0, 320.0, 3.0},
        {"peak centre", knobs_with({{"model", 3}, {"eqOn", 1}, {"eqMf", 0}}), 48000.0, 1000.0, -20.0},
        // At 16 kHz the high shelf moves down to 0.49 x 16000 = 7840 Hz.
        {"shelf capped by the rate", knobs_with({{"model", 3}, {"eqOn", 1}, {"eqHf", 1}}), 16000.0, 7840.0, 3.0},
        // A cookbook low-pass is at Q (0.7: -3.10 dB) at its corner, 20 x 1000^0.5 = 632 Hz.
        {"sweep low-pass 0.25", knobs_with({{"filterMode", 1}, {"filter", 0.25}}), 48000.0, 632.4555, -3.098},
        {"filterMode 1.9 is 1", knobs_with({{"filterMode", 1.9}, {"filter", 0.25}}), 48000.0, 632.4555, -3.098},
        {"sweep high-pass 0.75", knobs_with({{"filterMode", 2}, {"filter", 0.75}}), 48000.0, 632.4555, -3.098},
        {"resonance", knobs_with({{"filterMode", 1}, {"filter", 0.25}, {"filterRes", 1}}), 48000.0, 632.4555,
         20.0 * std::log10(7.7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(gain_db(c.knobs, c.hz, c.rate), c.want_db, 0.01);
    }
}

TEST(MasterIso, sweep_filter_fades_in_and_out) {
    MasterIso iso(48000.0);
    const std::vector<float> hiss = testsupport::stereo_noise(9600, 11).left;
    const auto part = [&](std::size_t from, std::size_t to) {
        return Stereo{std::vector<float>(hiss.begin() + from, hiss.begin() + to),
                      std::vector<float>(hiss.begin() + from, hiss.begin() + to)};
    };
    // The filter swept to 0.25 for 100 ms: the first sample is still dry (the fade starts at 0
    // and takes 8 ms), later the top is gone.
    const Stereo first = render(iso, part(0, 4800), knobs_with({{"filterMode", 1}, {"filter", 0.25}}));
    EXPECT_NEAR(first.left[0], hiss[0], 0.01);
    double removed = 0.0;
    for (std::size_t i = 2400; i < 4800; ++i) { removed = std::max(removed, std::fabs(double(first.left[i]) - hiss[i])); }
    EXPECT_GT(removed, 0.2);
    // Back to the centre: the knob glides there a quarter per block, the filter fades out over
    // 8 ms and then the signal passes exactly, while the filter keeps running open.
    const Stereo second = render(iso, part(4800, 9600), knobs_with({{"filterMode", 1}}));
    for (std::size_t i = 3600; i < 4800; ++i) { ASSERT_EQ(second.left[i], hiss[4800 + i]) << i; }
}

TEST(MasterIso, switching_into_the_crossover_starts_from_the_dry_signal) {
    MasterIso iso(48000.0);
    const Stereo in = testsupport::stereo_noise(1280, 5);
    const IsoParams boosted = knobs_with({{"on", 1}, {"lo", 1}, {"mid", 1}, {"hi", 1}});
    const IsoParams crossover = knobs_with({{"on", 1}, {"model", 4}, {"lo", 1}, {"mid", 1}, {"hi", 1}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        (void)render(iso, in, boosted);  // fixed split running at +9 dB
        const Stereo out = render(iso, in, crossover);
        // First sample: mix has moved one 10 ms step from 0.
        const double mix = 1.0 - std::exp(-1.0 / 480.0);
        EXPECT_NEAR(out.left[0], in.left[0], std::fabs(in.left[0]) * 3.0 * mix + 1e-6);
        // After 20 ms (mostly faded in) the output is clearly boosted.
        EXPECT_GT(testsupport::rms(out.left, 960, 1280), std::sqrt(5.0) * testsupport::rms(in.left, 960, 1280));
    }
}

TEST(MasterIso, nan_or_infinity_silences_only_that_channel_and_block) {
    struct Case { const char* name; IsoParams knobs; };
    const Case cases[] = {
        {"fixed split", knobs_with({{"on", 1}, {"mid", 0.7}})},
        {"crossover", knobs_with({{"on", 1}, {"model", 4}, {"mid", 0.7}})},
        {"equaliser and filter", knobs_with({{"model", 3}, {"eqOn", 1}, {"eqHf", 0.8}, {"filterMode", 2}, {"filter", 0.7}})},
        // Bypassed: the input is handed on as it is, so a bad sample in mid-block would reach
        // the mix unless every sample is checked, and must not stay in the filters either.
        {"bypassed crossover", knobs_with({{"on", 1}, {"model", 4}})},
        {"bypassed fixed split", knobs_with({})},
    };
    for (const float poison : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(poison);
            MasterIso iso(48000.0);
            Stereo in = testsupport::stereo_noise(1024, 9);
            (void)render(iso, in, c.knobs);
            Stereo bad = in;
            bad.left[60] = poison;
            const Stereo hit = render(iso, {std::vector<float>(bad.left.begin(), bad.left.begin() + 128),
                                            std::vector<float>(bad.right.begin(), bad.right.begin() + 128)}, c.knobs);
            // The poisoned block of that channel is zeroed whatever the setting; the other
            // channel never noticed.
            for (float x : hit.left) { ASSERT_EQ(x, 0.0f); }
            double right = 0.0;
            for (float x : hit.right) {
                ASSERT_TRUE(std::isfinite(x));
                right += double(x) * x;
            }
            EXPECT_GT(right, 0.0);
            // The next blocks are clean again, in every setting.
            IsoParams after = c.knobs;
            after.lo = 0.7;
            const Stereo next = render(iso, {std::vector<float>(in.left.begin() + 128, in.left.end()),
                                             std::vector<float>(in.right.begin() + 128, in.right.end())}, after);
            double energy = 0.0;
            for (float x : next.left) {
                ASSERT_TRUE(std::isfinite(x));
                energy += double(x) * x;
            }
            EXPECT_GT(energy, 1.0);
        }
    }
}

TEST(MasterIso, no_input_gives_silence) {
    MasterIso iso(48000.0);
    std::vector<float> l(64, 1.0f), r(64, 1.0f);
    iso.process(nullptr, nullptr, l.data(), r.data(), 64, knobs_with({{"on", 1}, {"mid", 1}}));
    EXPECT_EQ(l, std::vector<float>(64, 0.0f));
    EXPECT_EQ(r, std::vector<float>(64, 0.0f));
}

TEST(MasterIso, in_place_processing_matches) {
    const IsoParams k = knobs_with({{"on", 1}, {"model", 3}, {"mid", 0.8}, {"eqOn", 1}, {"eqLf", 0.7}, {"filterMode", 1}, {"filter", 0.3}});
    const Stereo in = testsupport::stereo_noise(1024, 21);
    MasterIso a(48000.0), b(48000.0);
    const Stereo want = render(a, in, k);
    Stereo buffer = in;
    for (std::size_t pos = 0; pos < 1024; pos += 128) {
        b.process(buffer.left.data() + pos, buffer.right.data() + pos, buffer.left.data() + pos,
                  buffer.right.data() + pos, 128, k);
    }
    EXPECT_EQ(buffer.left, want.left);
    EXPECT_EQ(buffer.right, want.right);
}

// An isolator that ran noise and one that ran silence, both reset, give the same samples from
// then on in every machine: the sections forget their history, the smoothed knobs (set alike by
// the knobs in both) stay. Without the reset the noise is still in the sections.
TEST(MasterIso, reset_forgets_the_signal_and_keeps_the_settings) {
    const IsoParams settings[] = {
        knobs_with({{"on", 1}, {"model", 4}, {"lo", 0.2}, {"hi", 0.9}, {"xLo", 0.8}}),
        knobs_with({{"on", 1}, {"model", 3}, {"mid", 0.8}, {"eqOn", 1}, {"eqLf", 0.7}, {"filterMode", 1}, {"filter", 0.3}}),
        knobs_with({{"on", 1}, {"model", 0}, {"lo", 0.9}, {"filterMode", 2}, {"filter", 0.8}, {"filterRes", 0.7}}),
    };
    const Stereo loud = testsupport::stereo_noise(2048, 31);
    const Stereo quiet{std::vector<float>(2048, 0.0f), std::vector<float>(2048, 0.0f)};
    const Stereo after = testsupport::stereo_noise(1024, 32, 0.5);
    for (const IsoParams& k : settings) {
        SCOPED_TRACE(testing::Message() << "model " << k.model);
        MasterIso driven(48000.0), rested(48000.0), kept(48000.0);
        (void)render(driven, loud, k);
        (void)render(kept, loud, k);
        (void)render(rested, quiet, k);
        driven.reset();
        rested.reset();
        const Stereo a = render(driven, after, k);
        const Stereo b = render(rested, after, k);
        const Stereo c = render(kept, after, k);
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
        EXPECT_NE(a.left, c.left);
    }
}

TEST(MasterIso, process_and_reset_do_not_allocate) {
    MasterIso iso(48000.0);
    const Stereo in = testsupport::stereo_noise(128, 1);
    std::vector<float> l(128), r(128);
    const IsoParams settings[] = {knobs_with({{"on", 1}, {"model", 4}, {"lo", 0.2}, {"xLo", 0.9}}),
                                  knobs_with({{"on", 1}, {"model", 3}, {"eqOn", 1}, {"eqMf", 0.9}, {"filterMode", 2}, {"filter", 0.9}})};
    testsupport::AllocGuard guard;
    for (int k = 0; k < 50; ++k) {
        iso.process(in.left.data(), in.right.data(), l.data(), r.data(), 128, settings[k % 2]);
        if (k % 10 == 9) { iso.reset(); }
    }
}

}  // namespace
}  // namespace auralith::master
