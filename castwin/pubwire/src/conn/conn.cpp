/*
 * Opens a publishing RTMP connection and carries its traffic afterwards. Conn::open resolves and
 * connects the target, optionally starts TLS over a custom socket BIO, and switches the socket to
 * non-blocking. It then runs the handshake, the connect command and the exchange up to the publish
 * start; only a Conn that got that far is handed back. After that the caller queues media and
 * metadata into out_ through writer_, pushes them with send_now or flush, and calls service to
 * read server messages; on_message queues control replies and acknowledgements into the same
 * buffer. goodbye queues the closing commands, flushes them and shuts the socket down.
 */
#include "conn/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/net/net.h"

namespace pubwire::conn {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using amf::Amf;

// Chunk stream ids for control messages, commands, audio, video and stream-level messages
// respectively.
constexpr std::uint8_t cs_control = 2, cs_command = 3, cs_audio = 4, cs_video = 6, cs_stream = 8;
constexpr std::size_t handshake_bytes = 1536;

void set_time_limit(int fd, int option, milliseconds limit) {
    // Clamped to 1 ms because a zero timeval turns the socket time limit off; 2500 ms becomes 2 s
    // and 500000 us.
    const auto ms = std::max<long long>(limit.count(), 1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    (void)::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A socket BIO that sends without SIGPIPE: a peer that hangs up must give EPIPE, never a
// SIGPIPE that ends the caller's process.
int bio_write(BIO* bio, const char* data, int n) {
    // The socket descriptor is carried in the BIO's data pointer, set by start_tls.
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t r = platform::net::send_no_signal(fd, data, static_cast<std::size_t>(n));
    // Would-block and interrupted sends set the retry flag, so SSL reports SSL_ERROR_WANT_WRITE
    // and the caller waits and tries again instead of failing.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(r);
}

int bio_read(BIO* bio, char* data, int n) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t r = ::recv(fd, data, static_cast<std::size_t>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(r);
}

// Only a flush request is acknowledged as done; every other control request answers 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
    // Built once on first use. A null method means creation failed, which start_tls treats as TLS
    // being unable to start.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pubwire socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// Connects one address within the time limit; the stop flag is looked at while waiting.
// Gives the socket, or -errno (-EINTR with `stopped` set when the flag was raised).
int connect_one(const addrinfo* ai, milliseconds limit, const std::atomic<bool>& stop, bool& stopped) {
    const int fd = platform::net::open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
    if (fd < 0) return -errno;
    // An immediate success switches the socket to blocking, as the wait path below does, so the
    // blocking TLS start in open sees a blocking socket either way.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        set_nonblocking(fd, false);
        return fd;
    }
    if (errno != EINPROGRESS) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (stop.load()) {
            stopped = true;
            ::close(fd);
            return -EINTR;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ::close(fd);
            return -ETIMEDOUT;
        }
        pollfd p{fd, POLLOUT, 0};
        // Each poll waits at most 50 ms, so a raised stop flag is seen within about that time even
        // with a long connect limit.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (r < 0 && errno != EINTR) {
            const int e = errno;
            ::close(fd);
            return -e;
        }
        if (r <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says the attempt ended; SO_ERROR tells whether it connected, and a
        // failed getsockopt reports its own errno instead.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            ::close(fd);
            return -err;
        }
        set_nonblocking(fd, false);
        return fd;
    }
}

// Counts handshakes across all connections, so two seeds taken in the same nanosecond still
// differ.
std::atomic<std::uint64_t> handshake_calls{0};

// C1's random part: xorshift64 seeded from the wall clock and a per-call value.
void fill_random(std::uint8_t* out, std::size_t n) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    // ORing in 1 makes the clock seed odd and so non-zero, and the check below guards the xor with
    // the counter, since xorshift stuck at zero would only produce zeros.
    std::uint64_t state = ns > 0 ? static_cast<std::uint64_t>(ns) | 1 : 1;
    state ^= (handshake_calls.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    if (state == 0) state = 1;
    for (std::size_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Each byte is taken from bits 24 to 31 of the state after one xorshift step.
        out[i] = static_cast<std::uint8_t>(state >> 24);
    }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again. An empty pattern would match everywhere and is refused above.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Waits until the socket can be read (or written) or the deadline passes; false on the deadline.
bool wait_ready(int fd, bool read, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so a remaining 0.4 ms still polls for 1 ms instead of ending the wait early;
        // the cap keeps the count within an int.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0) return true;  // an error or hang-up shows at the next read or write
        // A poll failure other than EINTR is reported as ready so that the following read or write
        // surfaces its errno; EINTR polls again with the time left.
        if (r < 0 && errno != EINTR) return true;
    }
}

