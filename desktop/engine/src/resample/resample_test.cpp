#include "resample/resample.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testsupport/measures.h"
#include "testsupport/signals.h"

using namespace auralith::resample;

namespace {

constexpr double engine_rate = 48000.0;
constexpr double device_rate = 44100.0;

// A sine at the engine rate read out at the device rate, both channels alike.
std::vector<float> resampled(double hz, std::size_t out_frames) {
    const SincTable table(engine_rate, device_rate);
    Hist hist;
    const std::size_t in_frames = static_cast<std::size_t>(out_frames * engine_rate / device_rate) + 200;
    const auto mono = testsupport::sine(in_frames, hz, engine_rate, 0.5);
    std::vector<float> stereo(2 * in_frames);
    for (std::size_t i = 0; i < in_frames; ++i) { stereo[2 * i] = stereo[2 * i + 1] = mono[i]; }
    hist.push(stereo.data(), stereo.size());
    std::vector<float> out(out_frames);
    const double q = engine_rate / device_rate;
    for (std::size_t k = 0; k < out_frames; ++k) {
        const double p = 48.0 + static_cast<double>(k) * q;
        EXPECT_TRUE(renderable(hist, p));
        float y[2];
        interpolate(hist, table, p, y);
        EXPECT_EQ(y[0], y[1]);
        out[k] = y[0];
    }
    return out;
}

}  // namespace

TEST(Resample, passes_the_audio_band_and_stops_above_the_lower_nyquist_frequency) {
    // The output starts at engine frame 48, so a sine of the input continues with a phase
    // offset; the fit finds any phase.
    struct Case {
        double hz;
        double gain_db, tolerance_db;
        double max_residual_db;
    };
    const Case cases[] = {
        {1000.0, 0.0, 0.01, -100.0},
        {10000.0, 0.0, 0.01, -100.0},
        {20000.0, 0.0, 0.01, -100.0},
        {21000.0, -2.04, 0.05, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        const auto out = resampled(c.hz, 44100);
        const testsupport::SineFit fit = testsupport::fit_sine(out, c.hz, device_rate);
        EXPECT_NEAR(testsupport::db(fit.amplitude / 0.5), c.gain_db, c.tolerance_db);
        if (c.max_residual_db < 0.0) { EXPECT_LE(fit.residual_db, c.max_residual_db); }
    }
    // 23 kHz lies above the device's Nyquist frequency: what is left of it folds to 21.1 kHz.
    const auto out = resampled(23000.0, 44100);
    EXPECT_LE(testsupport::db(testsupport::fit_sine(out, device_rate - 23000.0, device_rate).amplitude / 0.5), -95.0);
}

TEST(Resample, every_phase_passes_dc_at_unity_and_the_window_spans_96_taps) {
    const SincTable table(engine_rate, device_rate);
    EXPECT_NEAR(table.cutoff(), 0.97 * device_rate / engine_rate, 1e-12);
    for (int p = 0; p <= phases; ++p) {
        double sum = 0.0;
        for (int j = 0; j < taps; ++j) { sum += table.row(p)[j]; }
        ASSERT_NEAR(sum, 1.0, 1e-5) << p;
    }
    // Upsampling keeps the engine's own band, less the 3 % guard.
    EXPECT_NEAR(SincTable(48000.0, 96000.0).cutoff(), 0.97, 1e-12);
    EXPECT_NEAR(SincTable(48000.0, 1000.0).cutoff(), 0.05, 1e-12) << "the cut-off never falls below 0.05";
    EXPECT_NEAR(bessel_i0(0.0), 1.0, 0.0);
    EXPECT_NEAR(bessel_i0(9.0), 1093.588354511375, 1e-9);
}

TEST(Resample, history_keeps_the_newest_frames_across_the_wrap) {
    Hist hist;
    std::vector<float> stereo(2 * 100000);
    for (std::size_t i = 0; i < stereo.size(); ++i) { stereo[i] = static_cast<float>(i / 2); }
    hist.push(stereo.data(), stereo.size());
    for (std::size_t i = 0; i < stereo.size(); ++i) { stereo[i] = static_cast<float>(100000 + i / 2); }
    hist.push(stereo.data(), stereo.size() + 1);  // a trailing half frame is ignored
    EXPECT_EQ(hist.pos(), 200000u);
    EXPECT_EQ(hist.oldest(), 200000u - hist_frames);
    for (std::uint64_t f : {hist.oldest(), std::uint64_t{131071}, std::uint64_t{131072}, std::uint64_t{199999}}) {
        EXPECT_EQ(hist.frame(f)[0], static_cast<float>(f));
        EXPECT_EQ(hist.frame(f)[1], static_cast<float>(f));
    }
    // Readable: a whole window held, nothing past the newest frame.
    EXPECT_TRUE(renderable(hist, static_cast<double>(hist.oldest()) + 48.0));
    EXPECT_FALSE(renderable(hist, static_cast<double>(hist.oldest()) + 47.5));
    EXPECT_TRUE(renderable(hist, 200000.0 - 49.5));
    EXPECT_FALSE(renderable(hist, 200000.0 - 49.0));
    // A window across the buffer's end reads a slow sine back at the fractional position.
    for (std::size_t i = 0; i < stereo.size(); ++i) {
        stereo[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(200000 + i / 2)));
    }
    hist.push(stereo.data(), stereo.size());
    const SincTable table(engine_rate, device_rate);
    for (const double p : {262144.25, 262144.0 + 47.5, 262144.0 - 47.75, 290000.125}) {
        float y[2];
        interpolate(hist, table, p, y);
        EXPECT_NEAR(y[0], std::sin(0.001 * p), 1e-5) << p;
        EXPECT_EQ(y[0], y[1]);
    }
}
