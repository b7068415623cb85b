#pragma once
// The notes on the threads' classes. Threads start through rt::spawn (rt/threads.h lists them and
// their classes); a thread of the commands or reports class that the system refused says so here.

#include "pipe/out.h"
#include "rt/threads.h"

namespace auralith::control {

// Says the note "threads: {commands|reports} thread: QoS refused ({errno})" for a refused class
// (commands says "commands", any other "reports"); nothing when refused is 0.
void say_class_refusal(rt::ThreadClass cls, int refused, pipe::LineSink& sink);

// For the thread that runs the control loop, which no spawn started: sets the calling thread's
// class (commands or reports, rt::apply_class) and says a refusal.
void raise_thread(bool commands, pipe::LineSink& sink);
void raise_thread(bool commands);

}  // namespace auralith::control