// Every address of the target, every IPv4 address before every IPv6 address, order kept
// otherwise; the list is freed with the object.
struct Addresses {
    addrinfo* list = nullptr;
    std::vector<const addrinfo*> ordered;
    Addresses() = default;
    Addresses(const Addresses&) = delete;
    Addresses& operator=(const Addresses&) = delete;
    ~Addresses() {
        if (list != nullptr) ::freeaddrinfo(list);
    }
};

std::optional<ConnFail> resolve(const Target& target, Addresses& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string port = std::to_string(target.port);
    if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &out.list) != 0) {
        // On a lookup failure the list pointer is reset, so the destructor frees nothing.
        out.list = nullptr;
        return ConnFail{FailKind::unreachable, "the server's name was not found"};
    }
    for (const addrinfo* a = out.list; a != nullptr; a = a->ai_next) out.ordered.push_back(a);
    // The comparator only says that an IPv4 address comes before a non-IPv4 one, and stable_sort
    // keeps the resolver's order within each family: v6a, v4a, v6b, v4b becomes v4a, v4b, v6a,
    // v6b.
    std::stable_sort(out.ordered.begin(), out.ordered.end(), [](const addrinfo* a, const addrinfo* b) {
        return a->ai_family == AF_INET && b->ai_family != AF_INET;
    });
    if (out.ordered.empty()) return ConnFail{FailKind::unreachable, "the server's name has no address"};
    return std::nullopt;
}

// Resolves the target and connects to the first of its addresses that answers, trying
// `max_addresses` at most: the blocking socket, or why not.
std::variant<int, ConnFail> connect_to(const Target& target, const std::atomic<bool>& stop, const Limits& limits) {
    Addresses addrs;
    if (auto f = resolve(target, addrs)) return std::move(*f);
    int last_err = 0;
    // Only the first max_addresses addresses are tried. The stop flag is checked before each one,
    // and a stop during an attempt ends the whole loop.
    for (std::size_t i = 0; i < addrs.ordered.size() && i < max_addresses; ++i) {
        if (stop.load()) return ConnFail{FailKind::stopped, {}};
        bool stopped = false;
        const int r = connect_one(addrs.ordered[i], limits.connect, stop, stopped);
        if (stopped) return ConnFail{FailKind::stopped, {}};
        if (r >= 0) return r;
        last_err = -r;
    }
    // The text comes from the last address tried, so earlier failures do not show in it.
    return ConnFail{FailKind::unreachable, io_words(last_err)};
}

// No delay for small writes, a send buffer, and time limits for the blocking part of opening;
// their failures are ignored.
void set_socket_options(int fd, const Limits& limits) {
    const int one = 1;
    const int sndbuf = 131072;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    // These limits cover the blocking TLS start; once open switches to non-blocking, waits use
    // poll deadlines instead.
    set_time_limit(fd, SO_RCVTIMEO, limits.read);
    set_time_limit(fd, SO_SNDTIMEO, limits.write);
}

