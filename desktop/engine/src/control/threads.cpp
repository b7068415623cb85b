#include "control/threads.h"

#include <cstdio>

namespace auralith::control {

void say_class_refusal(rt::ThreadClass cls, int refused, pipe::LineSink& sink) {
    if (refused == 0) { return; }
    char what[96];
    std::snprintf(what, sizeof what, "threads: %s thread: QoS refused (%d)",
                  cls == rt::ThreadClass::commands ? "commands" : "reports", refused);
    pipe::say(sink, pipe::Out{pipe::Out::Note{what}});
}

void raise_thread(bool commands, pipe::LineSink& sink) {
    const rt::ThreadClass cls = commands ? rt::ThreadClass::commands : rt::ThreadClass::reports;
    say_class_refusal(cls, rt::apply_class(cls), sink);
}

void raise_thread(bool commands) { raise_thread(commands, pipe::standard_output()); }

}  // namespace auralith::control
