#pragma once
// The worker threads' classes. Command threads (the command reader, the bulk lane, the control
// loop) ask for user-initiated, the others (reports, sample writer) for user-interactive.

#include "pipe/out.h"

namespace auralith::control {

// Sets the calling thread's class: user-initiated for command threads, user-interactive for
// the others, unless AURALITH_PRIO is exactly "off". A refusal says a note
// "threads: {commands|reports} thread: QoS refused ({errno})".
void raise_thread(bool commands, pipe::LineSink& sink);
void raise_thread(bool commands);

}  // namespace auralith::control