// TLS on a connected socket, always verifying the chain against the trust store and the host
// name (or the address, for an address literal, which gets no server name indication). The
// socket stays the caller's to close.
std::variant<SSL*, ConnFail> start_tls(int fd, const std::string& host) {
    init_tls();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    bool ready = ctx != nullptr && socket_method() != nullptr;
    if (ready) {
        // The verify mode and options are set even when the version floor or the trust store load
        // failed, but ready is already false then and the context is freed unused.
        ready = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 && SSL_CTX_set_default_verify_paths(ctx) == 1;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    SSL* ssl = ready ? SSL_new(ctx) : nullptr;
    if (ctx != nullptr) SSL_CTX_free(ctx);  // the SSL keeps its own reference
    // The BIO is made only after the SSL exists. SSL_set_bio below hands it to the SSL, and it is
    // freed separately only when it was not handed over.
    BIO* bio = ssl != nullptr ? BIO_new(socket_method()) : nullptr;
    ready = ready && ssl != nullptr && bio != nullptr;
    if (ready) {
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl, bio, bio);
        in_addr v4{};
        // An IPv4 literal is checked against the certificate's addresses and sends no server name.
        // Any other host is matched as a name with no partial wildcards and is also sent as the
        // server name.
        if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
            ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ready = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
        }
    } else if (bio != nullptr) {
        BIO_free(bio);
    }
    if (!ready) {
        // Clearing the thread's error queue keeps stale entries from being read as the cause of a
        // later SSL call's failure.
        ERR_clear_error();
        if (ssl != nullptr) SSL_free(ssl);
        return ConnFail{FailKind::unreachable, "this computer's TLS would not start"};
    }
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        const std::string text = "the secure connection was not accepted";
        // The status keeps the plain text; why the certificate was refused is for the log.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            const std::string line = "pubwire: " + host + ": " + text + " (" + X509_verify_cert_error_string(verify) + ")\n";
            [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), line.size());
        }
        ERR_clear_error();
        SSL_free(ssl);
        return ConnFail{FailKind::unreachable, text};
    }
    return ssl;
}

}  // namespace

void init_tls() {
    static std::once_flag once;
    // call_once makes the library set-up run a single time, however many threads open connections
    // at once.
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

Conn::Conn(int fd, SSL* ssl, const Target& target, const Limits& limits)
    : fd_(fd), ssl_(ssl), key_(target.key), url_(target.url), limits_(limits) {}

Conn::~Conn() {
    // The SSL is freed before the socket is closed because its BIO reads and writes through that
    // descriptor; the BIO itself never closes it.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

std::string Conn::scrub(std::string text) const {
    // The URL is replaced before the key, so a URL that holds the key is hidden whole as [url]. An
    // empty URL or key leaves the text unchanged.
    replace_all(text, url_, "[url]");
    replace_all(text, key_, "[key]");
    return text;
}

Conn::Io Conn::read_some(std::uint8_t* buf, std::size_t n) {
    if (ssl_ == nullptr) {
        const ssize_t r = ::recv(fd_, buf, n, 0);
        // A failed plain read reports its errno with want_read set, so read_within polls for
        // input; 0 is the peer's end of stream.
        return r < 0 ? Io{-1, errno, true} : Io{static_cast<long>(r), 0};
    }
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    if (r > 0) return {r, 0};
    const int saved = errno;
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_ZERO_RETURN: return {0, 0};
    // TLS may need to write before it can read, so want_read tells the waiting caller which
    // direction to poll.
    case SSL_ERROR_WANT_READ: return {-1, EAGAIN, true};
    case SSL_ERROR_WANT_WRITE: return {-1, EAGAIN, false};
    // A system call failure with errno 0 is an end of stream without close_notify and is reported
    // like a normal end, as 0.
    case SSL_ERROR_SYSCALL: ERR_clear_error(); return saved != 0 ? Io{-1, saved, true} : Io{0, 0};
    default: ERR_clear_error(); return {-1, io_other};
    }
}

Conn::Io Conn::write_some(const std::uint8_t* buf, std::size_t n) {
    if (ssl_ == nullptr) {
        const ssize_t r = platform::net::send_no_signal(fd_, buf, n);
        if (r < 0) return {-1, errno};
        // A send that took no bytes is reported as io_write_zero, which the callers' loops treat
        // as a failure rather than a retry.
        if (r == 0) return {-1, io_write_zero};
        return {static_cast<long>(r), 0};
    }
    ERR_clear_error();
    const int r = SSL_write(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    if (r > 0) return {r, 0};
    const int saved = errno;
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ: return {-1, EAGAIN, true};
    case SSL_ERROR_WANT_WRITE: return {-1, EAGAIN, false};
    // A system call failure with no errno, or a TLS close from the peer, is reported as EPIPE,
    // which gets the same words as a cut connection.
    case SSL_ERROR_SYSCALL: ERR_clear_error(); return {-1, saved != 0 ? saved : EPIPE};
    case SSL_ERROR_ZERO_RETURN: return {-1, EPIPE};
    default: ERR_clear_error(); return {-1, io_other};
    }
}

// The deadline is set once for the whole call. Each would-block result polls in the direction SSL
// asked for, and the deadline passing gives EAGAIN.
Conn::Io Conn::read_within(std::uint8_t* buf, std::size_t n, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const Io io = read_some(buf, n);
        if (io.n >= 0 || (io.err != EAGAIN && io.err != EWOULDBLOCK && io.err != EINTR)) return io;
        if (!wait_ready(fd_, io.want_read, deadline)) return {-1, EAGAIN};
    }
}

