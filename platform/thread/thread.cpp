#include "thread/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::thread {
namespace {
std::atomic<int> forced{0};
}

int nice_of(QosClass qos) noexcept { return qos == QosClass::user_interactive ? -10 : -5; }

int set_current_class(QosClass qos) noexcept {
    if (const int e = forced.load(std::memory_order_relaxed); e != 0) { return e; }
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, nice_of(qos)) != 0) { return errno; }
    return 0;
}

void set_current_name(const char* name) noexcept {
    char cut[16] = {};
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) { cut[i] = name[i]; }
    (void)::pthread_setname_np(::pthread_self(), cut);
}

void force_refusal(int error) noexcept { forced.store(error, std::memory_order_relaxed); }

}  // namespace platform::thread
