#pragma once
// Loopback TCP and sockets the way the engine and the publisher use them. Every socket made
// here is closed in child processes (close-on-exec), and nothing here raises SIGPIPE. Failures
// are -1 with errno set, as the system calls give them.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::net {

// A socket of the given family, type and protocol (as socket(2)); non-blocking when asked.
[[nodiscard]] int open_socket(int family, int type, int protocol, bool nonblocking = false) noexcept;

struct Listener {
    int fd = -1;             // -1 when the listener could not be made
    std::uint16_t port = 0;  // the port it listens on
};

// The longest accept backlog the system grants (net.core.somaxconn), SOMAXCONN when it
// cannot be read.
[[nodiscard]] int max_backlog() noexcept;

// A TCP listener on 127.0.0.1 at `port` (0: a free port the system picks) with the given
// accept backlog; non-blocking when asked.
[[nodiscard]] Listener listen_loopback(int backlog, std::uint16_t port = 0, bool nonblocking = false) noexcept;

// A blocking TCP connection to 127.0.0.1:port, or -1.
[[nodiscard]] int connect_loopback(std::uint16_t port) noexcept;

// Accepts one connection from a listener (as accept(2)); the new socket is close-on-exec.
[[nodiscard]] int accept_connection(int listen_fd) noexcept;

// send(2) that never raises SIGPIPE: a peer that hung up gives -1 with EPIPE.
[[nodiscard]] ssize_t send_no_signal(int fd, const void* data, std::size_t bytes) noexcept;

// The pieces in order with one system call (as sendmsg(2)), never raising SIGPIPE; may send
// only a part, as send does. At most `max_gathered` pieces per call.
inline constexpr std::size_t max_gathered = 1024;
[[nodiscard]] ssize_t send_gathered(int fd, const iovec* pieces, std::size_t count) noexcept;

// Writes from data as much as fd (a pipe, socket, terminal or file) takes without waiting,
// even on a blocking descriptor: pieces of at most PIPE_BUF bytes, each only after poll(2)
// finds room for it, stopping at the first that would wait or fails. Returns the bytes
// written (0 when none could be).
[[nodiscard]] std::size_t write_ready(int fd, const void* data, std::size_t bytes) noexcept;

// The user owning the other end of a loopback TCP connection over IPv4 (the peer may have
// connected through an IPv4-mapped IPv6 socket), found in the kernel's table of TCP sockets.
// None when the connection is not IPv4 or the peer's socket is not found.
[[nodiscard]] std::optional<uid_t> loopback_peer_uid(int connection_fd) noexcept;

}  // namespace platform::net
