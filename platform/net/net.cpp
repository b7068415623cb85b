/*
 * Loopback TCP helpers over the socket calls. Every descriptor made here is close-on-exec from
 * creation, and every send passes MSG_NOSIGNAL, so a closed peer gives an error instead of
 * SIGPIPE. The listen and connect helpers close their socket on failure but keep the call's errno
 * for the caller. loopback_peer_uid matches a connection's two endpoints against rows that
 * tcp_rows and parse_endpoint read from the kernel's /proc TCP tables. write_ready stands apart
 * from the rest and writes only as far as poll reports room.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

int open_socket(int family, int type, int protocol, bool nonblocking) noexcept {
    // The flags are or-ed into the type, so they hold from the moment the socket exists and a
    // concurrent fork and exec cannot inherit it without close-on-exec.
    return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

// An unreadable file, a value of zero or less, or any exception falls back to the compile-time
// SOMAXCONN.
int max_backlog() noexcept {
    try {
        std::ifstream file("/proc/sys/net/core/somaxconn");
        int most = 0;
        if (file >> most && most > 0) { return most; }
    } catch (...) {
    }
    return SOMAXCONN;
}

Listener listen_loopback(int backlog, std::uint16_t port, bool nonblocking) noexcept {
    Listener listener;
    const int fd = open_socket(AF_INET, SOCK_STREAM, 0, nonblocking);
    if (fd < 0) { return listener; }
    sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        // close may overwrite errno, so the bind or listen error is saved and restored for the
        // caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return listener;
    }
    // From here the fd is returned even if getsockname fails; port then stays 0.
    listener.fd = fd;
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) { listener.port = ntohs(addr.sin_port); }
    return listener;
}

int connect_loopback(std::uint16_t port) noexcept {
    const int fd = open_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) { return -1; }
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The peer's address is not asked for, and the new socket gets no SOCK_NONBLOCK flag, so it is
// blocking whatever the listener's mode.
int accept_connection(int listen_fd) noexcept { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

ssize_t send_no_signal(int fd, const void* data, std::size_t bytes) noexcept {
    return ::send(fd, data, bytes, MSG_NOSIGNAL);
}

ssize_t send_gathered(int fd, const iovec* pieces, std::size_t count) noexcept {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(pieces);
    // Larger counts are cut rather than refused: 1500 pieces send at most the first 1024, and the
    // caller continues from the byte count returned.
    m.msg_iovlen = std::min(count, max_gathered);
    return ::sendmsg(fd, &m, MSG_NOSIGNAL);
}

namespace {

// One row of /proc/net/tcp or tcp6: (local address, local port, remote address, remote port,
// uid). IPv4 addresses as the kernel prints them (the network-order word as a host number);
// IPv6 rows count only when both ends are IPv4-mapped.
struct TcpRow {
    std::uint32_t local = 0, remote = 0;
    std::uint16_t local_port = 0, remote_port = 0;
    uid_t uid = 0;
};

// Both parts are hex, so port text 1F90 gives 8080. A missing colon, an address other than 8
// (IPv4) or 32 (IPv6) digits, or text stoul rejects by throwing gives false.
bool parse_endpoint(const std::string& text, bool v6, std::uint32_t& address, std::uint16_t& port) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) { return false; }
    const std::string addr = text.substr(0, colon);
    try {
        port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
        if (!v6) {
            if (addr.size() != 8) { return false; }
            address = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
            return true;
        }
        if (addr.size() != 32) { return false; }
        // Four words as printed; IPv4-mapped is ::ffff:a.b.c.d.
        const auto word = [&](int k) { return static_cast<std::uint32_t>(std::stoul(addr.substr(8 * k, 8), nullptr, 16)); };
        std::uint32_t mapped_marker = 0;
        const unsigned char marker_bytes[4] = {0, 0, 0xFF, 0xFF};
        // The marker is copied from its bytes in memory order, so it equals the third printed word
        // once parsed as a number on this host.
        std::memcpy(&mapped_marker, marker_bytes, 4);
        if (word(0) != 0 || word(1) != 0 || word(2) != mapped_marker) { return false; }
        address = word(3);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<TcpRow> tcp_rows(const char* path, bool v6) {
    std::vector<TcpRow> rows;
    std::ifstream in(path);
    std::string text;
    // An unopenable file reads nothing and yields no rows.
    std::getline(in, text);  // header
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        std::string sl, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        // Only the first eight fields are read, the eighth being the uid; short lines and rows
        // whose endpoints fail to parse are skipped.
        if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) { continue; }
        TcpRow row;
        if (!parse_endpoint(local, v6, row.local, row.local_port) ||
            !parse_endpoint(remote, v6, row.remote, row.remote_port)) {
            continue;
        }
        row.uid = static_cast<uid_t>(uid);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int connection_fd) noexcept {
    try {
        sockaddr_in mine{};
        sockaddr_in peer{};
        socklen_t mine_len = sizeof mine;
        socklen_t peer_len = sizeof peer;
        // A descriptor that is not a connected socket, or either end not IPv4, gives none.
        if (::getsockname(connection_fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
            ::getpeername(connection_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            mine.sin_family != AF_INET || peer.sin_family != AF_INET) {
            return std::nullopt;
        }
        // The peer's own socket is the row whose local end is the peer's address and whose
        // remote end is ours.
        for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
            for (const TcpRow& row : tcp_rows(path, v6)) {
                // Addresses compare directly with s_addr because the table holds the network-order
                // word parsed as printed; table ports are host order, hence ntohs. The IPv4 table
                // is searched first and the first match wins.
                if (row.local == peer.sin_addr.s_addr && row.local_port == ntohs(peer.sin_port) &&
                    row.remote == mine.sin_addr.s_addr && row.remote_port == ntohs(mine.sin_port)) {
                    return row.uid;
                }
            }
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::size_t write_ready(int fd, const void* data, std::size_t bytes) noexcept {
    const auto* at = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < bytes) {
        // A zero timeout only reports the current state; EINTR retries, while no room, an error or
        // no POLLOUT ends the loop.
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) { continue; }
        if (ready <= 0 || (p.revents & POLLOUT) == 0) { break; }
        // A pipe with room takes up to PIPE_BUF bytes at once without waiting.
        const std::size_t piece = std::min<std::size_t>(bytes - written, PIPE_BUF);
        const ssize_t n = ::write(fd, at + written, piece);
        if (n < 0 && errno == EINTR) { continue; }
        // With PIPE_BUF at 4096, 10000 bytes into a pipe with room go as 4096, 4096 and 1808.
        if (n <= 0) { break; }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

}  // namespace platform::net
