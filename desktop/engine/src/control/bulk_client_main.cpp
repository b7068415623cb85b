// Test helper: connects to 127.0.0.1:<port>, sends everything on its standard input, then waits
// (at most 10 s) until the other side closes. Exit code 0 when it connected, 2 when it could not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) { return 2; }
    signal(SIGPIPE, SIG_IGN);
    std::string input;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) { break; }
        input.append(buf, static_cast<std::size_t>(n));
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) { return 2; }
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = write(fd, input.data() + sent, input.size() - sent);
        if (n <= 0) { break; }  // the other side refused us
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (read(fd, buf, sizeof buf) > 0) {}
    close(fd);
    return 0;
}