// Returns 0 when all n bytes went out, else the error number. The deadline starts only at the
// first would-block, so time spent while the peer keeps accepting is not counted.
int Conn::write_all(const std::uint8_t* buf, std::size_t n, milliseconds limit) {
    std::optional<Clock::time_point> deadline;
    while (n > 0) {
        const Io io = write_some(buf, n);
        if (io.n > 0) {
            buf += io.n;
            n -= static_cast<std::size_t>(io.n);
            continue;
        }
        if (io.err != EAGAIN && io.err != EWOULDBLOCK && io.err != EINTR) return io.err;
        // Started once: a peer that takes a trickle now and then does not restart it.
        if (!deadline) deadline = Clock::now() + limit;
        if (!wait_ready(fd_, io.want_read, *deadline)) return EAGAIN;
    }
    return 0;
}

// Sends the pieces of out_ with gathered writes, resuming from written_pieces_ and written_bytes_
// so that a partial send from an earlier call is not repeated. With no limit it never waits: EINTR
// is retried at once, and a would-block returns EAGAIN with progress kept. Returns 0 when every
// piece is out, else the error number.
int Conn::write_gathered(std::optional<milliseconds> limit) {
    constexpr std::size_t batch = 128;  // pieces per call: a video frame's chunks fit easily
    iovec iov[batch];
    std::optional<Clock::time_point> deadline;
    const std::size_t pieces = out_.pieces();
    while (written_pieces_ < pieces) {
        std::size_t n = 0;
        for (std::size_t i = written_pieces_; i < pieces && n < batch; ++i, ++n) {
            const auto p = out_.piece(i);
            // Only the first piece of a batch can already be partly sent.
            const std::size_t skip = i == written_pieces_ ? written_bytes_ : 0;
            iov[n].iov_base = const_cast<std::uint8_t*>(p.data() + skip);
            iov[n].iov_len = p.size() - skip;
        }
        const ssize_t r = platform::net::send_gathered(fd_, iov, n);
        if (r > 0) {
            auto left = static_cast<std::size_t>(r);
            bytes_out_ += left;
            // Walks the sent count over the pieces. With pieces of 100, 200 and 50 bytes and 250
            // bytes sent from the start, the first piece is finished with 150 left, which stops
            // inside the second, so written_pieces_ becomes 1 and written_bytes_ becomes 150.
            while (left > 0) {
                const std::size_t rest = out_.piece(written_pieces_).size() - written_bytes_;
                if (left < rest) {
                    written_bytes_ += left;
                    break;
                }
                left -= rest;
                ++written_pieces_;
                written_bytes_ = 0;
            }
            continue;
        }
        const int err = r == 0 ? io_write_zero : errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return err;
        if (!limit) {
            if (err == EINTR) continue;
            return EAGAIN;
        }
        // Started once: a peer that takes a trickle now and then does not restart it.
        if (!deadline) deadline = Clock::now() + *limit;
        // write_gathered runs only on plain sockets (the TLS path flattens first), so the wait is
        // always for writing.
        if (!wait_ready(fd_, false, *deadline)) return EAGAIN;
    }
    return 0;
}

