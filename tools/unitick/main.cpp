// unitick: the shared-clock aggregate device tool. See unitick.h.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "unitick/unitick.h"

namespace {

// Sends all of bytes to fd. A write interrupted by a signal is retried and a partial write resumes
// after the written part. Any other error, or a write of zero bytes, stops it silently with the
// rest unsent.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) { continue; }
        if (n <= 0) { return; }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const std::unique_ptr<platform::audio::Host> host = platform::audio::open_system_host();
    // In order, the three callbacks send text to standard output, send text to standard error, and
    // sleep for the given number of milliseconds.
    const unitick::Io io{
        [](std::string_view s) { writeAll(STDOUT_FILENO, s); },
        [](std::string_view s) { writeAll(STDERR_FILENO, s); },
        [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
    };
    // The process exit status is whatever run returns.
    return unitick::run(args, *host, io);
}
