/*
 * Tests AacEncoder on a 48 kHz stereo 440 Hz tone built block by block. It checks the priming
 * packet and one packet per later block, packet places that follow the frames blocks were handed
 * in at (even across a skipped block), and the short tail and held-back packets that drain gives.
 * It also checks clamping of out-of-range samples and the arguments open and encode refuse. Each
 * case opens its own encoder, since drain ends one for good.
 */
#include "platform/media/media.h"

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
    // The phase at which block `block` begins, so consecutive blocks join into one unbroken tone;
    // for example, block 2 starts at 2·π·440·2048/48000 radians.
    const double phase = 2.0 * std::numbers::pi * 440.0 * block * AacEncoder::blockFrames / rate;
    // The right channel is the left negated, then interleaved as L,R pairs: 2048 floats per block,
    // the size encode demands for two channels.
    return testsupport::interleave(testsupport::opposed(testsupport::sine(AacEncoder::blockFrames, 440.0, rate, 0.25, phase)));
}

// Each packet's place on the timeline, in output order, for comparing against an expected list.
std::vector<std::int64_t> framesOf(const std::vector<AacPacket>& packets) {
    std::vector<std::int64_t> at;
    for (const auto& p : packets) at.push_back(p.frame);
    return at;
}

TEST(AacEncoder, firstBlockPrimesThenOnePacketPerBlockAtItsOwnFrame) {
    std::string why;
    auto enc = AacEncoder::open(48000, 2, 160000, why);
    ASSERT_TRUE(enc) << why;
    // At 48 kHz the native encoder reports 1024 frames of initial padding; open falls back to
    // blockFrames only when it reports none.
    EXPECT_EQ(enc->priming(), 1024);
    const auto config = enc->config();
    ASSERT_GE(config.size(), 2u);
    EXPECT_EQ(config[0], 0x11);  // AAC-LC, 48 kHz,
    EXPECT_EQ(config[1], 0x90);  // stereo
    std::vector<std::size_t> perBlock;
    std::vector<AacPacket> all;
    // Block b is handed in at frame 5000 + b·1024, so places are seen to follow the given frames
    // rather than count from zero.
    for (int b = 0; b < 8; ++b) {
        std::vector<AacPacket> packets;
        ASSERT_TRUE(enc->encode(tone(b), 5000 + b * 1024, packets));
        perBlock.push_back(packets.size());
        for (auto& p : packets) {
            EXPECT_GT(p.bytes.size(), 4u);
            EXPECT_EQ(p.frames, 1024);
            all.push_back(std::move(p));
        }
    }
    // The first encode gives nothing; each later one gives the packet of the block before it.
    EXPECT_EQ(perBlock, (std::vector<std::size_t>{0, 1, 1, 1, 1, 1, 1, 1}));
    // 3976 is 5000 − 1024, the priming packet. 10120 is block 6, and block 7's packet is still
    // held back.
    EXPECT_EQ(framesOf(all), (std::vector<std::int64_t>{3976, 5000, 6024, 7048, 8072, 9096, 10120}));
}

// A block that never reached the encoder leaves a hole of its own length: the blocks after it
// keep their places.
TEST(AacEncoder, aMissingBlockDoesNotMoveTheSoundAfterIt) {
    std::string why;
    auto enc = AacEncoder::open(48000, 2, 160000, why);
    ASSERT_TRUE(enc) << why;
    std::vector<AacPacket> packets;
    // Block 2 is never sent: the frames jump from 1024 to 3072.
    for (int b : {0, 1, 3, 4, 5}) ASSERT_TRUE(enc->encode(tone(b), b * 1024, packets));
    ASSERT_TRUE(enc->drain({}, 6 * 1024, packets));
    // There is no 2048: block 3 still lands at 3072, and drain releases block 5's packet at 5120.
    EXPECT_EQ(framesOf(packets), (std::vector<std::int64_t>{-1024, 0, 1024, 3072, 4096, 5120}));
}