Opened Conn::open(const Target& target, const std::atomic<bool>& stop, const Limits& limits) {
    auto connected = connect_to(target, stop, limits);
    // A failed connect or TLS start gives no Conn. From the Conn's construction on, its destructor
    // closes the socket on any later failure.
    if (auto* f = std::get_if<ConnFail>(&connected)) return Opened{nullptr, std::move(*f)};
    const int fd = std::get<int>(connected);
    set_socket_options(fd, limits);

    SSL* ssl = nullptr;
    if (target.tls) {
        auto secured = start_tls(fd, target.host);
        if (auto* f = std::get_if<ConnFail>(&secured)) {
            ::close(fd);
            return Opened{nullptr, std::move(*f)};
        }
        ssl = std::get<SSL*>(secured);
    }

    // From here on every wait is a poll with its own limit (a blocking write's time limit would
    // start again after each partial write).
    ConnPtr c(new Conn(fd, ssl, target, limits));
    set_nonblocking(fd, true);

    // These steps run in this order: the handshake before any chunk, and the connect command
    // before the answers it leads to are awaited.
    if (auto f = c->handshake()) return Opened{nullptr, std::move(*f)};
    if (auto f = c->send_connect(target)) return Opened{nullptr, std::move(*f)};
    if (auto f = c->await_publish_start(stop)) return Opened{nullptr, std::move(*f)};
    return Opened{std::move(c), {}};
}

std::optional<ConnFail> Conn::handshake() {
    // C0 C1, S0 S1, C2 (= S1), S2.
    std::vector<std::uint8_t> block(1 + handshake_bytes, 0);
    // The version byte. Bytes 1 to 8 of C1 stay zero, and the random part fills the remaining 1528
    // bytes, from index 9 to the end of the 1537-byte block.
    block[0] = 3;
    fill_random(block.data() + 9, handshake_bytes - 8);
    const auto failed = [](int err) { return ConnFail{FailKind::unreachable, "no RTMP handshake (" + io_words(err) + ")"}; };
    const auto read_exact = [&](std::uint8_t* p, std::size_t n) -> int {
        while (n > 0) {
            const Io io = read_within(p, n, limits_.read);
            if (io.n < 0) return io.err;
            if (io.n == 0) return io_end_of_stream;
            p += io.n;
            n -= static_cast<std::size_t>(io.n);
        }
        return 0;
    };
    if (const int e = write_all(block.data(), block.size(), limits_.write)) return failed(e);
    // S0 and S1 are read over C0 and C1 in the same block, so the block then holds the server's
    // S1.
    if (const int e = read_exact(block.data(), block.size())) return failed(e);
    if (block[0] != 3) return ConnFail{FailKind::unreachable, "the server does not speak RTMP"};
    // Sends the server's S1 back unchanged as C2.
    if (const int e = write_all(block.data() + 1, handshake_bytes, limits_.write)) return failed(e);
    // S2 is read only to consume it; its contents are not compared with C1.
    if (const int e = read_exact(block.data() + 1, handshake_bytes)) return failed(e);
    // The server counts every byte it receives toward the acknowledgement window, handshake
    // included, and so do we: S0 (the version byte, 1) + S1 (1536) + S2 (1536) = 3073.
    reader_.received += 1 + 2 * handshake_bytes;
    return std::nullopt;
}

std::optional<ConnFail> Conn::send_connect(const Target& target) {
    std::vector<std::uint8_t> payload;
    // The chunk size message is queued before writer_.chunk_size changes, so it is itself chunked
    // with the old size, while the connect command after it uses 4096.
    put_be32(payload, 4096);
    writer_.write(out_, cs_control, 0, 1, 0, payload);  // Set Chunk Size
    writer_.chunk_size = 4096;
    // Transaction 1 is the number answer looks for in the server's _result or _error to connect.
    command(cs_command, 0,
            {Amf::str("connect"), Amf::num(1),
             Amf::object({{"app", Amf::str(target.app)},
                          {"type", Amf::str("nonprivate")},
                          {"flashVer", Amf::str("FMLE/3.0 (compatible; FMSc/1.0)")},
                          {"swfUrl", Amf::str(target.url)},
                          {"tcUrl", Amf::str(target.url)}})});
    return flush();
}

