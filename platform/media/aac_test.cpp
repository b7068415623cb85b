#include "media/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "testsupport/signals.h"

namespace platform::media {
namespace {

// Block `block` of a 440 Hz tone, interleaved, opposite on the right.
std::vector<float> tone(int block) {
    const double rate = 48000.0;
    const double phase = 2.0 * std::numbers::pi * 440.0 * block * AacEncoder::blockFrames / rate;
    return testsupport::interleave(testsupport::opposed(testsupport::sine(AacEncoder::blockFrames, 440.0, rate, 0.25, phase)));
}

TEST(AacEncoder, firstBlockPrimesThenOnePacketPerBlock) {
    std::string why;
    auto enc = AacEncoder::open(48000, 2, 160000, why);
    ASSERT_TRUE(enc) << why;
    EXPECT_EQ(enc->priming(), 1024);
    const auto config = enc->config();
    ASSERT_GE(config.size(), 2u);
    EXPECT_EQ(config[0], 0x11);  // AAC-LC, 48 kHz,
    EXPECT_EQ(config[1], 0x90);  // stereo
    std::vector<std::size_t> perBlock;
    for (int b = 0; b < 8; ++b) {
        std::vector<std::vector<std::uint8_t>> packets;
        ASSERT_TRUE(enc->encode(tone(b), packets));
        perBlock.push_back(packets.size());
        for (const auto& p : packets) EXPECT_GT(p.size(), 4u);
    }
    EXPECT_EQ(perBlock, (std::vector<std::size_t>{0, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(AacEncoder, drainEncodesTheShortTailAndWhatIsHeldBack) {
    struct Case { const char* name; int blocks; std::size_t tailFrames; std::size_t packets; };
    // Priming adds one block of output: packets cover blocks + tail + 1024 frames.
    const Case cases[] = {
        {"no tail", 3, 0, 4},
        {"a tail of 100", 3, 100, 5},
        {"a tail of 1023", 1, 1023, 3},
        {"only a tail", 0, 500, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto enc = AacEncoder::open(48000, 2, 256000, why);
        ASSERT_TRUE(enc) << why;
        std::vector<std::vector<std::uint8_t>> packets;
        for (int b = 0; b < c.blocks; ++b) ASSERT_TRUE(enc->encode(tone(b), packets));
        const auto tail = tone(c.blocks);
        ASSERT_TRUE(enc->drain(std::span<const float>(tail).first(2 * c.tailFrames), packets));
        EXPECT_EQ(packets.size(), c.packets);
        EXPECT_FALSE(enc->encode(tone(0), packets)) << "the sound has ended";
    }
    std::string why;
    auto enc = AacEncoder::open(48000, 2, 256000, why);
    ASSERT_TRUE(enc) << why;
    std::vector<std::vector<std::uint8_t>> packets;
    EXPECT_FALSE(enc->drain(tone(0), packets)) << "a whole block is no tail";
}

TEST(AacEncoder, refusals) {
    std::string why;
    EXPECT_FALSE(AacEncoder::open(0, 2, 160000, why));
    EXPECT_FALSE(AacEncoder::open(std::numeric_limits<double>::quiet_NaN(), 2, 160000, why));
    auto enc = AacEncoder::open(44100, 2, 160000, why);
    ASSERT_TRUE(enc) << why;
    std::vector<std::vector<std::uint8_t>> packets;
    EXPECT_FALSE(enc->encode(std::vector<float>(100), packets)) << "a block of the wrong size";
    auto bad = tone(0);
    bad[7] = std::numeric_limits<float>::infinity();
    // The encoder looks one block ahead: it refuses the block holding the infinity or the next.
    const bool first = enc->encode(bad, packets);
    const bool second = enc->encode(tone(1), packets);
    EXPECT_FALSE(first && second) << "the encoder refuses non-finite samples";
}

}  // namespace
}  // namespace platform::media
