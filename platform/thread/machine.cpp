#include "platform/thread/machine.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::thread {

long involuntary_switches() noexcept {
    rusage r{};
    if (::getrusage(RUSAGE_THREAD, &r) != 0) { return -1; }
    return r.ru_nivcsw;
}

int pin_current(unsigned cpu) noexcept {
    if (cpu >= CPU_SETSIZE) { return EINVAL; }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) { return errno; }
    return 0;
}

unsigned processor_count() noexcept {
    const long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

long long interrupts_on(unsigned cpu) noexcept {
    // A header line of processor names, then one line per source: "NAME:" and a count per
    // processor in the header's order (some sources carry fewer counts, then a description).
    std::FILE* f = std::fopen("/proc/interrupts", "re");
    if (f == nullptr) { return -1; }
    char line[8192];
    long long total = -1;
    if (std::fgets(line, sizeof line, f) != nullptr) {
        total = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            char* p = std::strchr(line, ':');
            if (p == nullptr) { continue; }
            ++p;
            for (unsigned k = 0;; ++k) {
                char* end = nullptr;
                const long long v = std::strtoll(p, &end, 10);
                if (end == p) { break; }  // fewer counts than processors on this line
                if (k == cpu) {
                    total += v;
                    break;
                }
                p = end;
            }
        }
    }
    std::fclose(f);
    return total;
}

long long steal_ns() noexcept {
    std::FILE* f = std::fopen("/proc/stat", "re");
    if (f == nullptr) { return -1; }
    // "cpu  user nice system idle iowait irq softirq steal ...", in clock ticks.
    unsigned long long v[8] = {};
    const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                                &v[5], &v[6], &v[7]);
    std::fclose(f);
    const long tick = ::sysconf(_SC_CLK_TCK);
    if (got < 8 || tick <= 0) { return got >= 4 && tick > 0 ? 0 : -1; }
    return static_cast<long long>(v[7] * (1'000'000'000ull / static_cast<unsigned long long>(tick)));
}

}  // namespace platform::thread