std::optional<ConnFail> Conn::await_publish_start(const std::atomic<bool>& stop) {
    // Each answer moves the phase on: connect -> createStream -> publish -> live.
    const auto deadline = Clock::now() + limits_.answer;
    Phase phase = Phase::connect;
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
        if (stop.load()) return ConnFail{FailKind::stopped, {}};
        if (Clock::now() >= deadline) {
            if (phase == Phase::publish) return ConnFail{FailKind::stalled, "no answer to the publish"};
            return ConnFail{FailKind::unreachable, "the server did not finish connecting"};
        }
        const Io io = read_within(buf.data(), buf.size(), limits_.read);
        if (io.n < 0) {
            if (io_retryable(io.err)) continue;
            // The phase decides the fail kind, so the same lost connection reads as unreachable
            // before the publish and as a refused key after it.
            return closed_at(phase, io_words(io.err));
        }
        if (io.n == 0) return closed_at(phase, "the connection was closed");
        reader_.push(std::span(buf.data(), static_cast<std::size_t>(io.n)));
        for (;;) {
            auto next = reader_.next();
            // Every complete message in the pushed bytes is handled before the next read; NeedMore
            // means the rest has not arrived yet.
            if (std::holds_alternative<chunk::NeedMore>(next)) break;
            if (auto* e = std::get_if<chunk::ReadError>(&next)) return ConnFail{FailKind::stalled, e->text};
            auto handled = on_message(std::get<chunk::RtmpMessage>(next));
            if (auto* f = std::get_if<ConnFail>(&handled)) return std::move(*f);
            if (auto* said = std::get_if<Said>(&handled)) {
                if (auto f = answer(*said, phase)) return f;
            }
        }
        // Replies queued by on_message and answer are sent before the next read. A stall keeps its
        // kind, while other write failures are judged by phase, like a closed connection.
        if (auto f = flush()) {
            if (f->kind == FailKind::stalled) return f;
            return closed_at(phase, f->text);
        }
        // Returns only after the replies from the same batch were flushed.
        if (phase == Phase::live) return std::nullopt;
    }
}

std::optional<ConnFail> Conn::answer(const Said& said, Phase& phase) {
    // Transaction numbers 1, 4 and 5 match those sent with connect, createStream and publish.
    // Replies to 2 and 3, or to any other number, are ignored.
    const std::int64_t txn = whole(said.txn);
    if (said.name == "close") return closed_at(phase, "the server said close");
    if (said.name == "_result") {
        // Only a _result in the matching phase counts; a repeat after the phase moved on, or one
        // that arrives out of phase, is ignored.
        if (txn == 1 && phase == Phase::connect) {
            std::vector<std::uint8_t> payload;
            put_be32(payload, ack_window);
            // Sends ack_window as the acknowledgement window before the stream set-up commands;
            // all four go out at the next flush in await_publish_start.
            writer_.write(out_, cs_control, 0, 5, 0, payload);
            command(cs_command, 0, {Amf::str("releaseStream"), Amf::num(2), Amf::nil(), Amf::str(key_)});
            command(cs_command, 0, {Amf::str("FCPublish"), Amf::num(3), Amf::nil(), Amf::str(key_)});
            command(cs_command, 0, {Amf::str("createStream"), Amf::num(4), Amf::nil()});
            phase = Phase::create;
        } else if (txn == 4 && phase == Phase::create) {
            stream_id_ = 1;
            // values[0] is the transaction number and values[2] the new stream id. An absent,
            // non-number or out-of-range id keeps 1, and 3.0 gives stream 3 (any fraction is cut).
            if (said.values.size() >= 3 && said.values[2].kind == amf::Kind::number) {
                const double id = said.values[2].number;
                if (id >= 0.0 && id < 4000000000.0) stream_id_ = static_cast<std::uint32_t>(id);
            }
            command(cs_stream, stream_id_, {Amf::str("publish"), Amf::num(5), Amf::nil(), Amf::str(key_), Amf::str("live")});
            phase = Phase::publish;
        }
        return std::nullopt;
    }
    if (said.name == "_error") {
        // A refused connect shows the server's code when it starts with NetStream. or
        // NetConnection., otherwise the word connect, with URL and key hidden.
        if (txn == 1) return ConnFail{FailKind::address_refused, scrub(status_code(said.values).value_or("connect"))};
        if (txn == 4) return ConnFail{FailKind::address_refused, "createStream"};
        if (txn == 5) return ConnFail{FailKind::key_refused, scrub(status_code(said.values).value_or("publish"))};
        return std::nullopt;
    }
    if (said.name == "onStatus") {
        const auto code = status_code(said.values);
        // Only the exact publish start code makes the connection live. Any other status counts
        // only when status_is_error marks it; all others are ignored.
        if (code && *code == "NetStream.Publish.Start") {
            phase = Phase::live;
        } else if (status_is_error(said.values)) {
            return ConnFail{FailKind::key_refused, scrub(code.value_or(""))};
        }
    }
    return std::nullopt;
}

