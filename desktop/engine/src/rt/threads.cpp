#include "rt/threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace auralith::rt {

int apply_class(ThreadClass cls) noexcept {
    using platform::thread::QosClass;
    if (cls == ThreadClass::normal) { return 0; }
    // A device thread's scheduling is asked for whatever AURALITH_PRIO says, as the device
    // layer asks for its own.
    if (cls == ThreadClass::realtime) { return platform::thread::make_current_realtime(); }
    const char* prio = std::getenv("AURALITH_PRIO");
    if (prio != nullptr && std::strcmp(prio, "off") == 0) { return 0; }
    return platform::thread::set_current_class(cls == ThreadClass::commands ? QosClass::user_initiated
                                                                            : QosClass::user_interactive);
}

void Thread::detach() noexcept {
    if (thread_.joinable()) {
        thread_.detach();
        return;
    }
    std::fprintf(stderr, "auralith: %s thread: %s\n", name_, failure_.message().c_str());
    std::abort();
}

}  // namespace auralith::rt
