// The two figures of the device and key tools:
// - keyhold idle: processor time over a stretch with no key pressed, as a share of one core
//   (it samples the keyboard 100 times a second), on a private Xvfb; beside it, over the same
//   stretch, a bare thread that only sleeps 10 ms at a time: the floor of any program that
//   wakes 100 times a second on this machine;
// - unitick "list": wall time of whole runs (start, queries, reply) on a private PulseAudio
//   server with four devices; beside it `pactl info`, the floor of any client of the server.
//
//   tools_bench [keyhold seconds=60] [list runs=20]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/xvfb.h"

namespace {

double thread_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Median wall time of runs of argv, in milliseconds; negative when a run fails.
double median_ms(const std::vector<std::string>& argv, int runs, const testsupport::Env& env) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const testsupport::ProcessResult r = testsupport::run_process(argv, {}, std::chrono::seconds(10), env);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (r.exit_code != 0) {
            std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
            return -1.0;
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    {
        testsupport::Xvfb x;
        if (!x.ok()) {
            std::fprintf(stderr, "Xvfb is not available\n");
            return 1;
        }
        testsupport::Child keyhold({testsupport::built("tools/keyhold/keyhold")}, x.env());
        if (keyhold.read_line() != "ready") {
            std::fprintf(stderr, "keyhold did not start\n");
            return 1;
        }
        double floor_s = 0.0;
        std::thread sleeper([&] {
            const double before = thread_cpu_s();
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < end) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
            floor_s = thread_cpu_s() - before;
        });
        sleeper.join();
        const testsupport::ProcessResult r = keyhold.wait(std::chrono::seconds(10));
        std::printf("keyhold idle: %.3f CPU s over %.0f s, %.3f%% of a core (a bare 10 ms sleeper: %.3f%%)\n", r.cpu_s,
                    seconds, 100.0 * r.cpu_s / seconds, 100.0 * floor_s / seconds);
    }

    testsupport::PulseServer::Options o;
    o.sinks = {{"deskbox", "Default - Deskbox 2x2 USB (0a1b:2C3d)", "float32le", 48000, 2, "usb"},
               {"studio", "Studio Monitor", "float32le", 48000, 2, ""},
               {"monitor", "Monitor", "float32le", 48000, 2, ""}};
    o.sine_source = true;
    o.keep_alive = false;
    testsupport::PulseServer server(o);
    const double list_ms = median_ms({testsupport::built("tools/unitick/unitick"), "list"}, runs, server.env());
    const double pactl_ms = median_ms({"/usr/bin/pactl", "info"}, runs, server.env());
    if (list_ms < 0 || pactl_ms < 0) { return 1; }
    std::printf("unitick list: median %.1f ms over %d runs (pactl info: %.1f ms)\n", list_ms, runs, pactl_ms);
    return 0;
}
