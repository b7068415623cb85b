/*
 * Starts a program with pipes on its standard input, output and error, and drives it from a test.
 * Child keeps the parent's pipe ends non-blocking. pump() is the one place that polls them, moving
 * output into out_buf_ and error into err_. write_within, read_line, read_bytes and wait each loop
 * on pump until their own deadline. wait reaps the child; otherwise the destructor kills and reaps
 * it. Free functions read per-thread CPU time, thread names and memory figures from /proc, and
 * StallWatch runs a thread that measures how far 1 ms sleeps overrun.
 */
#include "testsupport/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Env& env) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in order: each pipe end is duplicated onto 0, 1 and 2, then all six
    // originals are closed in the child. If the child kept in[1], it would never see end of input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) { posix_spawn_file_actions_addclose(&fa, fd); }

    // The child's environment is ours with env laid over it. The map drops duplicate keys, and
    // later entries win, so {"LANG","C"} replaces an inherited LANG.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries with no '=' are skipped; the key is the text before the first '='.
        if (eq != nullptr) { vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1; }
    }
    for (const auto& [k, v] : env) { vars[k] = v; }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) { env_strings.push_back(k + "=" + v); }
    std::vector<char*> envp;
    // envp and argp point into env_strings and args, which must outlive the posix_spawn call. argv
    // is copied because data() of a const string is not a char*.
    for (auto& s : env_strings) { envp.push_back(s.data()); }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) { argp.push_back(s.data()); }
    argp.push_back(nullptr);

    // The child starts with default signal dispositions (SIGPIPE included) and nothing blocked,
    // whatever this test blocked for its own queues.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
    // itself rather than setting errno, hence strerror(rc).
    const int rc = ::posix_spawn(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the write end of standard input and the read ends of both outputs.
    in_ = in[1];
    out_ = out[0];
    errfd_ = err[0];
    // Close-on-exec keeps later children of this test from inheriting these ends, which would hold
    // the pipes open and hide end of output.
    set_cloexec(in_);
    set_cloexec(out_);
    set_cloexec(errfd_);
    ::fcntl(in_, F_SETFL, O_NONBLOCK);
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(errfd_, F_SETFL, O_NONBLOCK);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("posix_spawn " + argv.at(0) + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    // waitpid blocks until the SIGKILLed child is gone, so no zombie is left. A child already
    // reaped by wait is not signalled.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    for (int fd : {in_, out_, errfd_}) {
        if (fd >= 0) { ::close(fd); }
    }
}

bool Child::write(std::string_view bytes) {
    // No test runs for a year: that is no limit.
    return write_within(bytes, std::chrono::hours(24 * 365));
}

// The time limit runs from the first attempt across all partial writes and is checked before each
// one. A false return may follow a partial write.
bool Child::write_within(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    while (!bytes.empty()) {
        if (in_ < 0) { return false; }
        if (std::chrono::steady_clock::now() - start > timeout) { return false; }
        // On a non-blocking pipe, write may take only part of the bytes; remove_prefix moves past
        // what it took.
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) { continue; }
            if (errno != EAGAIN) { return false; }
            // The pipe is full: drain the child's outputs while waiting, so that a child that
            // writes as much as it reads cannot stall both of us.
            pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), true);
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::widen_stdin(std::size_t bytes) noexcept {
    // The fcntl result is ignored; a refused size leaves the pipe as it was.
    if (in_ >= 0) { (void)::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(bytes)); }
}

void Child::close_stdin() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void Child::close_stdout() {
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
}

