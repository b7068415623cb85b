#include "platform/thread/machine.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>

namespace {

TEST(Machine, a_pinned_thread_sees_its_processors_interrupts_and_switches) {
    const unsigned last = platform::thread::processor_count() - 1;
    std::thread probe([last] {
        ASSERT_EQ(platform::thread::pin_current(last), 0);
        EXPECT_EQ(static_cast<unsigned>(::sched_getcpu()), last);
        const long long before = platform::thread::interrupts_on(last);
        ASSERT_GE(before, 0);
        // Each wake-up from a timed sleep is an interrupt on the sleeper's processor.
        for (int i = 0; i < 5; ++i) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
        EXPECT_GE(platform::thread::interrupts_on(last) - before, 5);
        EXPECT_EQ(static_cast<unsigned>(::sched_getcpu()), last) << "pinned threads stay";
        EXPECT_GE(platform::thread::involuntary_switches(), 0);
    });
    probe.join();
    EXPECT_EQ(platform::thread::interrupts_on(100000), 0) << "a processor that does not exist took none";
    EXPECT_NE(platform::thread::pin_current(1u << 20), 0);
    EXPECT_GE(platform::thread::steal_ns(), 0);
}

}  // namespace
