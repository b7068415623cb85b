/*
 * Tests both ring kinds through their ends: each holds exactly its capacity, a refused push leaves
 * the record with the caller, and records still queued are destroyed when the last end is dropped.
 * Two threaded tests check that one producer and one consumer see every item once and in order,
 * for single records and for bulk float slices.
 */
#include "rt/ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "testsupport/alloc_guard.h"

namespace auralith::rt {
namespace {

TEST(RecordRing, holds_exactly_its_capacity_and_keeps_refused_records_with_the_caller) {
    // Capacity 1 is the smallest ring, and 3 is not a power of two, so the slot index wraps by the
    // modulo in slot().
    for (std::size_t capacity : {1u, 3u, 1024u}) {
        SCOPED_TRACE(capacity);
        auto ends = make_record_ring<std::unique_ptr<int>>(capacity);
        EXPECT_EQ(ends.producer.free(), capacity);
        for (std::size_t i = 0; i < capacity; ++i) {
            auto item = std::make_unique<int>(static_cast<int>(i));
            ASSERT_TRUE(ends.producer.try_push(item));
            EXPECT_EQ(item, nullptr);  // moved in
        }
        EXPECT_EQ(ends.producer.free(), 0u);
        auto extra = std::make_unique<int>(-1);
        EXPECT_FALSE(ends.producer.try_push(extra));
        ASSERT_NE(extra, nullptr);  // still the caller's
        EXPECT_EQ(*extra, -1);

        std::unique_ptr<int> out;
        ASSERT_TRUE(ends.consumer.try_pop(out));
        EXPECT_EQ(*out, 0);
        EXPECT_EQ(ends.producer.free(), 1u);  // the freed slot is seen afresh
        EXPECT_TRUE(ends.producer.try_push(extra));
        for (std::size_t i = 1; i < capacity; ++i) {
            ASSERT_TRUE(ends.consumer.try_pop(out));
            EXPECT_EQ(*out, static_cast<int>(i));
        }
        ASSERT_TRUE(ends.consumer.try_pop(out));
        EXPECT_EQ(*out, -1);
        EXPECT_FALSE(ends.consumer.try_pop(out));
        EXPECT_EQ(ends.consumer.available(), 0u);
    }
}

// Counts live objects. The move constructor counts too, because the ring builds each record in its
// slot by moving it there; assignment only copies the value and leaves the count alone.
struct Counted {
    static inline int alive = 0;
    int value = 0;
    explicit Counted(int v = 0) : value(v) { ++alive; }
    Counted(Counted&& o) noexcept : value(o.value) { ++alive; }
    Counted& operator=(Counted&& o) noexcept {
        value = o.value;
        return *this;
    }
    ~Counted() { --alive; }
};

TEST(RecordRing, releases_what_is_still_queued_when_dropped) {
    Counted::alive = 0;
    {
        auto ends = make_record_ring<Counted>(4);
        for (int i = 0; i < 3; ++i) {
            Counted c(i);
            ASSERT_TRUE(ends.producer.try_push(c));
        }
        Counted out;
        // try_pop destroys the slot's moved-from record after moving it out, so the popped slot no
        // longer counts.
        ASSERT_TRUE(ends.consumer.try_pop(out));
        EXPECT_EQ(Counted::alive, 3);  // two queued and out
    }
    // Leaving the scope drops both ends, so the ring's destructor destroys the two records between
    // head and tail, and out is destroyed with them.
    EXPECT_EQ(Counted::alive, 0);
}

TEST(RecordRing, one_producer_one_consumer_keep_order) {
    constexpr std::uint64_t count = 200000;
    auto ends = make_record_ring<std::uint64_t>(7);  // small, so both sides meet full and empty often
    std::thread producer([&] {
        // i advances only on a successful push, so the loop spins while the ring is full.
        for (std::uint64_t i = 0; i < count;) {
            std::uint64_t v = i;
            if (ends.producer.try_push(v)) { ++i; }
        }
    });
    std::uint64_t expected = 0;
    std::uint64_t sum = 0;
    while (expected < count) {
        std::uint64_t v = 0;
        if (ends.consumer.try_pop(v)) {
            ASSERT_EQ(v, expected);
            sum += v;
            ++expected;
        }
    }
    producer.join();
    // The sum of 0 through 199999 is 200000 × 199999 / 2, which checks that no value is lost or
    // repeated.
    EXPECT_EQ(sum, count * (count - 1) / 2);
}

TEST(SampleRing, exact_capacity_bulk_slices_and_counts) {
    auto ends = make_sample_ring(5);
    EXPECT_EQ(ends.producer.capacity(), 5u);
    const float in[7] = {1, 2, 3, 4, 5, 6, 7};
    // Only 5 of the 7 samples fit; the push reports how many it took.
    EXPECT_EQ(ends.producer.push(in, 7), 5u);
    EXPECT_EQ(ends.producer.free(), 0u);
    EXPECT_FALSE(ends.producer.push(8.0f));
    float out[3] = {};
    EXPECT_EQ(ends.consumer.pop(out, 3), 3u);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[2], 3.0f);
    EXPECT_EQ(ends.producer.free(), 3u);
    EXPECT_EQ(ends.producer.push(in + 5, 2), 2u);  // wraps around
    // After popping 1, 2 and 3 and then pushing 6 and 7, the ring holds 4, 5, 6 and 7. The next
    // pop of 3 leaves 7, which discard then drops.
    EXPECT_EQ(ends.consumer.available(), 4u);
    EXPECT_EQ(ends.consumer.pop(out, 3), 3u);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[1], 5.0f);
    EXPECT_EQ(out[2], 6.0f);
    EXPECT_EQ(ends.consumer.discard(), 1u);
    EXPECT_EQ(ends.consumer.available(), 0u);
}

TEST(SampleRing, concurrent_bulk_transfer_keeps_every_sample_in_order) {
    constexpr std::size_t total = 500000;
    auto ends = make_sample_ring(1000);
    std::thread producer([&] {
        std::vector<float> block(97);
        std::size_t next = 0;
        while (next < total) {
            // The block of 97 and the read size of 53 don't divide the capacity of 1000, so
            // partial pushes and pops fall at shifting offsets across the wrap.
            const std::size_t n = std::min(block.size(), total - next);
            for (std::size_t i = 0; i < n; ++i) { block[i] = static_cast<float>(next + i); }
            next += ends.producer.push(block.data(), n);
        }
    });
    std::vector<float> got(53);
    std::size_t seen = 0;
    while (seen < total) {
        const std::size_t n = ends.consumer.pop(got.data(), got.size());
        // Every index below 500000 is exact as a float, so equality holds.
        for (std::size_t i = 0; i < n; ++i) { ASSERT_EQ(got[i], static_cast<float>(seen + i)); }
        seen += n;
    }
    producer.join();
}

}  // namespace
}  // namespace auralith::rt
