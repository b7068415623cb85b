#pragma once
// The worker threads' classes. Command threads (the command reader, the bulk lane, the control
// loop) ask for user-initiated, the others (reports, sample writer) for user-interactive.

#include <utility>

#include "pipe/out.h"
#include "platform/thread/thread.h"

namespace auralith::control {

// Sets the calling thread's class: user-initiated for command threads, user-interactive for
// the others, unless AURALITH_PRIO is exactly "off". A refusal says a note
// "threads: {commands|reports} thread: QoS refused ({errno})".
void raise_thread(bool commands, pipe::LineSink& sink);
void raise_thread(bool commands);

// Starts one of the modes' worker threads, detached and named `name` (at most 15 bytes, as
// tools list it). A thread that cannot start ends the process (detach_or_die).
template <class F>
void start_worker(const char* name, F&& body) noexcept {
    platform::thread::detach_or_die(name, [name, run = std::forward<F>(body)]() mutable {
        platform::thread::name_current(name);
        run();
    });
}

}  // namespace auralith::control
