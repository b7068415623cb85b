/*
 * Tests the record helpers and the load queues. Record::empty must give two zeroed planes with no
 * filled ranges. merged_filled and merge_filled must fold a half-open frame range into a sorted,
 * joined list, and merge_filled must do it in caller-given room without allocating, answering 0
 * when the room is too small. filled_covers must accept a span only when it lies inside one filled
 * range. The queue tests check first-in first-out order, and that try_pop answers busy instead of
 * waiting while a push holds the lock.
 */
#include "deck/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/alloc_guard.h"

namespace auralith::deck {
namespace {

// Frames 0 checks that a record with no frames still gets two planes, each of length zero, and
// that every sample of a longer one is zero.
TEST(Record, empty_record_has_two_zeroed_planes_and_nothing_filled) {
    struct Case { std::uint64_t id, frames; double rate; };
    const Case cases[] = {{7, 0, 48000.0}, {1, 1, 44100.0}, {99, 4800, 22050.5}};
    for (const Case& c : cases) {
        // The frame counts differ between cases, so they are enough to name a failing case.
        SCOPED_TRACE(c.frames);
        const Record r = Record::empty(c.id, c.frames, c.rate);
        ASSERT_EQ(r.planes.size(), 2u);
        for (const auto& plane : r.planes) {
            ASSERT_EQ(plane.size(), c.frames);
            for (float s : plane) { ASSERT_EQ(s, 0.0f); }
        }
        EXPECT_TRUE(r.filled.empty());
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.rate, c.rate);
    }
}

TEST(Record, merging_filled_ranges_keeps_them_sorted_and_joined) {
    using V = std::vector<FrameRange>;
    struct Case { const char* name; V old; FrameRange add; V want; };
    // Ranges are half-open, so ranges that only touch, such as [0,10) and [10,20), join into one.
    // An empty range such as [7,7) adds nothing.
    const Case cases[] = {
        {"into nothing", {}, {10, 20}, {{10, 20}}},
        {"empty range changes nothing", {{0, 5}}, {7, 7}, {{0, 5}}},
        {"inside an existing range", {{0, 100}}, {50, 60}, {{0, 100}}},
        {"before every range", {{50, 60}}, {0, 10}, {{0, 10}, {50, 60}}},
        {"after every range", {{0, 10}}, {50, 60}, {{0, 10}, {50, 60}}},
        {"between two ranges", {{0, 10}, {50, 60}}, {20, 30}, {{0, 10}, {20, 30}, {50, 60}}},
        {"touching end to end joins", {{0, 10}}, {10, 20}, {{0, 20}}},
        {"touching start joins", {{10, 20}}, {0, 10}, {{0, 20}}},
        {"bridging a gap joins three", {{0, 100}, {200, 300}}, {100, 200}, {{0, 300}}},
        {"covering several", {{5, 6}, {8, 9}, {12, 13}, {40, 50}}, {0, 20}, {{0, 20}, {40, 50}}},
        {"overlapping two ends", {{0, 10}, {20, 30}}, {5, 25}, {{0, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged_filled(c.old, c.add), c.want);
    }
}

TEST(Record, patches_in_any_order_fill_the_whole_record) {
    // [0,100) then [200,300) then [100,200) leave one range.
    std::vector<FrameRange> filled;
    // The gap is filled last, so the final merge must bridge two ranges into one.
    for (FrameRange add : {FrameRange{0, 100}, FrameRange{200, 300}, FrameRange{100, 200}}) {
        filled = merged_filled(filled, add);
    }
    EXPECT_EQ(filled, (std::vector<FrameRange>{{0, 300}}));
}

TEST(Record, merge_into_prepared_room_never_allocates_and_refuses_too_little_room) {
    const FrameRange old[] = {{0, 10}, {20, 30}};
    FrameRange out[3];
    std::size_t n = 0;
    {
        testsupport::AllocGuard guard;
        n = merge_filled(old, {40, 50}, out);
        // The result needs three ranges, so two slots are too little and the answer is 0.
        EXPECT_EQ(merge_filled(old, {40, 50}, std::span<FrameRange>(out, 2)), 0u);
    }
    // [40,50) lies after both old ranges and touches neither, so it is appended as the third
    // range.
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[2], (FrameRange{40, 50}));
}

TEST(Record, covered_spans_lie_inside_one_filled_range) {
    const std::vector<FrameRange> filled = {{0, 100}, {200, 300}};
    struct Case { std::uint64_t start, end; bool want; };
    // An empty span counts only where its point is inside or at the end of a filled range:
    // 300..300 passes, but 150..150 and 301..301 do not. Spans whose ends touch two ranges across
    // a gap, such as 100..200 and 0..300, fail.
    const Case cases[] = {
        {0, 100, true},   {10, 20, true},   {99, 100, true},  {99, 101, false},
        {150, 160, false}, {100, 200, false}, {200, 300, true}, {250, 301, false},
        {0, 300, false},  {300, 300, true},  {301, 301, false}, {150, 150, false},
    };
    testsupport::AllocGuard guard;
    for (const Case& c : cases) {
        EXPECT_EQ(filled_covers(filled, c.start, c.end), c.want) << c.start << ".." << c.end;
    }
    // An empty list covers nothing, not even one frame.
    EXPECT_FALSE(filled_covers({}, 0, 1));
}

TEST(LoadQueues, jobs_and_results_come_out_in_the_order_they_went_in) {
    LoadQueues q;
    // Ids 100..104 and paths f0..f4 must come back in push order, after which pop yields nothing.
    for (std::uint64_t i = 0; i < 5; ++i) { q.jobs->push({i % 4, 100 + i, "f" + std::to_string(i)}); }
    for (std::uint64_t i = 0; i < 5; ++i) {
        auto job = q.jobs->pop();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->id, 100 + i);
        EXPECT_EQ(job->path, "f" + std::to_string(i));
    }
    EXPECT_FALSE(q.jobs->pop());

    for (std::uint64_t i = 0; i < 3; ++i) {
        q.done->push({std::make_unique<Record>(Record::empty(i, 1, 8000.0)), i, i * 10});
    }
    LoadResult r;
    for (std::uint64_t i = 0; i < 3; ++i) {
        // try_pop moves the item into r and answers taken, or answers empty once the queue is
        // drained.
        ASSERT_EQ(q.done->try_pop(r), rt::Poll::taken);
        EXPECT_EQ(r.record->id, i);
        EXPECT_EQ(r.decode_ms, i * 10);
    }
    EXPECT_EQ(q.done->try_pop(r), rt::Poll::empty);
}

TEST(LoadQueues, polling_never_waits_for_a_lock_that_another_thread_holds) {
    // A pusher stuck inside the lock (its item's move blocks) must not hold up the poller:
    // the poll says busy and returns.
    struct Slow {
        // A default Slow holds null pointers, so moving it never blocks. Only an item built with
        // both flags spins in its move.
        std::atomic<bool>* inside = nullptr;
        std::atomic<bool>* release = nullptr;
        Slow() = default;
        Slow(std::atomic<bool>* i, std::atomic<bool>* r) : inside(i), release(r) {}
        // The move raises `inside`, then spins until `release` is set, which holds the pusher for
        // as long as the move runs.
        Slow(Slow&& o) noexcept : inside(o.inside), release(o.release) {
            if (inside != nullptr) {
                inside->store(true);
                while (!release->load()) { std::this_thread::yield(); }
            }
        }
        Slow& operator=(Slow&& o) noexcept { inside = o.inside; release = o.release; return *this; }
    };
    rt::LockedQueue<Slow> queue;
    std::atomic<bool> inside{false}, release{false};
    std::thread pusher([&] { queue.push(Slow(&inside, &release)); });
    // This waits until the pusher is actually stuck inside its move before polling.
    while (!inside.load()) { std::this_thread::yield(); }
    Slow out;
    // The lock is held by the blocked push, so the poll must come back busy at once, not wait.
    EXPECT_EQ(queue.try_pop(out), rt::Poll::busy);
    release.store(true);
    pusher.join();
    Slow got;
    // `release` is already set, so any further move of the stored Slow passes straight through.
    EXPECT_EQ(queue.try_pop(got), rt::Poll::taken);
}

}  // namespace
}  // namespace auralith::deck
