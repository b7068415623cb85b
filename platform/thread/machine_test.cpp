/*
 * Checks the machine probes on a live Linux system: a helper thread pins itself to the processor
 * the test is running on, sleeps five times and expects that processor's interrupt count to grow
 * by at least five while it stays there. It then checks the edge answers: an unreachable processor
 * index, an impossible pin, and steal time. It skips where interrupts per processor cannot be
 * read.
 */
#include "platform/thread/machine.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>

namespace {

TEST(Machine, a_pinned_thread_sees_its_processors_interrupts_and_switches) {
    if (platform::thread::interrupts_on(0) < 0) { GTEST_SKIP() << "the system lists no interrupts per processor"; }
    const int here = ::sched_getcpu();
    ASSERT_GE(here, 0);
    const auto cpu = static_cast<unsigned>(here);
    std::thread probe([cpu] {
        ASSERT_EQ(platform::thread::pin_current(cpu), 0);
        EXPECT_EQ(::sched_getcpu(), static_cast<int>(cpu));
        const long long before = platform::thread::interrupts_on(cpu);
        ASSERT_GE(before, 0);
        // Each wake-up from a timed sleep is an interrupt on the sleeper's processor.
        for (int i = 0; i < 5; ++i) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
        EXPECT_GE(platform::thread::interrupts_on(cpu) - before, 5);
        EXPECT_EQ(::sched_getcpu(), static_cast<int>(cpu)) << "pinned threads stay";
        EXPECT_GE(platform::thread::involuntary_switches(), 0);
    });
    probe.join();
    // No line in /proc/interrupts has 100000 counts, so the column loop never reaches that index
    // and the total stays at its starting 0.
    EXPECT_EQ(platform::thread::interrupts_on(100000), 0) << "a processor that does not exist took none";
    EXPECT_NE(platform::thread::pin_current(1u << 20), 0);
    EXPECT_GE(platform::thread::steal_ns(), 0);
}

}  // namespace
