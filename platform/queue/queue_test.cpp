/*
 * Tests the serial queue from other threads and from its own work. The cases cover order and
 * exclusion under several posters, self-posting, timers ticking under constant posts,
 * cancellation, first delays, signals and destruction. Results are atomics or touched only on the
 * queue, with drain as the barrier before reading them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/queue/queue.h"

using namespace platform::queue;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<Queue> started() {
    std::string why;
    auto q = Queue::start("test-queue", why);
    EXPECT_TRUE(q) << why;
    return q;
}

// Waits on the queue for everything posted before it.
void drain(Queue& q) {
    // Posted work runs in order, so the promise is set only after everything posted earlier; work
    // those items post later lands behind it.
    std::promise<void> done;
    q.post([&] { done.set_value(); });
    done.get_future().wait();
}

}  // namespace

TEST(Queue, runs_posted_work_in_order_one_at_a_time_on_its_thread) {
    auto q = started();
    std::vector<int> order;  // touched only on the queue: no lock needed, as in the programs
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                q->post([&, t, i] {
                    if (running.fetch_add(1) != 0) { overlapped = true; }
                    if (!q->on_queue()) { overlapped = true; }
                    order.push_back(t * 1000 + i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : posters) { p.join(); }
    drain(*q);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 1000u);
    // Each poster's work runs in the order it was posted.
    std::vector<int> last(4, -1);
    // v / 1000 recovers the poster and v % 1000 its index, which stays below 250: poster 2's item
    // 17 is 2017.
    for (int v : order) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    EXPECT_FALSE(q->on_queue());
}

TEST(Queue, work_may_post_to_its_own_queue_and_it_runs_after) {
    auto q = started();
    std::vector<int> order;
    q->post([&] {
        q->post([&] { order.push_back(2); });
        order.push_back(1);
    });
    // The inner post lands behind the first drain, so only the second drain, posted after it,
    // waits for the 2.
    drain(*q);
    drain(*q);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Queue, timers_tick_while_posted_work_keeps_coming) {
    auto q = started();
    std::atomic<int> ticks{0};
    std::atomic<bool> feeding{true};
    // Each item posts the next before it ends: the queue is never empty.
    std::function<void()> feed = [&] {
        // The chain of self-posting items never empties the queue; the 5 ms timer still ticks
        // because each round runs only the items waiting when it began.
        std::this_thread::sleep_for(200us);
        if (feeding) q->post(feed);
    };
    q->post(feed);
    ASSERT_NE(q->add_timer(5'000'000, [&] { ++ticks; }), 0u);
    const auto start = std::chrono::steady_clock::now();
    while (ticks < 5 && std::chrono::steady_clock::now() - start < 5s) { std::this_thread::sleep_for(1ms); }
    // Ends the chain; drain waits for the last item, which still uses these locals.
    feeding = false;
    EXPECT_GE(ticks.load(), 5);
    drain(*q);
}

TEST(Queue, repeating_timer_ticks_until_cancelled) {
    auto q = started();
    std::atomic<int> ticks{0};
    const auto id = q->add_timer(5'000'000, [&] { ++ticks; });
    ASSERT_NE(id, 0u);
    const auto start = std::chrono::steady_clock::now();
    while (ticks < 5 && std::chrono::steady_clock::now() - start < 5s) { std::this_thread::sleep_for(1ms); }
    EXPECT_GE(ticks.load(), 5);
    std::promise<void> cancelled;
    // Cancelled on the queue's thread, so no tick follows once the promise is set; a live 5 ms
    // timer would add about 6 ticks in 30 ms.
    q->post([&] {
        q->cancel_timer(id);
        cancelled.set_value();
    });
    cancelled.get_future().wait();
    const int seen = ticks;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), seen);
    q->cancel_timer(id);      // twice: ignored
    q->cancel_timer(987654);  // unknown: ignored
}

TEST(Queue, one_shot_runs_once_and_first_delay_is_kept) {
    auto q = started();
    std::atomic<int> shots{0};
    std::atomic<int> ticks{0};
    const auto begin = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::duration> first_tick;
    // The 10 ms one-shot is due before the 40 ms first tick, so it has run once when the tick sets
    // the promise.
    ASSERT_NE(q->after(10'000'000, [&] { ++shots; }), 0u);
    // First tick after 40 ms, then every 1 s: only the first comes within the test.
    ASSERT_NE(q->add_timer(1'000'000'000, [&] {
                  if (ticks++ == 0) { first_tick.set_value(std::chrono::steady_clock::now() - begin); }
              }, 40'000'000),
              0u);
    const auto waited = first_tick.get_future().get();
    EXPECT_GE(waited, 40ms);
    // Far below the 1 s interval, so a first delay replaced by the interval would fail here.
    EXPECT_LT(waited, 900ms);
    EXPECT_EQ(shots.load(), 1);
    EXPECT_EQ(ticks.load(), 1);
}

TEST(Queue, a_blocked_signal_arrives_on_the_queue) {
    // Blocked in this thread before the queue's thread starts, as a program's main does.
    ASSERT_EQ(block_signal(SIGUSR1), 0);
    auto q = started();
    std::promise<bool> seen;
    ASSERT_TRUE(q->watch_signal(SIGUSR1, [&] { seen.set_value(q->on_queue()); }));
    EXPECT_FALSE(q->watch_signal(SIGUSR1, [] {}));  // one handler per signal
    // The queue's thread inherited the block, so the signal is taken through its signalfd.
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(Queue, destroyed_from_its_own_work_or_from_outside_while_busy) {
    {
        auto q = started();
        std::atomic<int> ran{0};
        for (int i = 0; i < 100; ++i) {
            q->post([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
        q->add_timer(1'000'000, [] {});
        // Items of 1 ms each cannot all finish before reset stops the thread after the running
        // one.
        q.reset();  // stops after the running item; the rest is dropped
        EXPECT_LT(ran.load(), 100);
    }
    {
        auto q = started();
        // Only the posted work owns the queue now; deleting on its own thread detaches, and the
        // thread's reference keeps the state until run returns.
        Queue* raw = q.release();
        std::promise<void> gone;
        raw->post([&] {
            delete raw;
            gone.set_value();
        });
        gone.get_future().wait();
    }
}
