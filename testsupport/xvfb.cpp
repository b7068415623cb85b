/*
 * Starts a private Xvfb and can put a recording pass-through display in front of it. Xvfb launches
 * the server as a child that reports its display number on its standard output, and stops it with
 * SIGTERM. XTap claims a free display number by creating its lock file and listening socket. A
 * background thread then accepts clients, opens one server connection per client, relays bytes
 * both ways and appends what clients sent to sent_ under lock_. The destructor sets stop_ and
 * joins the thread before it removes the socket and lock file.
 */
#include "testsupport/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testsupport {

Xvfb::Xvfb(int width, int height) {
    if (!have_program("Xvfb")) { return; }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    try {
        // -displayfd 1: the server picks a free display and says its number on our pipe once
        // it accepts connections.
        server_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
            "-noreset"});
    } catch (const std::runtime_error&) {
        return;
    }
    // No line within 20 seconds, or an empty one, leaves display_ empty so ok() is false, while
    // server_ still owns the child for the destructor to stop.
    if (auto line = server_->read_line(std::chrono::seconds(20)); line && !line->empty()) {
        display_ = ":" + *line;
    }
}

Xvfb::~Xvfb() {
    // Asked to end, the server removes its socket and lock file, so display numbers stay free.
    if (server_) {
        server_->signal(SIGTERM);
        server_->wait(std::chrono::seconds(5), true);
    }
}

void Xvfb::use_here() const { ::setenv("DISPLAY", display_.c_str(), 1); }

namespace {

std::string socket_of(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
std::string lock_of(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// A Unix stream socket listening at path, or connected to it; -1 when that fails.
int unix_socket(const std::string& path, bool listening) {
    sockaddr_un addr{};
    // sun_path needs room for the terminating NUL, which the memcpy also copies, so a path as long
    // as the array is refused.
    if (path.size() >= sizeof addr.sun_path) { return -1; }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) { return -1; }
    const auto* a = reinterpret_cast<const sockaddr*>(&addr);
    const bool ok = listening ? ::bind(fd, a, sizeof addr) == 0 && ::listen(fd, 8) == 0 : ::connect(fd, a, sizeof addr) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

XTap::XTap(const Xvfb& server) {
    if (!server.ok()) { return; }
    // Skips the leading colon: ":12" gives 12.
    const int server_number = std::atoi(server.display().c_str() + 1);
    // Tries numbers 600 to 699 and stops at the first whose lock and socket both succeed.
    for (int n = 600; n < 700 && listener_ < 0; ++n) {
        // O_EXCL fails when the lock already exists, so a number held by any other server or tap
        // is skipped.
        const int lock = ::open(lock_of(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (lock < 0) { continue; }
        char pid[16];
        // The process id, right-aligned in ten characters plus a newline: 11 bytes.
        const int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        const bool written = ::write(lock, pid, static_cast<std::size_t>(len)) == len;
        ::close(lock);
        listener_ = written ? unix_socket(socket_of(n), true) : -1;
        // A failed write or socket removes the lock again, so the number is not left claimed.
        if (listener_ < 0) {
            ::unlink(lock_of(n).c_str());
            continue;
        }
        number_ = n;
    }
    if (listener_ < 0) { return; }
    display_ = ":" + std::to_string(number_);
    // The thread uses this for the listener and shared state, so the destructor must join it
    // before anything it touches is closed.
    thread_ = std::thread([this, path = socket_of(server_number)] { run(path); });
}

XTap::~XTap() {
    // run checks stop_ at least every 20 ms, its poll timeout.
    stop_.store(true);
    if (thread_.joinable()) { thread_.join(); }
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(socket_of(number_).c_str());
        ::unlink(lock_of(number_).c_str());
    }
}

std::string XTap::sent() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
}

void XTap::run(const std::string& server_socket) {
    // Each accepted client with its own connection to the server.
    std::vector<std::pair<int, int>> pairs;
    char buf[65536];
    while (!stop_.load()) {
        // fds[0] is the listener; pair k then sits at fds[1+2k] (client) and fds[2+2k] (server).
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const auto& [client, x] : pairs) {
            fds.push_back({client, POLLIN, 0});
            fds.push_back({x, POLLIN, 0});
        }
        // A timeout or a poll error such as EINTR just starts the next round.
        if (::poll(fds.data(), fds.size(), 20) <= 0) { continue; }
        if ((fds[0].revents & POLLIN) != 0) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A client is kept only with a server connection of its own; otherwise it is closed at
            // once.
            const int x = client >= 0 ? unix_socket(server_socket, false) : -1;
            if (x >= 0) {
                pairs.emplace_back(client, x);
                connections_.fetch_add(1);
            } else if (client >= 0) {
                ::close(client);
            }
        }
        std::vector<bool> ended(pairs.size(), false);
        // fds entry i+1 maps to pair i/2, client side when i is even: i=3 is pairs[1], server
        // side. A pair accepted this round has no fds entry yet and is read next round.
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i + 1].revents == 0 || ended[i / 2]) { continue; }
            const auto& [client, x] = pairs[i / 2];
            const bool from_client = i % 2 == 0;
            const ssize_t got = ::read(from_client ? client : x, buf, sizeof buf);
            // End of stream, a read error or a short send ends the pair; MSG_NOSIGNAL keeps a
            // closed peer from raising SIGPIPE.
            if (got <= 0 || ::send(from_client ? x : client, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
                ended[i / 2] = true;
                continue;
            }
            // Only client-to-server bytes are kept, all connections mixed into one string in
            // arrival order.
            if (from_client) {
                std::lock_guard<std::mutex> hold(lock_);
                sent_.append(buf, static_cast<std::size_t>(got));
            }
        }
        // Erasing from the back keeps the indices still to visit valid.
        for (std::size_t i = ended.size(); i-- > 0;) {
            if (!ended[i]) { continue; }
            ::close(pairs[i].first);
            ::close(pairs[i].second);
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (const auto& [client, x] : pairs) {
        ::close(client);
        ::close(x);
    }
}

}  // namespace testsupport