// Every command goes out as message type 20 with timestamp 0 on the given chunk and message
// streams.
void Conn::command(std::uint8_t chunk_stream, std::uint32_t message_stream, const std::vector<Amf>& values) {
    std::vector<std::uint8_t> body;
    body.reserve(256);
    for (const Amf& v : values) amf::write(body, v);
    writer_.write(out_, chunk_stream, 0, 20, message_stream, body);
}

// Audio and video use their own chunk streams and message types, on the stream id set by
// createStream.
bool Conn::media(bool video, std::uint32_t timestamp_ms, std::span<const std::uint8_t> body) {
    return writer_.write(out_, video ? cs_video : cs_audio, timestamp_ms, video ? 9 : 8, stream_id_, body);
}

bool Conn::media(bool video, std::uint32_t timestamp_ms, const chunk::Shared& body) {
    return writer_.write(out_, video ? cs_video : cs_audio, timestamp_ms, video ? 9 : 8, stream_id_, body);
}

void Conn::metadata(std::span<const std::uint8_t> body) { writer_.write(out_, cs_stream, 0, 18, stream_id_, body); }

std::optional<ConnFail> Conn::flush() { return flush_within(limits_.write); }

std::optional<ConnFail> Conn::flush_within(milliseconds limit) {
    // An empty buffer returns at once and leaves the progress counters as they are.
    if (out_.empty()) return std::nullopt;
    int err = 0;
    if (ssl_ != nullptr) {
        // TLS cannot take gathered writes, so the whole buffer is copied into tls_out_ and written
        // as one run; bytes_out_ is counted only when all of it succeeded.
        tls_out_.clear();
        out_.flatten(tls_out_);
        err = write_all(tls_out_.data(), tls_out_.size(), limit);
        if (err == 0) bytes_out_ += tls_out_.size();
    } else {
        err = write_gathered(limit);
    }
    // The buffer and progress are dropped even after a failure, so queued data that did not go out
    // is not tried again.
    out_.clear();
    written_pieces_ = 0;
    written_bytes_ = 0;
    // Time-outs and would-block become stalled; any other error becomes dropped.
    if (err != 0) return ConnFail{io_retryable(err) ? FailKind::stalled : FailKind::dropped, io_words(err)};
    return std::nullopt;
}

std::optional<ConnFail> Conn::send_now() {
    // Only plain sockets send early; with TLS, data waits for the next flush.
    if (out_.empty() || ssl_ != nullptr) return std::nullopt;
    const int err = write_gathered(std::nullopt);
    // Keeps out_ and the progress counters, so a later flush or send_now resumes mid-piece instead
    // of resending.
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;  // the rest waits for a flush
    out_.clear();
    written_pieces_ = 0;
    written_bytes_ = 0;
    if (err != 0) return ConnFail{io_retryable(err) ? FailKind::stalled : FailKind::dropped, io_words(err)};
    return std::nullopt;
}

