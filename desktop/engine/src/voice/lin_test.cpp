/*
 * Checks that Lin's output does not depend on how a stream is cut into blocks. Runs in blocks are
 * compared with a reference that reads the whole signal at once. The step-1 copy path is checked
 * as well.
 */
#include "voice/lin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testsupport/signals.h"

using auralith::voice::Lin;

namespace {

// Reads the whole signal at positions k·step that have a right neighbour: what a stream cut
// into any blocks must give.
std::vector<float> slow_reference(const std::vector<float>& in, double step) {
    std::vector<float> out;
    for (std::size_t k = 0;; ++k) {
        const double pos = static_cast<double>(k) * step;
        // Stops where the right neighbour would fall past the end: with 4 samples and step 0.5,
        // the last position read is 2.5.
        if (pos >= static_cast<double>(in.size() - 1)) { break; }
        const auto i = static_cast<std::size_t>(std::floor(pos));
        const auto frac = static_cast<float>(pos - std::floor(pos));
        out.push_back((in[i + 1] - in[i]) * frac + in[i]);
    }
    return out;
}

std::vector<float> run_in_blocks(double step, const std::vector<float>& in, const std::vector<std::size_t>& blocks) {
    Lin lin(step);
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t k = 0; at < in.size(); ++k) {
        // Block sizes repeat cyclically, and the last block is cut short to the samples left.
        const std::size_t n = std::min(blocks[k % blocks.size()], in.size() - at);
        lin.run(in.data() + at, n, out);
        at += n;
    }
    return out;
}

}  // namespace

TEST(Lin, a_split_block_gives_what_the_whole_gives) {
    Lin whole(0.5);
    std::vector<float> once;
    const std::vector<float> all{0, 1, 2, 3};
    // Positions 0, 0.5, ... 2.5 all lie before the last index 3, giving six outputs; position 3
    // itself has no right neighbour.
    whole.run(all.data(), all.size(), once);
    EXPECT_EQ(once, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));

    Lin split(0.5);
    std::vector<float> twice;
    const std::vector<float> first{0, 1}, second{2, 3};
    split.run(first.data(), first.size(), twice);
    EXPECT_EQ(twice, (std::vector<float>{0, 0.5f})) << "the last sample waits for its right neighbour";
    EXPECT_DOUBLE_EQ(split.pos(), -1.0) << "the next block starts from the carried sample";
    // The first output here reads position -1, between the carried 1 and the new 2. Then come
    // -0.5, 0 and 0.5, matching the tail of the whole run.
    split.run(second.data(), second.size(), twice);
    EXPECT_EQ(twice, once);
}

TEST(Lin, uneven_blocks_match_the_whole_signal_at_every_rate) {
    const auto in = testsupport::ramp(997, 0.25, 0.5);
    const std::vector<std::vector<std::size_t>> splits{{1}, {7}, {64}, {13}, {1, 7, 64, 13}, {997}};
    for (const double rate : {44100.0, 32000.0, 8000.0, 96000.0, 50000.0}) {
        // Steps fall below and above 1: 8000 Hz gives about 0.167 and 96000 Hz gives 2, where 997
        // samples yield 498 outputs (positions 0 to 994).
        const double step = rate / 48000.0;
        SCOPED_TRACE(rate);
        const auto want = slow_reference(in, step);
        for (const auto& blocks : splits) {
            // Names the block size for a uniform split, and 0 for the mixed one.
            SCOPED_TRACE(blocks.size() == 1 ? blocks[0] : 0);
            const auto got = run_in_blocks(step, in, blocks);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) { ASSERT_FLOAT_EQ(got[i], want[i]) << i; }
        }
    }
}

TEST(Lin, step_one_copies_every_block_at_once) {
    Lin lin(48000.0 / 48000.0);
    std::vector<float> out;
    const auto a = testsupport::ramp(5), b = testsupport::ramp(3, 5);
    lin.run(a.data(), a.size(), out);
    lin.run(b.data(), b.size(), out);
    EXPECT_EQ(out, testsupport::ramp(8));
    // The copy path advances neither counter, so pos stays 0 rather than the -1 the interpolating
    // path leaves.
    EXPECT_DOUBLE_EQ(lin.pos(), 0.0);
}