TEST(AacEncoder, drainEncodesTheShortTailAndWhatIsHeldBack) {
    // The packets field counts the priming packet, one per whole block and one for a non-empty
    // tail; for example, 3 blocks and a tail of 100 give 1 + 3 + 1 = 5.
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
        std::vector<AacPacket> packets;
        for (int b = 0; b < c.blocks; ++b) ASSERT_TRUE(enc->encode(tone(b), b * 1024, packets));
        const auto tail = tone(c.blocks);
        // The tail is the first tailFrames frames (two floats each) of the next block of tone,
        // handed in at that block's frame.
        ASSERT_TRUE(enc->drain(std::span<const float>(tail).first(2 * c.tailFrames), c.blocks * 1024, packets));
        ASSERT_EQ(packets.size(), c.packets);
        // Back to back from the priming on, ending where the sound handed in ended.
        std::int64_t at = -1024;
        // Each packet starts where the one before ended. With 3 blocks and a tail of 100, the last
        // packet carries 100 frames and `at` ends at −1024 + 4·1024 + 100 = 3172.
        for (const auto& p : packets) {
            EXPECT_EQ(p.frame, at);
            at += p.frames;
        }
        EXPECT_EQ(at, static_cast<std::int64_t>(c.blocks * 1024 + c.tailFrames));
        EXPECT_FALSE(enc->encode(tone(0), 0, packets)) << "the sound has ended";
    }
    std::string why;
    auto enc = AacEncoder::open(48000, 2, 256000, why);
    ASSERT_TRUE(enc) << why;
    std::vector<AacPacket> packets;
    EXPECT_FALSE(enc->drain(tone(0), 0, packets)) << "a whole block is no tail";
}

// libavcodec refuses a block whose values overflow its energy sums; every sample is brought into
// range first, so a second of any level is taken whole and the tone after it keeps its place.
TEST(AacEncoder, samplesOfAnyLevelAreTakenAndKeepTheirPlace) {
    // NaN and infinity must become 0 and the finite levels ±1; the list runs past ±1e10 up to
    // float's maximum.
    const float levels[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 5.0f, 1e6f, 1e10f,
                            1e20f, 1e38f, std::numeric_limits<float>::max()};
    for (const float level : levels) {
        SCOPED_TRACE(level);
        std::string why;
        auto enc = AacEncoder::open(48000, 2, 160000, why);
        ASSERT_TRUE(enc) << why;
        std::vector<AacPacket> packets;
        int b = 0;
        for (; b < 10; ++b) ASSERT_TRUE(enc->encode(tone(b), b * 1024, packets));
        // Blocks 10 to 56 (47 blocks, 48128 frames, about a second) carry the loud signal.
        for (; b < 57; ++b) {
            std::vector<float> loud(2 * AacEncoder::blockFrames);
            // (i / 2) % 2 keeps both samples of a frame equal and flips the sign every frame:
            // +l,+l,−l,−l and so on.
            for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 2 == 0 ? level : -level;
            EXPECT_TRUE(enc->encode(loud, b * 1024, packets)) << "block " << b;
        }
        for (; b < 70; ++b) EXPECT_TRUE(enc->encode(tone(b), b * 1024, packets)) << "block " << b;
        // 70 accepted blocks give the priming packet plus 68 block packets, with the last block
        // held back: 69.
        ASSERT_EQ(packets.size(), 69u);
        // Places run back to back from −1024; a refused block would drop a packet and break both
        // the count and this run.
        for (std::size_t k = 0; k < packets.size(); ++k) EXPECT_EQ(packets[k].frame, static_cast<std::int64_t>(k) * 1024 - 1024);
    }
}

TEST(AacEncoder, refusals) {
    std::string why;
    // Rate 0 and a NaN rate both fail open's range check before any codec is looked up.
    EXPECT_FALSE(AacEncoder::open(0, 2, 160000, why));
    EXPECT_FALSE(AacEncoder::open(std::numeric_limits<double>::quiet_NaN(), 2, 160000, why));
    auto enc = AacEncoder::open(44100, 2, 160000, why);
    ASSERT_TRUE(enc) << why;
    std::vector<AacPacket> packets;
    // 100 floats is not 2 × 1024, so encode refuses before anything is sent.
    EXPECT_FALSE(enc->encode(std::vector<float>(100), 0, packets)) << "a block of the wrong size";
}

}  // namespace
}  // namespace platform::media