std::variant<std::monostate, Said, ConnFail> Conn::on_message(const chunk::RtmpMessage& m) {
    std::variant<std::monostate, Said, ConnFail> result;
    const auto& p = m.payload;
    switch (m.type_id) {
    case 1:
        if (p.size() >= 4) {
            // The top bit is masked off. A zero size would leave the reader unable to make
            // progress, so it ends the connection.
            const std::uint32_t size = be32(p.data()) & 0x7FFFFFFF;
            if (size == 0) return ConnFail{FailKind::stalled, "a chunk size of nothing"};
            reader_.chunk_size = size;
        }
        break;
    case 4:
        // A payload whose first two bytes are 0 and 6 is answered with 0 and 7 followed by the
        // same four bytes.
        if (p.size() >= 6 && p[0] == 0 && p[1] == 6) {
            const std::vector<std::uint8_t> pong{0x00, 0x07, p[2], p[3], p[4], p[5]};
            writer_.write(out_, cs_control, 0, 4, 0, pong);
        }
        break;
    case 5:
        // window_ is the server's acknowledgement window, checked after every message below.
        if (p.size() >= 4) window_ = be32(p.data());
        break;
    case 6:
        // Answered once per connection with ack_window, however many times the server sends it.
        if (!bandwidth_answered_) {
            bandwidth_answered_ = true;
            std::vector<std::uint8_t> payload;
            put_be32(payload, ack_window);
            writer_.write(out_, cs_control, 0, 5, 0, payload);
        }
        break;
    case 17:
        if (!p.empty()) {
            // The first payload byte is skipped before decoding; an empty payload is ignored.
            if (auto said = command_of(std::span(p).subspan(1))) result = std::move(*said);
        }
        break;
    case 20:
        if (auto said = command_of(p)) result = std::move(*said);
        break;
    default:
        break;
    }
    // A window_ of 0 means none was received, so no acknowledgements are sent. With window_
    // 2500000, acked_ 0 and received 2500100, an acknowledgement of 2500100 is queued and acked_
    // becomes 2500100; the count is cut to 32 bits.
    if (window_ != 0 && reader_.received - acked_ >= window_) {
        acked_ = reader_.received;
        std::vector<std::uint8_t> payload;
        put_be32(payload, static_cast<std::uint32_t>(reader_.received));
        writer_.write(out_, cs_control, 0, 3, 0, payload);
    }
    return result;
}

std::optional<ConnFail> Conn::service() {
    std::uint8_t buf[4096];
    // At most max_service_reads reads of 4096 bytes per call, so a steady stream of input cannot
    // keep the caller here forever.
    for (int reads = 0; reads < max_service_reads; ++reads) {
        const Io io = read_some(buf, sizeof buf);
        if (io.n < 0) {
            // On the non-blocking socket, would-block means there is nothing more to read now,
            // which ends this call normally.
            if (io_retryable(io.err)) break;
            return ConnFail{FailKind::dropped, io_words(io.err)};
        }
        if (io.n == 0) return ConnFail{FailKind::dropped, "the platform closed the stream"};
        reader_.push(std::span(buf, static_cast<std::size_t>(io.n)));
        for (;;) {
            auto next = reader_.next();
            if (std::holds_alternative<chunk::NeedMore>(next)) break;
            if (auto* e = std::get_if<chunk::ReadError>(&next)) return ConnFail{FailKind::stalled, e->text};
            auto handled = on_message(std::get<chunk::RtmpMessage>(next));
            if (auto* f = std::get_if<ConnFail>(&handled)) return std::move(*f);
            if (auto* said = std::get_if<Said>(&handled)) {
                // Once live, a close or an error status is a drop; other commands are ignored.
                if (said->name == "close") return ConnFail{FailKind::dropped, "the platform said close"};
                if (said->name == "onStatus" && status_is_error(said->values)) {
                    return ConnFail{FailKind::dropped, scrub(status_code(said->values).value_or(""))};
                }
            }
        }
        // A short read suggests the socket was drained, so no further read is tried.
        if (io.n < static_cast<long>(sizeof buf)) break;
    }
    // Sends the acknowledgements and other replies queued while reading.
    return flush();
}

// Takes ownership, so the Conn is destroyed and its socket closed when this returns. The closing
// commands are best effort: flush errors are ignored, and the TLS close and socket shutdown happen
// whether or not the commands were sent.
void Conn::goodbye(ConnPtr c, std::string_view key) {
    if (!c) return;
    c->command(cs_command, 0, {Amf::str("FCUnpublish"), Amf::num(6), Amf::nil(), Amf::str(std::string(key))});
    c->command(cs_command, 0, {Amf::str("deleteStream"), Amf::num(7), Amf::nil(), Amf::num(c->stream_id_)});
    (void)c->flush_within(c->limits_.goodbye_write);
    if (c->ssl_ != nullptr) {
        ERR_clear_error();
        (void)SSL_shutdown(c->ssl_);
        ERR_clear_error();
    }
    (void)::shutdown(c->fd_, SHUT_RDWR);
}

}  // namespace pubwire::conn
