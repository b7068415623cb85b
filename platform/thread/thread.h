#pragma once
// Thread scheduling classes. The engine asks for two classes: user-interactive (reports, sample
// streams) and user-initiated (commands, control loop). Here they are nice levels of the
// calling thread (setpriority on its thread id); raising priority needs privileges, so a
// refusal is normal for an ordinary user and is reported by the caller, not fatal.
//
// The engine starts its threads through rt::spawn (desktop/engine/src/rt/threads.h); the capture
// programs, the tools and catchwell start theirs through start() below, so that every thread
// they start has a name and a class.

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace platform::thread {

enum class QosClass { user_interactive, user_initiated };

// The nice level each class maps to.
int nice_of(QosClass qos) noexcept;

// Sets the calling thread's class. Returns 0, or the errno of the refusal.
int set_current_class(QosClass qos) noexcept;

// Gives the calling thread the scheduling of an audio device's own thread, which must not wait
// behind ordinary work: first-in-first-out real time at a low priority where the system allows
// it, else the user-interactive nice level. Returns 0, or the errno of the last refusal.
int make_current_realtime() noexcept;

// Tests: every later set_current_class and make_current_realtime fails with this errno (0 turns
// the refusal off).
void force_refusal(int error) noexcept;

// Names the calling thread as tools list it (top, gdb, the crash report); names longer than the
// system allows (15 bytes) are cut.
void name_current(const char* name) noexcept;

// The class a thread from start() takes: its starter's (nothing is asked), or one of the two.
enum class StartClass { as_starter, user_interactive, user_initiated };

// Gives the calling thread that class. Returns 0, or the errno of the refusal.
int take_class(StartClass cls) noexcept;

// A thread from start(), or why none could be had.
struct Started {
    std::thread thread;       // joinable when it started
    std::error_code failure;  // none when it started
};

// Starts body on a new thread that names itself `name` (cut to 15 bytes) and takes its class
// before body runs. A refused class is no failure: the thread then runs at its starter's level.
// A thread that cannot be had is answered as its failure, never thrown.
template <class F>
[[nodiscard]] Started start(std::string name, StartClass cls, F&& body) noexcept {
    try {
        return {std::thread([name = std::move(name), cls, body = std::forward<F>(body)]() mutable {
                    name_current(name.c_str());
                    (void)take_class(cls);
                    body();
                }),
                {}};
    } catch (const std::system_error& e) {
        return {{}, e.code()};
    } catch (const std::bad_alloc&) {
        return {{}, std::make_error_code(std::errc::not_enough_memory)};
    }
}

// A hint to the processor that the caller is spinning on a value another thread writes (a
// pause on x86); nothing elsewhere. Never blocks.
void spin_hint() noexcept;

// Flushes subnormal results and inputs to zero on the calling thread, so a decaying filter
// never drops to the slow subnormal path. Every rendering thread calls it before its first
// block.
void flush_denormals() noexcept;

}  // namespace platform::thread
