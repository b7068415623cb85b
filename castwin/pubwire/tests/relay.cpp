/*
 * Stands between a client and a backend port on loopback, forwarding each connection both ways and
 * holding only the client-to-backend direction to an average rate. The constructor binds an
 * ephemeral listening port and starts the accept thread. Each accepted client gets its own backend
 * connection and two pump threads, whose sockets and threads are kept under mu_. The destructor
 * stops the acceptor, shuts the sockets down to wake blocked pumps, joins them and closes the
 * descriptors.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/net/net.h"

namespace pubwire::testing {

namespace {

// Small buffers, so that the client feels the limited rate soon.
constexpr int buffer_bytes = 16384;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

ThrottleRelay::ThrottleRelay(std::uint16_t backend_port, std::size_t bytes_per_second)
    : backend_port_(backend_port), rate_(bytes_per_second) {
    listen_fd_ = platform::net::open_socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    // Port 0 lets the system pick a free port, which getsockname reads back into port_.
    sockaddr_in addr = loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The acceptor starts only after the socket and port_ are set up.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottleRelay::~ThrottleRelay() {
    stopping_.store(true);
    // The acceptor is joined before the lock is taken, so fds_ and threads_ no longer grow.
    acceptor_.join();
    {
        std::lock_guard lock(mu_);
        // shutdown rather than close wakes pumps blocked in recv or send while their descriptors
        // stay valid until after the joins.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
}

void ThrottleRelay::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms poll lets the loop notice stopping_ instead of blocking in accept.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = platform::net::accept_connection(listen_fd_);
        if (client < 0) continue;
        const int backend = platform::net::open_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(backend_port_);
        // When the backend cannot be reached, the client is dropped at once.
        if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(backend);
            ::close(client);
            continue;
        }
        std::lock_guard lock(mu_);
        fds_.push_back(client);
        fds_.push_back(backend);
        threads_.emplace_back([this, client, backend] { pump(client, backend, true); });
        threads_.emplace_back([this, client, backend] { pump(backend, client, false); });
    }
}

void ThrottleRelay::pump(int from, int to, bool throttled) {
    std::uint8_t buf[4096];
    // Throttled reads take at most a twentieth of a second's worth (+1 to stay above 0), so the
    // rate is kept in small steps; e.g. 37500 B/s gives 1876-byte reads.
    const std::size_t piece = throttled ? std::min<std::size_t>(sizeof buf, rate_ / 20 + 1) : sizeof buf;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t moved = 0;
    while (!stopping_.load()) {
        const ssize_t n = ::recv(from, buf, piece, 0);
        // recv returning 0 means the source closed; after the loop the end is passed on as a
        // half-close of `to`, leaving the other direction running.
        if (n <= 0) break;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = platform::net::send_no_signal(to, buf + sent, static_cast<std::size_t>(n - sent));
            // On a failed send, shutting the source down also makes the opposite pump, which
            // writes to that socket, stop.
            if (w <= 0) {
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            sent += w;
        }
        moved += static_cast<std::uint64_t>(n);
        if (throttled) {
            carried_.fetch_add(static_cast<std::uint64_t>(n));
            // Keep the average at the rate: sleep until `moved` bytes are due.
            const auto due = start + std::chrono::microseconds(moved * 1000000 / rate_);
            std::this_thread::sleep_until(due);
        }
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace pubwire::testing
