/*
 * Forces the platform to refuse every class with code 13, then checks raise_thread's note under
 * several AURALITH_PRIO values. Only exactly "off" silences the note; case and a trailing space
 * both count.
 */
#include "control/threads.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/capture.h"
#include "platform/thread/thread.h"

namespace auralith::control {
namespace {

TEST(Threads, raise_thread_notes_a_refusal_unless_turned_off) {
    struct Case { const char* prio; bool commands; const char* line; };
    const Case cases[] = {
        {nullptr, true, "{\"t\":\"note\",\"what\":\"threads: commands thread: QoS refused (13)\"}\n"},
        {"", false, "{\"t\":\"note\",\"what\":\"threads: reports thread: QoS refused (13)\"}\n"},
        {"OFF", true, "{\"t\":\"note\",\"what\":\"threads: commands thread: QoS refused (13)\"}\n"},
        {"off ", true, "{\"t\":\"note\",\"what\":\"threads: commands thread: QoS refused (13)\"}\n"},
        {"off", true, ""},
    };
    platform::thread::force_refusal(13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prio == nullptr ? "(unset)" : c.prio);
        if (c.prio == nullptr) { ::unsetenv("AURALITH_PRIO"); } else { ::setenv("AURALITH_PRIO", c.prio, 1); }
        testsupport::Capture<pipe::LineSink> cap;
        raise_thread(c.commands, cap.sink());
        EXPECT_EQ(cap.text(), c.line);
    }
    // Clears the forced refusal and the variable so later tests see the real platform.
    platform::thread::force_refusal(0);
    ::unsetenv("AURALITH_PRIO");
}

}  // namespace
}  // namespace auralith::control
