#include "voice/voices.h"

#include <gtest/gtest.h>

#include <vector>

using namespace auralith;
using voice::VoicesReader;

namespace {

struct VoicesFixture {
    rt::SampleEnds ends = rt::make_sample_ring(96000);
    VoicesReader reader;
    VoicesFixture(std::uint64_t threshold, double step) {
        reader.ring = std::move(ends.consumer);
        reader.threshold = threshold;
        reader.step = step;
    }
    void push_frames(std::size_t n, float start) {
        for (std::size_t i = 0; i < n; ++i) {
            const float f[2] = {start + static_cast<float>(i), -(start + static_cast<float>(i))};
            ends.producer.push(f, 2);
        }
    }
    std::vector<float> read_left(std::size_t n) {
        std::vector<float> l(n), r(n);
        reader.read(l, r);
        for (std::size_t i = 0; i < n; ++i) { EXPECT_EQ(r[i], -l[i]) << i; }
        return l;
    }
};

TEST(VoicesReader, waits_for_the_threshold_then_copies_frames_at_equal_rates) {
    VoicesFixture f(8, 1.0 + 5e-10);  // within 1e-9 of 1: the copy path
    f.push_frames(3, 1.0f);           // 6 samples: below the threshold
    EXPECT_EQ(f.read_left(2), (std::vector<float>{0, 0}));
    f.push_frames(1, 4.0f);           // 8 samples: plays
    EXPECT_EQ(f.read_left(6), (std::vector<float>{1, 2, 3, 4, 0, 0}));
    // It ran dry and primes again: 3 frames are not enough.
    f.push_frames(3, 10.0f);
    EXPECT_EQ(f.read_left(2), (std::vector<float>{0, 0}));
    EXPECT_EQ(f.reader.state, VoicesReader::State::priming);
}

TEST(VoicesReader, resamples_between_frames_and_reprimes_after_running_dry) {
    VoicesFixture f(2, 0.5);  // half speed: one ring frame every two outputs
    f.push_frames(4, 0.0f);   // frames 0, 1, 2, 3
    // Primed with frame 0 in prev and next; pos 0.5 -> prev 0 next 0; pos 1.0 -> next = 1 ...
    EXPECT_EQ(f.read_left(5), (std::vector<float>{0.0f, 0.0f, 0.5f, 1.0f, 1.5f}));
    EXPECT_TRUE(f.reader.primed);

    VoicesFixture g(2, 2.0);  // double speed: every other frame
    g.push_frames(8, 0.0f);
    EXPECT_EQ(g.read_left(3), (std::vector<float>{1.0f, 3.0f, 5.0f}));

    // Running dry unprimes the reader: silence, then it restarts from the next frame it finds.
    VoicesFixture h(2, 1.5);
    h.push_frames(1, 7.0f);
    const std::vector<float> first = h.read_left(3);
    EXPECT_EQ(first[1], 0.0f);
    EXPECT_EQ(first[2], 0.0f);
    EXPECT_FALSE(h.reader.primed);
    EXPECT_EQ(h.reader.state, VoicesReader::State::priming);
}

}  // namespace
