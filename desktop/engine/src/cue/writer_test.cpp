/*
 * Tests the cue timing link and the writer that feeds it. A publisher thread checks that a
 * snapshot never mixes two publications, and a sequence word left odd makes snapshot give up.
 * take_stats empties the period maxima. A Rig drives a Writer through a small sample ring to check
 * the main-gap figure, dropped-block counting and the clock restart, with each push made inside an
 * rtguard::Scope.
 */
#include "cue/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "common/rtguard/rtguard.h"

using namespace auralith;
using cue::Link;
using cue::Writer;

namespace {

constexpr double rate = 48000.0;
constexpr std::uint64_t block = 256;
constexpr std::uint64_t period_ns = 5'333'333;  // 256 frames at 48 kHz, truncated

struct Rig {
    explicit Rig(std::size_t ring_samples = cue::cue_ring_samples) {
        auto ends = rt::make_sample_ring(ring_samples);
        consumer = std::move(ends.consumer);
        // 500 ns of main extra latency; the stalled-road test's expected heard time adds it to the
        // 1 ms delay that every push passes.
        writer = std::make_unique<Writer>(rate, 500, std::move(ends.producer), link);
    }
    void push(std::uint64_t at_ns) {
        rtguard::Scope realtime;
        // One 256-frame block of constant 0.25 samples per push; stereo holds the 2n interleaved
        // samples push reads.
        writer->push(stereo.data(), block, at_ns, 1e6);
    }
    std::shared_ptr<Link> link = std::make_shared<Link>();
    rt::SampleConsumer consumer;
    std::unique_ptr<Writer> writer;
    std::vector<float> stereo = std::vector<float>(2 * block, 0.25f);
};

}  // namespace

// The writer publishes until the reader has seen fifty thousand different publications (a busy
// machine may run either side alone for a while; the reader waits for the writer's progress, not
// for a count of tries).
TEST(CueLink, readers_see_one_publication_whole) {
    Link link;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // All four fields get the same i, so a whole publication has four equal fields, and a torn
        // read shows up as a mismatch.
        for (std::uint64_t i = 1; !stop.load(); ++i) { link.publish(i, i, i, i); }
    });
    std::uint64_t distinct = 0;
    std::uint64_t last = 0;
    // The 20 s cap ends the loop if one side stalls; the final count check then fails instead of
    // the test hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (distinct < 50000 && std::chrono::steady_clock::now() < give_up) {
        if (const auto v = link.snapshot()) {
            const bool whole = v->frames_written == v->block && v->block == v->heard_ns && v->heard_ns == v->callback_ns;
            EXPECT_TRUE(whole);
            // Stops at the first torn view so one fault is reported once, not on every later read.
            if (!whole) { break; }
            // Counts changes of frames_written, so repeated reads of one publication count once.
            if (v->frames_written != last) {
                ++distinct;
                last = v->frames_written;
            }
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(distinct, 50000u);
}

TEST(CueLink, a_snapshot_held_odd_is_given_up_without_waiting) {
    Link link;
    link.publish(10, 5, 7, 9);
    // The sequence is now odd, so every look of snapshot sees a write in progress and returns
    // none.
    link.sequence.fetch_add(1);  // a writer stopped half-way
    EXPECT_FALSE(link.snapshot().has_value());
    // The sequence is even again, and the earlier publication reads back unchanged.
    link.sequence.fetch_add(1);
    ASSERT_TRUE(link.snapshot().has_value());
    EXPECT_EQ(link.snapshot()->frames_written, 10u);
}

TEST(CueLink, report_figures_empty_the_period_maxima) {
    Link link;
    link.ratio_ppb = -150'000;
    link.drift_ppb = -199'500;
    link.late_us = 12'345;
    link.holes = 2;
    link.jumps = 3;
    link.dropped = 256;
    cue::raise_to(link.outage_us, 4000);
    // raise_to keeps the maximum: 4000 then 1000 leaves 4000, read back as 4.0 ms.
    cue::raise_to(link.outage_us, 1000);
    cue::raise_to(link.main_gap_us, 3000);
    const cue::CueStats s = link.take_stats();
    // -199500 ppb / 1000 = -199.5 ppm.
    EXPECT_DOUBLE_EQ(s.ppm, -199.5) << "ppm is the drift measured, not the correction now applied";
    EXPECT_DOUBLE_EQ(s.late_ms, 12.345);
    EXPECT_EQ(s.underruns, 2u);
    EXPECT_EQ(s.jumps, 3u);
    EXPECT_DOUBLE_EQ(s.margin_ms, 1.0) << "the margin starts at 1 ms";
    EXPECT_EQ(s.dropped, 256u);
    EXPECT_DOUBLE_EQ(s.outage_ms, 4.0);
    EXPECT_DOUBLE_EQ(s.main_gap_ms, 3.0);
    const cue::CueStats next = link.take_stats();
    EXPECT_EQ(next.outage_ms, 0.0) << "outage and main gap cover one report period";
    EXPECT_EQ(next.main_gap_ms, 0.0);
}

TEST(CueWriter, a_late_main_callback_raises_the_main_gap) {
    Rig r;
    r.push(10'000'000);
    r.push(10'000'000 + period_ns);
    EXPECT_EQ(r.link->main_gap_us.load(), 0u) << "on time";
    // Arrives 3 ms after one period past the previous push, so the gap reads about 3000 µs.
    r.push(10'000'000 + 2 * period_ns + 3'000'000);
    EXPECT_GE(r.link->main_gap_us.load(), 3000u);
    EXPECT_LT(r.link->main_gap_us.load(), 3010u);
}

TEST(CueWriter, a_stalled_road_counts_dropped_frames_and_the_next_fitting_push_restarts_the_clock) {
    testsupport::reset_rt_violations();
    // 3 x 512 = 1536 samples: exactly three 256-frame stereo blocks.
    Rig r(2 * block * 3);  // room for three blocks
    std::uint64_t t = 1'000'000'000;
    for (int i = 0; i < 3; ++i, t += period_ns) { r.push(t); }
    EXPECT_EQ(r.link->dropped.load(), 0u);
    const Link::View before = r.link->snapshot().value();
    EXPECT_EQ(before.frames_written, 3 * block);

    // With the ring full, this push and the next each drop 256 frames, giving 512 dropped, and the
    // clock stops.
    r.push(t);
    t += period_ns;
    r.push(t);
    t += period_ns;
    EXPECT_EQ(r.link->dropped.load(), 2 * block);
    EXPECT_FALSE(r.writer->clock.started);
    EXPECT_EQ(r.link->snapshot()->frames_written, before.frames_written) << "the snapshot keeps its old value";

    // The road drains one block: the next push fits and the clock starts afresh on it.
    std::vector<float> sink(2 * block);
    // Pops 512 samples, one block, leaving room for exactly the next push.
    r.consumer.pop(sink.data(), sink.size());
    r.push(t);
    EXPECT_TRUE(r.writer->clock.started);
    EXPECT_EQ(r.writer->clock.age_s(), 0.0);
    const Link::View after = r.link->snapshot().value();
    // Dropped blocks never reach frames_written: three earlier blocks plus this one make 1024.
    EXPECT_EQ(after.frames_written, 4 * block);
    EXPECT_EQ(after.heard_ns, t + 1'000'000 + 500) << "a fresh clock returns the measured time";
    EXPECT_EQ(testsupport::rt_violations(), 0u);
}
