#pragma once
// Child processes for end-to-end tests: a program started with pipes on its standard input,
// output and error, read line by line or byte by byte with time limits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Whether this build runs at real-time speed: the sanitizer builds (unoptimised, every access
// checked) do not, so tests of wall-clock budgets and picture rates relax or skip there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool real_time_build = false;
#else
inline constexpr bool real_time_build = true;
#endif

struct ProcessResult {
    int exit_code = -1;    // -1 when it ended by a signal or did not end
    int term_signal = 0;   // the signal that ended it, 0 if none
    bool timed_out = false;
    std::string out;       // everything on standard output not read before
    std::string err;       // everything on standard error
    double cpu_s = 0.0;    // processor time the child used, user and system
};

using Env = std::vector<std::pair<std::string, std::string>>;  // added to (or replacing in) ours

class Child {
public:
    // Starts argv[0] (a path) with argv. Throws std::runtime_error when it cannot start.
    explicit Child(const std::vector<std::string>& argv, const Env& env = {});
    ~Child();  // kills a child still running and reaps it
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    // Writes all bytes to the child's standard input; false when the pipe is closed.
    bool write(std::string_view bytes);
    // The same, giving up (false) when the child has not taken them all within `timeout`: a
    // child that stopped reading does not hold the test.
    bool write_within(std::string_view bytes, std::chrono::milliseconds timeout);
    // Lets the pipe to the child's standard input hold `bytes` (the system's limit at most), so
    // that a long payload goes in few turns on a machine where every turn waits for a core.
    void widen_stdin(std::size_t bytes) noexcept;
    void close_stdin();
    // Stops reading the child's standard output: its next write there fails (EPIPE).
    void close_stdout();

    // Next line of standard output without its '\n'; none at end of output or time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Exactly n bytes of standard output; none at end of output or time-out.
    std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits for the end (closing standard input first unless keep_stdin), collecting what is
    // left on both outputs; kills the child with SIGKILL at the time-out.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30), bool keep_stdin = false);

    void signal(int sig) noexcept;
    [[nodiscard]] const std::string& err() const noexcept { return err_; }

private:
    // Reads what is ready on both outputs, waiting at most until deadline; false when both ended.
    bool pump(std::chrono::steady_clock::time_point deadline, bool want_write = false);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, errfd_ = -1;
    std::string out_buf_, err_;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs a program to its end with input on its standard input.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60), const Env& env = {});

// Path of a built program, relative to the build folder (e.g. "desktop/engine/auralith").
std::string built(std::string_view relative);

// CPU seconds of each thread of a running process, summed by thread name (what the kernel
// keeps per thread); empty when the process is gone.
std::map<std::string, double> thread_cpu_by_name(pid_t pid);

// The name of each thread of a running process, one entry a thread, as the kernel lists them
// (at most 15 bytes each), the main thread's first; empty when the process is gone.
std::vector<std::string> thread_names(pid_t pid);

// Bytes of a running process's memory that are resident now (pages it has touched and still
// holds); none when the process is gone.
std::optional<std::uint64_t> resident_bytes(pid_t pid);

// The most bytes of a running process's memory that were ever resident at once (its high
// water mark); none when the process is gone.
std::optional<std::uint64_t> peak_resident_bytes(pid_t pid);

// The machine's load average over the last minute, as the system says it ("" when it cannot be
// read): logged beside timing figures.
std::string load_average();

// The worst oversleep of a 1 ms sleep on this machine while the watch lives: how long any thread
// (the test's, the program's) may have waited for a core, logged beside every timing figure.
// Every oversleep longer than log_over_ms is also kept with the moment it ended, so a glitch can
// be set beside the stall before it.
class StallWatch {
public:
    struct Stall {
        std::int64_t end_ns = 0;  // CLOCK_MONOTONIC (steady_clock) ns at which the sleeper woke
        double ms = 0.0;          // how much longer than 1 ms it slept
    };
    explicit StallWatch(double log_over_ms = 2.0);
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;
    [[nodiscard]] double worst_ms() const { return worst_ms_.load(); }
    // The stalls longer than log_over_ms so far, oldest first.
    [[nodiscard]] std::vector<Stall> stalls() const;
    // Whether a stall longer than over_ms ended at most `before_ns` before t_ns (or was still
    // going on at t_ns: it began before t_ns and ended after it).
    [[nodiscard]] static bool stalled_before(const std::vector<Stall>& stalls, std::int64_t t_ns, std::int64_t before_ns,
                                             double over_ms);

private:
    double log_over_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<double> worst_ms_{0.0};
    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::thread thread_;
};

// Whether a program is on PATH.
bool have_program(std::string_view name);
// The full path of a program found on PATH; empty when it is not there.
std::string program_path(std::string_view name);

}  // namespace testsupport
