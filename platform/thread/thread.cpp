/*
 * Puts the calling thread into a scheduling class, either by changing its own nice level or, for
 * real-time work, by FIFO scheduling where the system allows it, and names the thread and sets its
 * floating-point mode. A file-wide forced errno lets tests make every class request fail before
 * any system call. take_class maps start()'s choices onto set_current_class.
 */
#include "platform/thread/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace platform::thread {
namespace {
// When nonzero, this is the errno that set_current_class and make_current_realtime return at once,
// without asking the system.
std::atomic<int> forced{0};
}

int nice_of(QosClass qos) noexcept { return qos == QosClass::user_interactive ? -10 : -5; }

int set_current_class(QosClass qos) noexcept {
    if (const int e = forced.load(std::memory_order_relaxed); e != 0) { return e; }
    // On Linux, setpriority with PRIO_PROCESS and a thread id changes only that thread, not the
    // whole process.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, nice_of(qos)) != 0) { return errno; }
    return 0;
}

int make_current_realtime() noexcept {
    if (const int e = forced.load(std::memory_order_relaxed); e != 0) { return e; }
    // Low among real-time priorities: below the sound server's own device threads.
    sched_param param{};
    param.sched_priority = 3;
    // When FIFO scheduling is refused (usually for lack of privileges), the nice level is tried
    // instead, and its result, 0 or its own errno, is what the caller gets.
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0) { return 0; }
    return set_current_class(QosClass::user_interactive);
}

int take_class(StartClass cls) noexcept {
    switch (cls) {
    case StartClass::as_starter: return 0;
    case StartClass::user_interactive: return set_current_class(QosClass::user_interactive);
    case StartClass::user_initiated: return set_current_class(QosClass::user_initiated);
    }
    return 0;
}

void force_refusal(int error) noexcept { forced.store(error, std::memory_order_relaxed); }

void name_current(const char* name) noexcept {
    // Linux keeps 15 bytes of a thread name plus the terminator, and the zeroed 16-byte buffer
    // stays terminated when name is longer.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    (void)pthread_setname_np(pthread_self(), cut);
}

void spin_hint() noexcept {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

// Bits 15 (flush to zero) and 6 (denormals are zero) of the SSE control register.
void flush_denormals() noexcept {
#if defined(__SSE__)
    // The bits are ORed in, so the rounding mode and exception masks in the same register stay as
    // they were.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

}  // namespace platform::thread