bool Child::pump(std::chrono::steady_clock::time_point deadline, bool want_write) {
    pollfd fds[3];
    int n = 0;
    if (want_write && in_ >= 0) { fds[n++] = {in_, POLLOUT, 0}; }
    if (out_ >= 0) { fds[n++] = {out_, POLLIN, 0}; }
    if (errfd_ >= 0) { fds[n++] = {errfd_, POLLIN, 0}; }
    // No open output and no write wanted means there is nothing to wait on.
    if (n == 0) { return false; }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed becomes 0, so poll only checks and does not wait.
    const int ms = static_cast<int>(std::max<long long>(0, left.count()));
    const int ready = ::poll(fds, static_cast<nfds_t>(n), ms);
    // A time-out or poll error still returns true; callers test their own deadline.
    if (ready <= 0) { return true; }
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        // The stdin entry only serves to wake poll. POLLHUP is included so the end of output is
        // seen and read as 0.
        if (fds[i].fd == in_ || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) { continue; }
        // One read of at most 64 KiB per descriptor per call; callers loop for more.
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (fds[i].fd == out_ ? out_buf_ : err_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // A reference to the member, so the -1 stays and the loops that test out_ or errfd_
            // end.
            int& fd = fds[i].fd == out_ ? out_ : errfd_;
            ::close(fd);
            fd = -1;
        }
    }
    return true;
}

// Complete lines still buffered are returned even after output ended. A final piece without '\n'
// stays in out_buf_ and comes back in wait's out. For a buffer "a\nb", this returns "a" and leaves
// "b".
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0 || std::chrono::steady_clock::now() >= deadline) { return std::nullopt; }
        pump(deadline);
    }
}

// When output ends with fewer than n bytes buffered, none are returned and they remain for wait.
std::optional<std::string> Child::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_buf_.size() < n) {
        if (out_ < 0 || std::chrono::steady_clock::now() >= deadline) { return std::nullopt; }
        pump(deadline);
    }
    std::string bytes = out_buf_.substr(0, n);
    out_buf_.erase(0, n);
    return bytes;
}

ProcessResult Child::wait(std::chrono::milliseconds timeout, bool keep_stdin) {
    if (!keep_stdin) { close_stdin(); }
    ProcessResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((out_ >= 0 || errfd_ >= 0) && std::chrono::steady_clock::now() < deadline) { pump(deadline); }
    if (!reaped_) {
        for (;;) {
            rusage use{};
            // waitpid has no time limit, so wait4 is polled with WNOHANG every 2 ms; it also
            // yields the child's rusage.
            const pid_t w = ::wait4(pid_, &status_, WNOHANG, &use);
            if (w == pid_) {
                // For user 1 s 500000 us and system 0 s 250000 us, the sum is 1 + 0.75 = 1.75 s; a
                // microsecond sum above 1e6 still divides right. On time-out cpu_s stays 0.
                r.cpu_s = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                          static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                r.timed_out = true;
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                break;
            }
            ::usleep(2000);
        }
        reaped_ = true;
    }
    // A child killed at the time-out reports term_signal SIGKILL and keeps exit_code -1.
    if (WIFEXITED(status_) && !r.timed_out) { r.exit_code = WEXITSTATUS(status_); }
    if (WIFSIGNALED(status_)) { r.term_signal = WTERMSIG(status_); }
    // out_buf_ is moved and then cleared to a known empty state; err_ is copied so err() still
    // returns it.
    r.out = std::move(out_buf_);
    r.err = err_;
    out_buf_.clear();
    return r;
}

void Child::signal(int sig) noexcept {
    // Once reaped the pid may belong to another process, so no signal is sent.
    if (pid_ > 0 && !reaped_) { ::kill(pid_, sig); }
}

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout, const Env& env) {
    Child child(argv, env);
    // write pumps both outputs while the pipe is full, so a large input and a large output can
    // flow together; wait then closes standard input.
    if (!input.empty()) { child.write(input); }
    return child.wait(timeout);
}

// SUITE_BUILD_DIR is a macro given at compile time.
std::string built(std::string_view relative) { return std::string(SUITE_BUILD_DIR) + "/" + std::string(relative); }

// Returns the first entry, in PATH order, that access() finds executable.
std::string program_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) { return {}; }
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        const std::string full = dir + "/" + std::string(name);
        if (::access(full.c_str(), X_OK) == 0) { return full; }
        if (colon == std::string_view::npos) { break; }
        rest.remove_prefix(colon + 1);
    }
    return {};
}

