/*
 * Runs scripted RTMP servers on loopback for tests. FakeServer listens on a loopback port, and a
 * background thread accepts connections one at a time, up to the given count, handing each to the
 * script as a Peer that owns the socket. Peer performs the server side of the handshake, decodes
 * incoming chunks through its reader, records each decoded message in messages and answers
 * commands through its writer. Exceptions from a script are swallowed, and the Peer closes its
 * socket when the script returns. join must run before a test reads anything a script stored,
 * because the script's thread writes those values.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/net.h"
#include "testsupport/rtmp_server.h"

namespace pubwire::testing {

using amf::Amf;

namespace {

// Retries a poll that a signal interrupts; any reported event, including hang-up or error, counts
// as readable, while a timeout or a poll error gives false.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// The timeout applies to each wait, not to the whole read. A timeout, a closed peer or an error
// gives false, with out already resized to n.
bool read_exact(int fd, Bytes& out, std::size_t n, std::chrono::milliseconds timeout) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd, timeout)) return false;
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A failure other than EINTR, or a zero-byte send, ends the write silently; the script notices
// only through its later reads.
void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = platform::net::send_no_signal(fd, p, n);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

}  // namespace

Peer::~Peer() { close(); }

void Peer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A linger of zero seconds makes close send a reset instead of an orderly shutdown.
void Peer::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

// S1 keeps its first eight bytes zero and fills the rest with a fixed pattern. S2 echoes the
// client's C1. c0c1, s1 and c2 are kept for tests to inspect.
bool Peer::handshake(std::uint8_t first_byte) {
    if (!read_exact(fd_, c0c1, 1537, 5s)) return false;
    Bytes s0s1s2(1 + 1536 + 1536, 0);
    s0s1s2[0] = first_byte;
    for (std::size_t i = 9; i < 1537; ++i) s0s1s2[i] = static_cast<std::uint8_t>(i * 31 + 7);
    s1.assign(s0s1s2.begin() + 1, s0s1s2.begin() + 1537);
    std::copy(c0c1.begin() + 1, c0c1.end(), s0s1s2.begin() + 1537);
    write_all(fd_, s0s1s2.data(), s0s1s2.size());
    return read_exact(fd_, c2, 1536, 5s);
}

// Messages already buffered in the reader are returned before the socket is read. The deadline
// spans the whole call. A read error, a timeout, a closed socket or the peer's end of stream gives
// nullopt.
std::optional<chunk::RtmpMessage> Peer::next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto got = reader.next();
        if (auto* m = std::get_if<chunk::RtmpMessage>(&got)) {
            // The client announces its chunk size; follow it like a server would.
            if (m->type_id == 1 && m->payload.size() >= 4) {
                // Big-endian 31-bit value with the top bit masked off; for example, 00 00 10 00
                // gives 4096.
                reader.chunk_size = (std::uint32_t(m->payload[0]) << 24 | std::uint32_t(m->payload[1]) << 16 |
                                     std::uint32_t(m->payload[2]) << 8 | m->payload[3]) & 0x7FFFFFFF;
            }
            // Every message is recorded, including chunk-size messages, and RecordingServer copies
            // this list.
            messages.push_back(*m);
            return *m;
        }
        if (std::holds_alternative<chunk::ReadError>(got)) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0 || !wait_readable(fd_, left)) return std::nullopt;
        std::uint8_t buf[16384];
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return std::nullopt;
        reader.push(std::span(buf, static_cast<std::size_t>(r)));
    }
}

// Skips non-command messages and any type-20 payload that command_of cannot parse; next has still
// recorded them.
std::optional<conn::Said> Peer::next_command(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = next(left);
        if (!m) return std::nullopt;
        if (m->type_id == 20) {
            if (auto said = conn::command_of(m->payload)) return said;
        }
    }
}

void Peer::send_raw(const Bytes& bytes) {
    if (fd_ >= 0) write_all(fd_, bytes.data(), bytes.size());
}

void Peer::send(std::uint8_t csid, std::uint8_t type, std::uint32_t stream, const Bytes& payload, std::uint32_t ts) {
    Bytes out;
    writer.write(out, csid, ts, type, stream, payload);
    send_raw(out);
}

void Peer::send_command(std::uint32_t stream, const std::vector<Amf>& values, std::uint8_t csid) {
    Bytes body;
    for (const Amf& v : values) amf::write(body, v);
    send(csid, 20, stream, body);
}

Amf status_object(const std::string& level, const std::string& code) {
    return Amf::object({{"level", Amf::str(level)}, {"code", Amf::str(code)}, {"description", Amf::str("")}});
}

// Any other command is ignored. With no stream_id, the createStream answer carries only the name,
// the transaction and null. The publish answer goes out on stream 1, chunk stream 5.
bool Peer::accept_publish(std::optional<Amf> stream_id) {
    for (;;) {
        auto said = next_command();
        if (!said) return false;
        const auto txn = conn::whole(said->txn);
        if (said->name == "connect") {
            send_command(0, {Amf::str("_result"), Amf::num(1), Amf::object({{"fmsVer", Amf::str("FMS/3,0,1,123")}}),
                             status_object("status", "NetConnection.Connect.Success")});
        } else if (said->name == "createStream") {
            std::vector<Amf> answer{Amf::str("_result"), Amf::num(static_cast<double>(txn)), Amf::nil()};
            if (stream_id) answer.push_back(*stream_id);
            send_command(0, answer);
        } else if (said->name == "publish") {
            send_command(1, {Amf::str("onStatus"), Amf::num(0), Amf::nil(), status_object("status", "NetStream.Publish.Start")}, 5);
            return true;
        }
    }
}

// Stops early when next fails, meaning the peer closed, a read failed or the time ran out.
void Peer::drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!next(left)) return;
    }
}

// Returns raw bytes without parsing them. It returns empty at once if the reader already holds
// bytes, because those would be missing from the result. A poll timeout or error just loops until
// the deadline.
Bytes Peer::read_rest(std::chrono::milliseconds timeout) {
    Bytes got;
    if (reader.buffered() != 0) return got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buf[65536];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return got;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return got;
        got.insert(got.end(), buf, buf + r);
    }
}

// Polling in 20 ms steps lets join's closing flag end the wait for a new connection. A failed
// accept still uses up one of the connections.
FakeServer::FakeServer(Script script, int connections) {
    const platform::net::Listener listener = platform::net::listen_loopback(8);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this, script = std::move(script), connections] {
        for (int i = 0; i < connections && !closing_.load(); ++i) {
            pollfd p{listen_fd_, POLLIN, 0};
            bool ready = false;
            while (!closing_.load() && !ready) ready = ::poll(&p, 1, 20) > 0;
            if (!ready) return;
            const int fd = platform::net::accept_connection(listen_fd_);
            if (fd < 0) continue;
            accepted_.fetch_add(1);
            Peer peer(fd);
            try {
                script(peer);
            } catch (...) {
            }
        }
    });
}

FakeServer::~FakeServer() { join(); }

// closing_ only stops the wait for new connections, so a running script is waited out in full. The
// listener is closed after the thread ends, so it is never polled once closed.
void FakeServer::join() {
    closing_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string FakeServer::url(const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
}

std::uint16_t refused_port() { return testsupport::free_port(); }

}  // namespace pubwire::testing
