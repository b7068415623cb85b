#include "platform/thread/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

namespace pt = platform::thread;

// What a started thread sees of itself before its body's first step.
struct Seen {
    std::string name;
    int nice = 0;
};

Seen run_started(std::string name, pt::StartClass cls) {
    Seen seen;
    pt::Started started = pt::start(std::move(name), cls, [&seen] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.name = name;
        errno = 0;
        seen.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    });
    EXPECT_FALSE(started.failure) << started.failure.message();
    if (started.thread.joinable()) { started.thread.join(); }
    return seen;
}

// The started thread carries its name and its class by the time its body runs; a refused class
// still runs the body, at its starter's level; a long name is cut to what the system keeps.
TEST(Start, names_and_classes_the_thread_before_its_body) {
    const int starter = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    struct Case { const char* what; const char* name; pt::StartClass cls; int refusal; const char* seen_name; int nice; };
    const bool privileged = ::geteuid() == 0;
    const Case cases[] = {
        {"as its starter", "stdin reader", pt::StartClass::as_starter, 0, "stdin reader", starter},
        {"interactive", "picture opener", pt::StartClass::user_interactive, 0, "picture opener",
         privileged ? pt::nice_of(pt::QosClass::user_interactive) : starter},
        {"initiated", "stream-abc", pt::StartClass::user_initiated, 0, "stream-abc",
         privileged ? pt::nice_of(pt::QosClass::user_initiated) : starter},
        {"refused", "stdin reader", pt::StartClass::user_interactive, 13, "stdin reader", starter},
        {"long name", "stream-a-very-long-destination", pt::StartClass::as_starter, 0, "stream-a-very-l", starter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pt::force_refusal(c.refusal);
        const Seen seen = run_started(c.name, c.cls);
        EXPECT_EQ(seen.name, c.seen_name);
        if (c.cls == pt::StartClass::as_starter || c.refusal != 0 || privileged) { EXPECT_EQ(seen.nice, c.nice); }
    }
    pt::force_refusal(0);
}

}  // namespace
