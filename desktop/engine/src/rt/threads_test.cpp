#include "rt/threads.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/thread/thread.h"
#include "testsupport/process.h"

namespace auralith::rt {
namespace {

// The class each start asks for reaches the body as the system's answer: a refusal is handed on,
// normal never asks, AURALITH_PRIO=off silences the commands and reports classes only.
TEST(Spawn, hands_the_body_the_answer_to_its_class) {
    struct Case { const char* name; ThreadClass cls; const char* prio; int refused; };
    const Case cases[] = {
        {"normal asks for nothing", ThreadClass::normal, nullptr, 0},
        {"commands", ThreadClass::commands, nullptr, 13},
        {"reports", ThreadClass::reports, "", 13},
        {"commands with prio off", ThreadClass::commands, "off", 0},
        {"reports with prio off", ThreadClass::reports, "off", 0},
        {"realtime whatever prio says", ThreadClass::realtime, "off", 13},
    };
    platform::thread::force_refusal(13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prio == nullptr) { ::unsetenv("AURALITH_PRIO"); } else { ::setenv("AURALITH_PRIO", c.prio, 1); }
        int seen = -1;
        Thread t = spawn(thread_name::key_prep, c.cls, [&seen](const ThreadStart& s) { seen = s.class_refused; });
        ASSERT_TRUE(t.joinable()) << t.failure().message();
        t.join();
        EXPECT_EQ(seen, c.refused);
    }
    platform::thread::force_refusal(0);
    ::unsetenv("AURALITH_PRIO");
}

// The new thread carries its name in the process's task list by the time its body runs.
TEST(Spawn, names_the_thread_before_the_body_runs) {
    bool named = false;
    Thread t = spawn(thread_name::cue_road, ThreadClass::normal,
                     [&named] { named = testsupport::thread_cpu_by_name(::getpid()).contains("skiv-cue"); });
    ASSERT_TRUE(t.joinable());
    t.join();
    EXPECT_TRUE(named);
}

TEST(Spawn, every_name_fits_the_system_and_none_is_used_twice) {
    for (std::size_t i = 0; i < thread_name::every.size(); ++i) {
        SCOPED_TRACE(thread_name::every[i]);
        EXPECT_LE(std::strlen(thread_name::every[i]), 15u);
        for (std::size_t j = i + 1; j < thread_name::every.size(); ++j) {
            EXPECT_STRNE(thread_name::every[i], thread_name::every[j]);
        }
    }
}

}  // namespace
}  // namespace auralith::rt
