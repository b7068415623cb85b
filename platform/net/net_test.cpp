/*
 * Tests the loopback helpers against each other inside one process. A Pair fixture gives a
 * listener, a connected client and the accepted server end, and the cases check close-on-exec,
 * delivery by both send calls, the peer-uid lookup, EPIPE in place of SIGPIPE, and refused
 * connects.
 */
#include "platform/net/net.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace platform::net {
namespace {

// A connected pair over loopback: the listener's accepted end and the client end.
struct Pair {
    // Members initialise in declaration order, so the listener exists before the blocking connect,
    // which completes through the backlog before accept runs.
    Listener listener = listen_loopback(4);
    int client = connect_loopback(listener.port);
    int server = accept_connection(listener.fd);
    // A member is -1 after a failed step or after a test closed it, so only valid descriptors are
    // closed.
    ~Pair() {
        for (int fd : {client, server, listener.fd}) {
            if (fd >= 0) { ::close(fd); }
        }
    }
};

TEST(Net, loopback_connection_carries_bytes_and_is_closed_in_children) {
    Pair p;
    ASSERT_GE(p.listener.fd, 0);
    ASSERT_NE(p.listener.port, 0);
    ASSERT_GE(p.client, 0);
    ASSERT_GE(p.server, 0);
    for (int fd : {p.listener.fd, p.client, p.server}) { EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC); }
    ASSERT_EQ(send_no_signal(p.client, "abc", 3), 3);
    char got[3] = {};
    ASSERT_EQ(::recv(p.server, got, sizeof got, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    // Both ends belong to this process, so the peer's table row carries its effective uid.
    EXPECT_EQ(loopback_peer_uid(p.server), ::geteuid());

    // Pieces go out in order, empty ones included, with one call.
    char d[] = "de", f[] = "fgh";
    const iovec pieces[] = {{d, 2}, {nullptr, 0}, {f, 3}};
    // The empty middle piece adds nothing: 2 + 0 + 3 = 5.
    ASSERT_EQ(send_gathered(p.client, pieces, 3), 5);
    char more[5] = {};
    ASSERT_EQ(::recv(p.server, more, sizeof more, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(more, 5), "defgh");
}

TEST(Net, sending_to_a_closed_peer_gives_epipe_instead_of_a_signal) {
    struct Case { const char* name; ssize_t (*send)(int fd); };
    const Case cases[] = {
        {"send", [](int fd) { return send_no_signal(fd, "x", 1); }},
        {"gathered", [](int fd) {
             char x[] = "x";
             const iovec piece{x, 1};
             return send_gathered(fd, &piece, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_GE(p.server, 0);
        ::close(p.server);
        p.server = -1;
        // The first send may still be taken; once the peer's reset arrives the next fails.
        ssize_t r = 0;
        // The loop stops at the first negative result; SIGPIPE's default action would have ended
        // the process instead.
        for (int i = 0; i < 100 && r >= 0; ++i) { r = c.send(p.client); }
        ASSERT_LT(r, 0) << "the process is still alive: no SIGPIPE ended it";
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    }
}

TEST(Net, nonblocking_sockets_and_refused_connections) {
    const int fd = open_socket(AF_INET, SOCK_STREAM, 0, true);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::close(fd);
    Listener closed = listen_loopback(1);
    ASSERT_GE(closed.fd, 0);
    ::close(closed.fd);
    EXPECT_LT(connect_loopback(closed.port), 0) << "nobody listens there any more";
    EXPECT_EQ(loopback_peer_uid(-1), std::nullopt);
}

}  // namespace
}  // namespace platform::net
