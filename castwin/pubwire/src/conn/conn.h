#pragma once
// A publishing RTMP connection over TCP ("rtmp://") or TLS ("rtmps://"): opening (resolve,
// connect, handshake, command exchange up to "NetStream.Publish.Start") within time limits and
// interruptible by a stop flag, then media and metadata messages, flushing, servicing and goodbye.
// One thread at a time uses a connection (the publisher hands it from thread to thread under its
// own lock); nothing happens between its calls. Once the TLS handshake is done the socket is
// non-blocking and every wait is a poll with its own time limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "amf/amf.h"
#include "chunk/chunk.h"
#include "conn/answer.h"
#include "conn/target.h"

typedef struct ssl_st SSL;

namespace pubwire::conn {

// Time limits of one connection. The defaults are the product's; tests shorten them.
struct Limits {
    std::chrono::milliseconds connect{6000};        // per TCP connect attempt
    std::chrono::milliseconds read{5000};           // one blocking read
    std::chrono::milliseconds write{10000};         // one write, from the first byte that could not go at once
    std::chrono::milliseconds answer{20000};        // from "connect" to the publish being answered
    std::chrono::milliseconds goodbye_write{2000};  // write limit while saying goodbye
};

// Addresses tried per connection at most.
inline constexpr std::size_t max_addresses = 3;
// Window Acknowledgement Size the publisher announces.
inline constexpr std::uint32_t ack_window = 2500000;
// Reads that one service call makes at most, so that a server that keeps sending cannot keep the
// worker from writing.
inline constexpr int max_service_reads = 16;

class Conn;
using ConnPtr = std::unique_ptr<Conn>;

struct Opened {
    ConnPtr conn;   // set on success
    ConnFail fail;  // meaningful when conn is null
};

class Conn {
public:
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    [[nodiscard]] static Opened open(const Target& target, const std::atomic<bool>& stop, const Limits& limits = {});

    void command(std::uint8_t chunk_stream, std::uint32_t message_stream, const std::vector<amf::Amf>& values);
    // False when the message cannot be written (a body of more than 0xFFFFFF bytes). The first
    // form copies the body; the second sends it from where it lies, holding it until it has been
    // written, so every destination of one packet shares the one buffer.
    bool media(bool video, std::uint32_t timestamp_ms, std::span<const std::uint8_t> body);
    bool media(bool video, std::uint32_t timestamp_ms, const chunk::Shared& body);
    void metadata(std::span<const std::uint8_t> body);
    [[nodiscard]] std::optional<ConnFail> flush();
    // Writes what the socket takes at once, without waiting; the rest stays queued, and the next
    // flush (or send_now) carries on from the first byte that did not go. Over TLS it writes
    // nothing: a TLS write that could not finish must be repeated as it was, so only flush does.
    [[nodiscard]] std::optional<ConnFail> send_now();
    // Bytes queued and not yet written.
    [[nodiscard]] bool pending() const noexcept { return !out_.empty(); }
    // A plain TCP connection, which send_now writes to.
    [[nodiscard]] bool plain() const noexcept { return ssl_ == nullptr; }
    [[nodiscard]] std::optional<ConnFail> service();
    // A command, nothing (handled or ignored), or a failure.
    [[nodiscard]] std::variant<std::monostate, Said, ConnFail> on_message(const chunk::RtmpMessage& message);
    // Unpublishes and closes, ignoring every error.
    static void goodbye(ConnPtr conn, std::string_view key);

    [[nodiscard]] std::uint64_t bytes_out() const noexcept { return bytes_out_; }
    // Bytes received from the server so far, handshake included.
    [[nodiscard]] std::uint64_t bytes_in() const noexcept { return reader_.received; }
    [[nodiscard]] std::uint32_t stream_id() const noexcept { return stream_id_; }

private:
    struct Io {
        long n = 0;              // bytes; 0 at the end of the stream
        int err = 0;             // when n < 0
        bool want_read = false;  // with EAGAIN: TLS must read before it can go on (or write, for a read)
    };

    Conn(int fd, SSL* ssl, const Target& target, const Limits& limits);
    // Non-blocking: EAGAIN when nothing can be done now.
    Io read_some(std::uint8_t* buf, std::size_t n);
    Io write_some(const std::uint8_t* buf, std::size_t n);
    // Waits up to `limit` for something to read; EAGAIN when the time ran out.
    Io read_within(std::uint8_t* buf, std::size_t n, std::chrono::milliseconds limit);
    // Writes all n bytes, or gives the error (EAGAIN when the limit ran out). The limit counts
    // from the first byte that could not be written at once, across partial writes.
    int write_all(const std::uint8_t* buf, std::size_t n, std::chrono::milliseconds limit);
    [[nodiscard]] std::optional<ConnFail> flush_within(std::chrono::milliseconds limit);
    // Writes the queued pieces from where the last write stopped with as few system calls as the
    // socket allows (one, unless it fills up); the error as write_all gives it. Without a limit it
    // never waits: EAGAIN when the socket is full, the rest left queued.
    int write_gathered(std::optional<std::chrono::milliseconds> limit);
    // Removes the key and the URL from a text that came from the server.
    std::string scrub(std::string text) const;
    std::optional<ConnFail> answer(const Said& said, Phase& phase);
    // The steps of opening once the socket (and TLS) are up.
    [[nodiscard]] std::optional<ConnFail> handshake();
    [[nodiscard]] std::optional<ConnFail> send_connect(const Target& target);
    [[nodiscard]] std::optional<ConnFail> await_publish_start(const std::atomic<bool>& stop);

    chunk::ChunkReader reader_;
    chunk::Gather out_;
    std::size_t written_pieces_ = 0;  // pieces of out_ already written whole
    std::size_t written_bytes_ = 0;   // bytes written of the piece after them
    std::vector<std::uint8_t> tls_out_;  // the queued pieces in one buffer, for TLS to encrypt
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    chunk::ChunkWriter writer_;
    std::uint64_t window_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::uint32_t stream_id_ = 1;
    bool bandwidth_answered_ = false;
    std::string key_, url_;
    Limits limits_;
};

// Once per process, without exit-time cleanup: workers may outlive the caller's main.
void init_tls();

}  // namespace pubwire::conn
