#pragma once
// Thread scheduling classes. The engine asks for two classes: user-interactive (reports, sample
// streams) and user-initiated (commands, control loop). Here they are nice levels of the
// calling thread (setpriority on its thread id); raising priority needs privileges, so a
// refusal is normal for an ordinary user and is reported by the caller, not fatal.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace platform::thread {

enum class QosClass { user_interactive, user_initiated };

// The nice level each class maps to.
int nice_of(QosClass qos) noexcept;

// Sets the calling thread's class. Returns 0, or the errno of the refusal.
int set_current_class(QosClass qos) noexcept;

// Names the calling thread as tools show it (at most 15 bytes; longer names are cut).
void set_current_name(const char* name) noexcept;

// Tests: every later set_current_class fails with this errno (0 turns the refusal off).
void force_refusal(int error) noexcept;

// Starts a detached worker thread. A worker that cannot start leaves the program without a part
// it was promised, so that ends the process with the reason on standard error.
template <class F>
void detach_or_die(const char* what, F&& body) noexcept {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "auralith: %s thread: %s\n", what, e.what());
        std::abort();
    }
}

}  // namespace platform::thread
