#pragma once
// RTMP test servers on 127.0.0.1: a private nginx with the RTMP module that records every
// published stream into its temp folder, a test certificate authority made with the openssl
// command, and a TLS front (stunnel) that puts RTMPS before a plain RTMP port. Each runs as a
// child process and is stopped by its process id.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// A free TCP port on 127.0.0.1 (bound and released; taken again by the server soon after).
std::uint16_t free_port();
// Whether a TCP connect to 127.0.0.1:port succeeds.
bool port_open(std::uint16_t port);

class RtmpServer {
public:
    // Starts nginx and waits until it listens; see ok() and error().
    RtmpServer();
    ~RtmpServer();
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;

    // Whether nginx and its RTMP module are installed here.
    [[nodiscard]] static bool available();

    [[nodiscard]] bool ok() const noexcept { return child_ != nullptr; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // rtmp://127.0.0.1:<port>/<app>; "live" records every stream, "closed" refuses every publish.
    [[nodiscard]] std::string url(const std::string& app = "live") const;
    // The file nginx records a stream published under `key` to.
    [[nodiscard]] std::string recording(const std::string& key) const;
    [[nodiscard]] std::string error_log() const;

    // Ends nginx at once (SIGKILL), as a crash would.
    void kill();
    // Ends nginx in order (SIGQUIT lets it finish its recordings), waiting for the end.
    void stop();
    // Freezes nginx (SIGSTOP) as a hung server: its connections stay open and nothing is read.
    void freeze();
    // Lets a frozen nginx go on (SIGCONT).
    void thaw();
    // Starts it again on the same port and folder; false when it does not come up.
    bool restart();

private:
    bool start();

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> child_;
    std::string error_;
};

// A certificate authority and one server certificate signed by it, made in a temp folder.
class TestCa {
public:
    // `names` become the server certificate's subject alternative names, for example
    // {"DNS:localhost"} or {"IP:127.0.0.1"}.
    explicit TestCa(const std::vector<std::string>& names);
    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] std::string ca_file() const { return dir_.file("ca.pem"); }
    [[nodiscard]] std::string cert_file() const { return dir_.file("server.pem"); }
    [[nodiscard]] std::string key_file() const { return dir_.file("server.key"); }

private:
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

// TLS on a free port of 127.0.0.1 in front of a plain port, with the given certificate.
class TlsFront {
public:
    TlsFront(std::uint16_t backend_port, const TestCa& ca);
    ~TlsFront();
    [[nodiscard]] static bool available();
    [[nodiscard]] bool ok() const noexcept { return child_ != nullptr; }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Child> child_;
    std::string error_;
};

}  // namespace testsupport
