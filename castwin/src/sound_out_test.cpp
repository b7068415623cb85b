#include "sound_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "sound/timeline.h"
#include "fake_publisher.h"
#include "testsupport/signals.h"

namespace castwin {
namespace {

// A tone of 0.05 radians a frame, the same on both sides, interleaved.
std::vector<float> tone(std::int64_t frames) {
    const double rate = 48000.0;
    return testsupport::interleave(testsupport::both(
        testsupport::sine(static_cast<std::size_t>(frames), 0.05 * rate / (2.0 * std::numbers::pi), rate, 0.2)));
}

TEST(SoundOut, packetTimesFollowTheTimelineAt48k) {
    testing::FakePublisher pub;
    SoundOut out(48000, 160);
    ASSERT_TRUE(out.open(pub));
    EXPECT_EQ(out.priming(), 1024);
    EXPECT_EQ(pub.calls, (std::vector<std::string>{"audioConfig 48000 2"}));
    sound::Timeline timeline(48000, [&](std::span<const float> block) { out.encode(block, &pub); });
    timeline.begin(0);
    auto samples = tone(9 * 1024);
    samples[5000] = std::numeric_limits<float>::quiet_NaN();  // refused by the encoder if it got through
    timeline.feed(samples, 0);
    EXPECT_EQ(pub.audioMs, (std::vector<std::int64_t>{-21, 0, 21, 42, 64, 85, 106, 128}));
    EXPECT_EQ(out.sent(), 8);
}

// A second of samples far beyond full scale is encoded like any other: the packets after it
// keep the times of their own blocks.
TEST(SoundOut, aSecondFarBeyondFullScaleMovesNothingAfterIt) {
    testing::FakePublisher pub;
    SoundOut out(48000, 160);
    ASSERT_TRUE(out.open(pub));
    sound::Timeline timeline(48000, [&](std::span<const float> block) { out.encode(block, &pub); });
    timeline.begin(0);
    auto samples = tone(100 * 1024);
    for (std::size_t i = 2 * 10 * 1024; i < 2 * (10 * 1024 + 48000); ++i) samples[i] = (i / 2) % 2 == 0 ? 1e20f : -1e20f;
    timeline.feed(samples, 0);
    ASSERT_EQ(pub.audioMs.size(), 99u);
    for (std::size_t k = 0; k < pub.audioMs.size(); ++k) {
        EXPECT_EQ(pub.audioMs[k], (static_cast<std::int64_t>(k) * 1024 - 1024) * 1000 / 48000) << k;
    }
    EXPECT_EQ(out.sent(), 99);
}

TEST(SoundOut, noEncoderAtRateZero) {
    testing::FakePublisher pub;
    SoundOut out(0, 160);
    EXPECT_FALSE(out.open(pub));
    out.encode(tone(1024), &pub);
    EXPECT_TRUE(pub.audioMs.empty());
    EXPECT_TRUE(pub.calls.empty());
}

TEST(SoundOut, fractionalRateGoesToThePublisherWhole) {
    testing::FakePublisher pub;
    SoundOut out(44100.5, 160);
    ASSERT_TRUE(out.open(pub));
    EXPECT_EQ(pub.calls, (std::vector<std::string>{"audioConfig 44100 2"}));
}

}  // namespace
}  // namespace castwin
