// keyhold: tells the host whether one modifier key (the push-to-talk key) is held down.
//
// Arguments: the modifier's name, exactly "shift", "alt" or "option"; anything else, or none,
// watches Control. Output lines: "ready" once, then "1" when the key goes down and "0" when it
// comes up. It samples the keyboard every 10 ms on its queue. The end of standard input, a read
// error on it, or a failed write (the host stopped listening) ends it with exit code 0; it never
// writes to standard error and never exits otherwise.
//
// A display that cannot be opened, or is lost, counts as the key released (a "1" left standing
// would keep the host's microphone open) and is tried again once a second.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/keys/keys.h"
#include "platform/queue/queue.h"
#include "platform/thread/thread.h"

namespace {

enum class Watched { control, shift, alt };

Watched watchedKey(std::string_view which) {
    if (which == "alt" || which == "option") { return Watched::alt; }
    if (which == "shift") { return Watched::shift; }
    return Watched::control;
}

constexpr std::uint64_t period_ns = 10'000'000;
constexpr std::uint64_t leeway_ns = 2'000'000;
constexpr std::uint64_t reopen_ns = 1'000'000'000;

// One write per line; a reader that has gone away ends the program.
void say(std::string_view line) {
    char buf[16];
    const std::size_t n = std::min(line.size(), sizeof buf - 1);
    std::memcpy(buf, line.data(), n);
    buf[n] = '\n';
    for (;;) {
        const ssize_t w = ::write(STDOUT_FILENO, buf, n + 1);
        if (w == static_cast<ssize_t>(n + 1)) { return; }
        if (w < 0 && errno == EINTR) { continue; }
        ::_exit(0);
    }
}

// A standard descriptor the host left closed gets /dev/null, so that nothing opened later (the
// display's connection above all) takes its number and receives our lines. Input and output are
// opened read-only: reading gives the end of input at once and writing fails, just as on the
// closed descriptor, and that ends the program.
void holdStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) { continue; }
        // The lower numbers are held by now, so the lowest free one, which open takes, is fd.
        // Without it, a line could reach whatever file takes the number later: end instead.
        if (::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY) != fd) { ::_exit(0); }
    }
}

// Standard input carries nothing but its end.
void drainStdin() {
    char buf[64];
    for (;;) {
        const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
        if (r > 0 || (r < 0 && errno == EINTR)) { continue; }
        ::_exit(0);
    }
}

// Runs on the queue only.
class Watcher {
public:
    // The display is opened before "ready", so a key held at start is told at the first tick.
    Watcher(Watched which, std::unique_ptr<platform::keys::Keyboard> keyboard)
        : which_(which), keyboard_(std::move(keyboard)) {
        if (keyboard_ == nullptr) { next_open_ns_ = platform::clock::monotonic_ns() + reopen_ns; }
    }

    void tick() {
        const std::uint64_t now = platform::clock::monotonic_ns();
        if (keyboard_ == nullptr && now >= next_open_ns_) {
            keyboard_ = platform::keys::Keyboard::open();
            if (keyboard_ == nullptr) { next_open_ns_ = now + reopen_ns; }
        }
        bool held = false;
        if (keyboard_ != nullptr) {
            const std::optional<platform::keys::Modifiers> m = keyboard_->state();
            if (m.has_value()) {
                held = which_ == Watched::shift ? m->shift : which_ == Watched::alt ? m->alt : m->control;
            } else {
                keyboard_.reset();
                next_open_ns_ = now + reopen_ns;
            }
        }
        if (held != down_) {
            down_ = held;
            say(held ? "1" : "0");
        }
    }

private:
    const Watched which_;
    bool down_ = false;
    std::unique_ptr<platform::keys::Keyboard> keyboard_;
    std::uint64_t next_open_ns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    holdStandardDescriptors();
    const Watched which = watchedKey(argc >= 2 ? argv[1] : "control");
    std::signal(SIGPIPE, SIG_IGN);
    platform::thread::Started drain =
        platform::thread::start("stdin watch", platform::thread::StartClass::as_starter, drainStdin);
    if (drain.failure) {
        return 0;  // without its end-of-input watch it could never be stopped by the host
    }
    drain.thread.detach();
    auto watcher = std::make_shared<Watcher>(which, platform::keys::Keyboard::open());
    say("ready");
    std::string why;
    const std::unique_ptr<platform::queue::Queue> q = platform::queue::Queue::start("keyhold", why);
    if (q == nullptr) { return 0; }
    q->post([] { (void)platform::thread::set_current_class(platform::thread::QosClass::user_interactive); });
    // The first sample at once, so a key already held is told straight after "ready".
    if (q->add_timer(period_ns, [watcher] { watcher->tick(); }, 1, leeway_ns) == 0) { return 0; }
    for (;;) { ::pause(); }
}
