#pragma once
// A scripted RTMP server on 127.0.0.1 for tests: each accepted connection runs the script on the
// server's own thread, one connection after another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amf/amf.h"
#include "chunk/chunk.h"
#include "conn/answer.h"

namespace pubwire::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer();

    // Reads C0 C1, answers S0 (first_byte) S1 S2 and reads C2. False when the client went away.
    bool handshake(std::uint8_t first_byte = 3);
    // Next complete message from the client; none when it closed or the time ran out.
    std::optional<chunk::RtmpMessage> next(std::chrono::milliseconds timeout = 5s);
    // Next command (type 20), skipping every other message; none as above.
    std::optional<conn::Said> next_command(std::chrono::milliseconds timeout = 5s);
    void send(std::uint8_t csid, std::uint8_t type, std::uint32_t stream, const Bytes& payload, std::uint32_t ts = 0);
    void send_command(std::uint32_t stream, const std::vector<amf::Amf>& values, std::uint8_t csid = 3);
    void send_raw(const Bytes& bytes);
    // Answers connect, createStream (with the stream id value) and publish (with Publish.Start).
    bool accept_publish(std::optional<amf::Amf> stream_id = amf::Amf::num(1));
    // Reads until the client closes or the time runs out.
    void drain(std::chrono::milliseconds timeout = 5s);
    // Every byte the client sends from now until it closes (or the time runs out), unparsed:
    // what the reader already holds must be nothing.
    Bytes read_rest(std::chrono::milliseconds timeout = 10s);
    // Closes with a reset (RST) rather than an orderly end.
    void reset();
    void close();
    [[nodiscard]] int fd() const noexcept { return fd_; }

    Bytes c0c1, s1, c2;
    std::vector<chunk::RtmpMessage> messages;  // every message read
    chunk::ChunkReader reader;
    chunk::ChunkWriter writer;

private:
    int fd_ = -1;
};

class FakeServer {
public:
    using Script = std::function<void(Peer&)>;
    // Each connection runs the script; `connections` scripts are run at most.
    explicit FakeServer(Script script, int connections = 1);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::string url(const std::string& app = "live") const;
    // Stops accepting and waits for the running script to end.
    void join();
    [[nodiscard]] int accepted() const noexcept { return accepted_.load(); }

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections (bound, then closed).
std::uint16_t refused_port();

amf::Amf status_object(const std::string& level, const std::string& code);

}  // namespace pubwire::testing