bool have_program(std::string_view name) { return !program_path(name).empty(); }

std::map<std::string, double> thread_cpu_by_name(pid_t pid) {
    std::map<std::string, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The name lies between the first '(' and the last ')', since a thread name may itself
        // hold spaces or parentheses.
        const auto open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = all.substr(open + 1, close - open - 1);
        // close + 2 skips ") "; the next token is field 3 (state), so utime is field 14 and stime
        // field 15, both in clock ticks.
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        // Threads sharing a name add up. For example, 250 + 50 ticks at 100 ticks per second gives
        // 3.0 s.
        out[name] += (utime + stime) / tick;
    }
    ::closedir(d);
    return out;
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    const std::string main_tid = std::to_string(pid);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    // The main thread's id equals the pid; it is read first so it leads, and the loop skips it.
    std::ifstream main_comm(dir + "/" + main_tid + "/comm");
    std::string main_name;
    if (std::getline(main_comm, main_name)) out.push_back(main_name);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || e->d_name == main_tid) continue;
        std::ifstream f(dir + "/" + e->d_name + "/comm");
        std::string name;
        // A thread that ended since the listing has no name left to read.
        if (std::getline(f, name)) out.push_back(name);
    }
    ::closedir(d);
    return out;
}

namespace {

// A "Name:     12345 kB" figure of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        // The line must start with the name followed at once by ':', so a longer name that starts
        // the same way does not match.
        if (line.rfind(name, 0) != 0 || line.size() <= name.size() || line[name.size()] != ':') continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> resident_bytes(pid_t pid) { return status_kib(pid, "VmRSS"); }

std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) { return status_kib(pid, "VmHWM"); }

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string first;
    // The first whitespace-separated token is the one-minute average; it stays empty when the file
    // cannot be read.
    f >> first;
    return first;
}

StallWatch::StallWatch(double log_over_ms)
    : log_over_ms_(log_over_ms), thread_([this] {
          while (!stop_.load()) {
              const auto t0 = std::chrono::steady_clock::now();
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
              const auto t1 = std::chrono::steady_clock::now();
              // The oversleep is the time beyond the 1 ms asked for. A sleep lasting 3.4 ms gives
              // 2.4, which the default 2.0 threshold keeps.
              const double ms = std::chrono::duration<double, std::milli>(t1 - t0 - std::chrono::milliseconds(1)).count();
              double seen = worst_ms_.load();
              // A failed compare_exchange reloads seen, so the loop stops once worst_ms_ is
              // already at least ms.
              while (ms > seen && !worst_ms_.compare_exchange_weak(seen, ms)) {}
              if (ms > log_over_ms_) {
                  // Nanoseconds since steady_clock's epoch, the scale of Stall::end_ns.
                  const auto end = std::chrono::duration_cast<std::chrono::nanoseconds>(t1.time_since_epoch()).count();
                  std::lock_guard lock(mutex_);
                  stalls_.push_back({static_cast<std::int64_t>(end), ms});
              }
          }
      }) {}

std::vector<StallWatch::Stall> StallWatch::stalls() const {
    std::lock_guard lock(mutex_);
    return stalls_;
}

bool StallWatch::stalled_before(const std::vector<Stall>& stalls, std::int64_t t_ns, std::int64_t before_ns, double over_ms) {
    return std::any_of(stalls.begin(), stalls.end(), [&](const Stall& s) {
        // The sleep lasted ms + 1 ms, so with end_ns 10,000,000,000 and ms 4, began is
        // 9,995,000,000.
        const auto began = s.end_ns - static_cast<std::int64_t>((s.ms + 1.0) * 1e6);
        // True when the stall overlaps the window from t_ns - before_ns to t_ns.
        return s.ms > over_ms && began <= t_ns && s.end_ns >= t_ns - before_ns;
    });
}

StallWatch::~StallWatch() {
    // The loop checks stop_ once per sleep, so join returns about one sleep later.
    stop_.store(true);
    thread_.join();
}

}  // namespace testsupport
