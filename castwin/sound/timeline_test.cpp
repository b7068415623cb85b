/*
 * Drives Timeline at 48000 Hz through a Recorder that collects every full block and checks each
 * one is 2048 floats. Chunks carry index values, so a frame's place in the output shows which
 * input frame landed there. The tests cover placing after begin, holding back before it, the
 * late-sound warning on standard error, non-finite samples, splitting a chunk into pieces, and
 * flushing the short tail.
 */
#include "sound/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>


namespace castwin::sound {
namespace {

// Index samples: frame k of a chunk holds k + base on the left and -(k + base) on the right, so
// what was cut, repeated or filled shows in the blocks.
std::vector<float> chunk(std::int64_t frames, float base = 1) {
    std::vector<float> v(static_cast<std::size_t>(2 * frames));
    for (std::int64_t k = 0; k < frames; ++k) {
        v[static_cast<std::size_t>(2 * k)] = static_cast<float>(k) + base;
        v[static_cast<std::size_t>(2 * k + 1)] = -(static_cast<float>(k) + base);
    }
    return v;
}

struct Recorder {
    std::vector<float> out;
    // out is declared before timeline so it exists when blocks arrive; the lambda captures this,
    // so a Recorder must stay where it was made.
    Timeline timeline{48000, [this](std::span<const float> b) {
                          EXPECT_EQ(b.size(), 2048u);
                          out.insert(out.end(), b.begin(), b.end());
                      }};
    // Everything placed so far, blocks and the waiting tail (frames).
    std::int64_t placed() const { return static_cast<std::int64_t>(out.size() / 2 + timeline.waitingFrames()); }
};

TEST(Timeline, placesChunks) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, std::int64_t>> chunks;  // (at, frames) after begin(10.0)
        std::int64_t placed;
        Counters want;
    };
    // After begin(10.0): in the overlap case the second chunk starts at 10.01 while next_ is
    // 10.02, a 480-frame overlap; in the hole case the gap is 3 s, 144000 frames, of which 96000
    // are filled; the 1e300 stamp cannot be placed and changes nothing.
    const Case cases[] = {
        {"back to back", {{10.0, 480}, {10.01, 480}}, 960, {}},
        {"10 ms overlap trims 480", {{10.0, 960}, {10.01, 960}}, 1440, {0, 0, 0, 1, 480}},
        {"chunk ending at aNext dropped whole", {{10.0, 960}, {10.0, 960}}, 960, {0, 0, 0, 1, 960}},
        {"3 s hole fills 2 s", {{10.0, 480}, {13.01, 480}}, 480 + 96000 + 480, {0, 1, 144000, 0, 0}},
        {"first chunk 0.5 s late", {{10.5, 480}}, 24000 + 480, {24000, 0, 0, 0, 0}},
        {"first chunk 1.5 s late", {{11.5, 480}}, 72000 + 480, {72000, 0, 0, 0, 0}},
        {"empty chunk after aNext fills", {{10.0, 480}, {10.11, 0}}, 480 + 4800, {0, 1, 4800, 0, 0}},
        {"empty chunk at aNext trims nothing", {{10.0, 480}, {10.01, 0}}, 480, {0, 0, 0, 1, 0}},
        {"time out of range ignored", {{10.0, 480}, {1e300, 480}}, 480, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.timeline.begin(10.0);
        for (const auto& [at, frames] : c.chunks) r.timeline.feed(chunk(frames), at);
        EXPECT_EQ(r.placed(), c.placed);
        const Counters& got = r.timeline.counters();
        EXPECT_EQ(got.lead, c.want.lead);
        EXPECT_EQ(got.fills, c.want.fills);
        EXPECT_EQ(got.filled, c.want.filled);
        EXPECT_EQ(got.trims, c.want.trims);
        EXPECT_EQ(got.trimmed, c.want.trimmed);
    }
}

TEST(Timeline, overlapKeepsTheTailOfTheChunk) {
    Recorder r;
    r.timeline.begin(0);
    r.timeline.feed(chunk(1024, 1), 0);
    // next_ is 1024/48000 after the first chunk, so this stamp lies 480 frames earlier.
    const double second = 1024.0 / 48000 - 0.01;  // its first 480 frames lie on what is placed
    r.timeline.feed(chunk(1024, 1), second);
    // The third chunk completes the second block: 544 kept frames plus 1024.
    r.timeline.feed(chunk(1024, 1), second + 1024.0 / 48000);
    ASSERT_GE(r.out.size(), 2u * 2048);
    // The first block ends with the first chunk's frame 1023, value 1024; the second opens with
    // frame 480 of the second chunk, value 481.
    EXPECT_EQ(r.out[2 * 1023], 1024.0f);
    EXPECT_EQ(r.out[2 * 1024], 481.0f);
    EXPECT_EQ(r.out[2 * 1024 + 1], -481.0f);
}

TEST(Timeline, holdsBackTenSecondsThenReplaysFromThePicture) {
    Recorder r;
    // Chunk i starts at i seconds with values based at i x 100000; the limit is 480000 frames.
    for (int i = 0; i < 12; ++i) r.timeline.onAudio(chunk(48000, static_cast<float>(i * 100000)), i);
    EXPECT_EQ(r.timeline.heldFrames(), 480000);
    EXPECT_EQ(r.timeline.heldChunks(), 10u);
    // One more frame tips it over: the oldest chunk goes although the total is then well under.
    r.timeline.onAudio(chunk(1), 12);
    EXPECT_EQ(r.timeline.heldChunks(), 10u);
    // Chunks 3 to 11 and the single frame remain.
    EXPECT_EQ(r.timeline.heldFrames(), 9 * 48000 + 1);

    // The picture at 5.5 s: chunks ending before it go, the one spanning it is cut, none counted.
    r.timeline.begin(5.5);
    // Chunks 3 and 4 end before 5.5 and go; chunk 5 keeps its last 24000 frames, then chunks 6 to
    // 11 and the one frame follow, each stamped at next_.
    EXPECT_EQ(r.placed(), 24000 + 6 * 48000 + 1);
    // Frame 24000 of chunk 5, whose values are based at 500000.
    EXPECT_EQ(r.out[0], 524000.0f);
    const Counters& c = r.timeline.counters();
    EXPECT_EQ(c.trims + c.trimmed + c.fills + c.filled + c.lead, 0);
}

TEST(Timeline, lateFirstChunkSaysSoOnStandardError) {
    // The message goes out through diagnose; a death test captures standard error.
    EXPECT_EXIT(
        {
            Recorder r;
            r.timeline.begin(0);
            r.timeline.feed(chunk(10), 1.5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "THE SOUND'S CLOCK AND THE PICTURE'S DO NOT AGREE: the first sound is 1500 ms after the first picture \\(filled to "
        "2 s at most\\)");
    // With sayLate false nothing else reaches standard error, so the output is exactly end.
    EXPECT_EXIT(
        {
            Timeline quiet(48000, [](std::span<const float>) {}, false);
            quiet.begin(0);
            quiet.feed(chunk(10), 1.5);
            std::fprintf(stderr, "end");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^end$");
}

TEST(Timeline, nonFiniteSamplesBecomeSilence) {
    Recorder r;
    r.timeline.begin(0);
    auto c = chunk(1024);
    // Index 3 is the right sample of frame 1 and index 8 the left sample of frame 4; index 2 shows
    // that neighbouring samples are kept.
    c[3] = std::numeric_limits<float>::quiet_NaN();
    c[8] = -std::numeric_limits<float>::infinity();
    r.timeline.feed(c, 0);
    ASSERT_EQ(r.out.size(), 2048u);
    EXPECT_EQ(r.out[3], 0.0f);
    EXPECT_EQ(r.out[8], 0.0f);
    EXPECT_EQ(r.out[2], 2.0f);
}

TEST(Timeline, unevenChunksGiveTheSameBlocks) {
    Recorder whole, pieces;
    whole.timeline.begin(0);
    pieces.timeline.begin(0);
    whole.timeline.feed(chunk(5000), 0);
    const auto all = chunk(5000);
    std::int64_t at = 0;
    // The pieces add up to 5000 frames, each stamped where the one before ended, so every gap
    // rounds to zero.
    for (std::int64_t n : {1, 7, 64, 13, 1500, 3415}) {
        pieces.timeline.feed(std::span<const float>(all).subspan(static_cast<std::size_t>(2 * at), static_cast<std::size_t>(2 * n)),
                             static_cast<double>(at) / 48000);
        at += n;
    }
    EXPECT_EQ(whole.out, pieces.out);
    // 5000 frames make four full blocks; 904 frames still wait.
    EXPECT_EQ(whole.out.size(), 4u * 2048);
    EXPECT_EQ(pieces.timeline.counters().trims + pieces.timeline.counters().fills, 0);
}

TEST(Timeline, flushGivesTheWaitingTailAsOneShortBlock) {
    std::vector<std::size_t> sizes;
    std::vector<float> out;
    Timeline timeline{48000, [&](std::span<const float> b) {
                          sizes.push_back(b.size());
                          out.insert(out.end(), b.begin(), b.end());
                      }};
    timeline.onAudio(chunk(300), 0);
    timeline.flush();
    EXPECT_TRUE(sizes.empty()) << "chunks held back before the first picture stay held";
    timeline.begin(0);
    // The held 300 frames were placed at begin; 1200 more make 1500, which is one block and 476
    // frames waiting.
    timeline.feed(chunk(1200, 301), 300.0 / 48000);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2048}));
    timeline.flush();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2 * 476}));
    ASSERT_EQ(out.size(), 2u * 1500);
    // Frame 1499 is frame 1199 of the second chunk, whose values are based at 301.
    EXPECT_EQ(out[2 * 1499], 1500.0f) << "the last frame placed is the last flushed";
    EXPECT_EQ(timeline.waitingFrames(), 0u);
    timeline.flush();
    EXPECT_EQ(sizes.size(), 2u) << "nothing waits: no empty block";
    // flush keeps next_, so a chunk stamped at 1500/48000 follows with no gap.
    timeline.feed(chunk(1024, 1), 1500.0 / 48000);
    EXPECT_EQ(sizes.size(), 3u) << "the timeline goes on after a flush";
    EXPECT_EQ(timeline.counters().fills + timeline.counters().trims, 0);
}

}  // namespace
}  // namespace castwin::sound
