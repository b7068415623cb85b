/*
 * Checks table() against numbers traced by hand, the chip against shrinkOnProcessor on three
 * geometries, each run twice so the kept cache is used too, and the refusal of a one-plane source.
 * The refusal test skips when no OpenCL device exists.
 */
#include "platform/gpu/shrink.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::gpu {
namespace {

TEST(ShrinkTable, tapsFirstIndexAndWeights) {
    struct Case { std::int64_t src, dst; int taps; float first0, first1; };
    // 960 to 1920 gives b = 0.5 and c = 1, so 7 taps; row 0 has m = 0.25 and first = floor(-2.25)
    // = -3, row 1 has m = 0.75 and first = floor(-1.75) = -2.
    const Case cases[] = {{1920, 1920, 7, -2, -1}, {3840, 1920, 13, -5, -3}, {960, 1920, 7, -3, -2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.src) + " to " + std::to_string(c.dst));
        const Table t = table(c.src, c.dst);
        ASSERT_EQ(t.taps, c.taps);
        ASSERT_EQ(t.rows.size(), static_cast<std::size_t>(c.dst) * (c.taps + 1));
        EXPECT_EQ(t.rows[0], c.first0);
        EXPECT_EQ(t.rows[c.taps + 1], c.first1);
        // Every 97th row is sampled; the last tap weighs zero because its distance from m reaches
        // 3c, e.g. 4 for 1920 to 1920 at j = 6.
        for (std::int64_t i = 0; i < c.dst; i += 97) {
            float sum = 0;
            for (int j = 0; j < c.taps; ++j) sum += t.rows[i * (c.taps + 1) + 1 + j];
            EXPECT_NEAR(sum, 1.0f, 1e-5f);
            EXPECT_NEAR(t.rows[i * (c.taps + 1) + c.taps], 0.0f, 1e-6f) << "the last tap lies at the edge of the support";
        }
    }
    const Table same = table(1920, 1920);
    for (int i = 0; i < 1920; i += 191) {
        // At equal size m = i + 0.5 and first = i - 2, so tap 2 sits at distance 0 with weight 1
        // and each other tap at a whole distance, where the sine is zero.
        EXPECT_EQ(same.rows[i * 8], static_cast<float>(i - 2));
        for (int j = 0; j < 7; ++j) EXPECT_NEAR(same.rows[i * 8 + 1 + j], j == 2 ? 1.0f : 0.0f, 1e-6f);
    }
    const Table half = table(3840, 1920);
    // For 3840 to 1920, row 0 has m = 1 and first = -5, so taps 5 and 6 lie at distances -0.5 and
    // 0.5, 0.25 after dividing by c = 2, and get equal weights. Tap j and tap 11 - j lie at
    // mirrored distances.
    EXPECT_NEAR(half.rows[1 + 5], 0.4464f, 5e-4f);
    EXPECT_NEAR(half.rows[1 + 6], 0.4464f, 5e-4f);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(half.rows[1 + j], half.rows[1 + 11 - j], 1e-6f) << "symmetric about the middle";
    EXPECT_LT(*std::min_element(half.rows.begin() + 1, half.rows.begin() + 14), 0.0f) << "negative lobes";
}

// A picture with texture in both planes, so every tap matters.
video::Nv12 pattern(int w, int h, int seed) {
    video::Nv12 p(w, h);
    p.fillBlack();
    for (int r = 0; r < h; ++r) {
        // Mixes a ramp with a product term so neighbouring pixels differ along both axes.
        for (int c = 0; c < w; ++c) p.luma()[r * p.stride() + c] = static_cast<std::uint8_t>((c * 7 + r * 13 + seed + (c * r) % 31) & 0xff);
    }
    for (int r = 0; r < h / 2; ++r) {
        // The chroma plane has h/2 rows of w bytes, w/2 interleaved pairs.
        for (int c = 0; c < w; ++c) p.chroma()[r * p.stride() + c] = static_cast<std::uint8_t>(((c ^ r) * 5 + seed) & 0xff);
    }
    return p;
}

int largestDifference(video::Nv12& a, video::Nv12& b) {
    int most = 0;
    for (int r = 0; r < a.height(); ++r) {
        for (int c = 0; c < a.width(); ++c) most = std::max(most, std::abs(a.luma()[r * a.stride() + c] - b.luma()[r * b.stride() + c]));
    }
    for (int r = 0; r < a.height() / 2; ++r) {
        for (int c = 0; c < a.width(); ++c) most = std::max(most, std::abs(a.chroma()[r * a.stride() + c] - b.chroma()[r * b.stride() + c]));
    }
    return most;
}

TEST(Shrink, chipMatchesTheProcessorPasses) {
    struct Case { const char* name; int sw, sh, ow, oh, x, y, w, h; int tolerance; };
    // Equal size must match exactly; the scaled cases allow a difference of 1. The letterbox
    // places 240 by 180 at x = 40 in a 320 by 180 picture, leaving bars on both sides.
    const Case cases[] = {
        {"equal size", 320, 180, 320, 180, 0, 0, 320, 180, 0},
        {"shrunk into a letterbox", 640, 480, 320, 180, 40, 0, 240, 180, 1},
        {"grown", 160, 90, 640, 360, 0, 0, 640, 360, 1},
    };
    Shrink shrink;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        video::Nv12 in = pattern(c.sw, c.sh, 3);
        video::Nv12 chip(c.ow, c.oh), cpu(c.ow, c.oh);
        ASSERT_TRUE(shrink.run(in, chip, c.x, c.y, c.w, c.h)) << Shrink::why();
        Frame from = frameOf(in), to = frameOf(cpu);
        shrinkOnProcessor(from, to, c.x, c.y, c.w, c.h);
        EXPECT_LE(largestDifference(chip, cpu), c.tolerance);
        // With bars, the top-left pixel lies outside the rectangle and keeps the fill values.
        if (c.x > 0) {
            EXPECT_EQ(chip.luma()[0], 16);
            EXPECT_EQ(chip.chroma()[0], 128);
        }
        // The same geometry again uses the kept tables.
        ASSERT_TRUE(shrink.run(in, chip, c.x, c.y, c.w, c.h)) << Shrink::why();
        EXPECT_LE(largestDifference(chip, cpu), c.tolerance);
    }
    // Two runs for each of three cases; the quickest can be no more than the mean of all six.
    EXPECT_EQ(shrink.runs, 6);
    EXPECT_EQ(shrink.recent.size(), 6u);
    EXPECT_GT(shrink.gpuMs, 0.0);
    EXPECT_GT(shrink.quickest(), 0.0);
    EXPECT_LE(shrink.quickest(), shrink.gpuMs / 6 + 1e-9);
}

TEST(Shrink, aOnePlaneSourceIsRefusedWithItsFormat) {
    Shrink shrink;
    std::vector<std::uint8_t> bgra(64 * 64 * 4);
    const Frame source{formatBgra, 1, 64, 64, 256, bgra.data()};
    video::Nv12 out(64, 64);
    Frame to = frameOf(out);
    EXPECT_FALSE(shrink.run(source, to, 0, 0, 64, 64));
    // The Core is made before the source is checked, so without a device why() holds the device
    // text instead.
    if (Shrink::why() == "this Mac names no graphics chip") GTEST_SKIP() << "no OpenCL device";
    // 1111970369 is formatBgra printed in decimal; with one plane no buffers are made, so the
    // source check reports it.
    EXPECT_EQ(Shrink::why(), "the capture's frame would not open as textures (pixel format 1111970369, 1 planes)");
    EXPECT_EQ(shrink.runs, 0);
}

}  // namespace
}  // namespace platform::gpu
