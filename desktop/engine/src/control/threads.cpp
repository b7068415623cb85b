#include "control/threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/thread/thread.h"

namespace auralith::control {

void raise_thread(bool commands, pipe::LineSink& sink) {
    const char* prio = std::getenv("AURALITH_PRIO");
    if (prio != nullptr && std::strcmp(prio, "off") == 0) { return; }
    const int refused = platform::thread::set_current_class(commands ? platform::thread::QosClass::user_initiated
                                                                     : platform::thread::QosClass::user_interactive);
    if (refused != 0) {
        char what[96];
        std::snprintf(what, sizeof what, "threads: %s thread: QoS refused (%d)", commands ? "commands" : "reports", refused);
        pipe::say(sink, pipe::Out{pipe::Out::Note{what}});
    }
}

void raise_thread(bool commands) { raise_thread(commands, pipe::standard_output()); }

}  // namespace auralith::control
