/*
 * Starts short-lived servers for streaming tests: an nginx with the RTMP module that records every
 * publish to "live" and refuses publishes to "closed", an openssl-made CA that signs a server
 * certificate for chosen names, and a stunnel front that takes TLS on one loopback port and
 * forwards it to a backend port. Each server picks a free loopback port, writes its configuration
 * into its own temporary directory, starts its program as a child and waits until the port accepts
 * connections. A program that fails to come up leaves an error text instead of an exception.
 */
#include "testsupport/rtmp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

constexpr const char* nginx_bin = "/usr/sbin/nginx";
constexpr const char* rtmp_module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char* openssl_bin = "/usr/bin/openssl";

// Gives the first of the two names that is executable, or an empty string when neither is;
// TlsFront::available tests for that empty result.
std::string stunnel_bin() {
    for (const char* p : {"/usr/bin/stunnel4", "/usr/bin/stunnel"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// Polls every 20 ms until the port takes a connection, the child is gone or the limit passes; kill
// with signal 0 only checks that the process still exists.
bool wait_for_port(std::uint16_t port, Child& child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_open(port)) return true;
        // A child that has already ended will never listen.
        if (::kill(child.pid(), 0) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// Binding to port 0 lets the kernel pick an unused loopback port, read back with getsockname; the
// socket is closed before returning, so the port is free but not held for the caller.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A connect that succeeds means something listens on that loopback port; the probe connection is
// closed at once.
bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool RtmpServer::available() { return ::access(nginx_bin, X_OK) == 0 && ::access(rtmp_module, R_OK) == 0; }

RtmpServer::RtmpServer() {
    std::filesystem::create_directories(dir_.path() / "rec");
    std::filesystem::create_directories(dir_.path() / "logs");
    port_ = free_port();
    std::string conf;
    conf += "load_module " + std::string(rtmp_module) + ";\n";
    // nginx stays in the foreground as a single process, so the Child is the server itself and the
    // signals of stop, kill and freeze reach it directly.
    conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "pid " + dir_.file("nginx.pid") + ";\n";
    conf += "error_log " + error_log() + " info;\n";
    conf += "events { worker_connections 256; }\n";
    conf += "rtmp {\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    chunk_size 4096;\n";
    // record all writes each stream published to live as an FLV named after its stream key, the
    // path recording() gives.
    conf += "    application live {\n      live on;\n      record all;\n      record_path " + dir_.file("rec") + ";\n    }\n";
    // Refuses every publish, as a platform refusing a key does.
    conf += "    application closed {\n      live on;\n      deny publish all;\n    }\n";
    conf += "  }\n}\n";
    dir_.write("nginx.conf", conf);
    start();
}

RtmpServer::~RtmpServer() { stop(); }

bool RtmpServer::start() {
    // Any earlier child is dropped first; when the port does not open in time, the new child is
    // not kept and error_ carries nginx's error log.
    child_.reset();
    try {
        auto child = std::make_unique<Child>(std::vector<std::string>{
            nginx_bin, "-p", dir_.path().string(), "-e", error_log(), "-c", dir_.file("nginx.conf")});
        if (!wait_for_port(port_, *child, std::chrono::seconds(10))) {
            error_ = "nginx did not listen on port " + std::to_string(port_) + ": " + TempDir::read(error_log());
            return false;
        }
        child_ = std::move(child);
        return true;
    } catch (const std::exception& e) {
        error_ = e.what();
        return false;
    }
}

std::string RtmpServer::url(const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
}

std::string RtmpServer::recording(const std::string& key) const { return dir_.file("rec/" + key + ".flv"); }

std::string RtmpServer::error_log() const { return dir_.file("logs/error.log"); }

void RtmpServer::kill() {
    if (!child_) return;
    child_->signal(SIGKILL);
    (void)child_->wait(std::chrono::seconds(5), true);
    child_.reset();
}

// Unlike kill(), SIGQUIT lets nginx finish gracefully; the child is dropped after the wait of up
// to 5 s whether or not it ended, so start() can follow.
void RtmpServer::stop() {
    if (!child_) return;
    child_->signal(SIGCONT);  // a frozen nginx would never see the SIGQUIT
    child_->signal(SIGQUIT);
    (void)child_->wait(std::chrono::seconds(5), true);
    child_.reset();
}

void RtmpServer::freeze() {
    if (child_) child_->signal(SIGSTOP);
}

void RtmpServer::thaw() {
    if (child_) child_->signal(SIGCONT);
}

// Up to 20 starts about 100 ms apart, each with its own wait for the port; port_ stays the same,
// so a url() taken before still points at the server.
bool RtmpServer::restart() {
    stop();
    // The port was just released; a few tries cover a listener still closing.
    for (int i = 0; i < 20; ++i) {
        if (start()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Three openssl steps: a self-signed P-256 CA, a server key with its signing request, and the
// server certificate the CA signs with the given names as subjectAltName. Each step needs the last
// one's files, so the first failure stops and leaves ok_ false with openssl's error text.
TestCa::TestCa(const std::vector<std::string>& names) {
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) san += (i ? "," : "") + names[i];
    dir_.write("server.ext", san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::vector<std::vector<std::string>> steps = {
        {openssl_bin, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir_.file("ca.key"), "-out", ca_file(), "-days", "2", "-subj", "/CN=pubwire test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {openssl_bin, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         key_file(), "-out", dir_.file("server.csr"), "-subj", "/CN=pubwire test server"},
        {openssl_bin, "x509", "-req", "-in", dir_.file("server.csr"), "-CA", ca_file(), "-CAkey", dir_.file("ca.key"),
         "-CAcreateserial", "-out", cert_file(), "-days", "2", "-extfile", dir_.file("server.ext")},
    };
    for (const auto& argv : steps) {
        const ProcessResult r = run_process(argv, {}, std::chrono::seconds(30));
        if (r.exit_code != 0) {
            error_ = "openssl " + argv[1] + " failed: " + r.err;
            return;
        }
    }
    ok_ = true;
}

bool TlsFront::available() { return !stunnel_bin().empty() && ::access(openssl_bin, X_OK) == 0; }

TlsFront::TlsFront(std::uint16_t backend_port, const TestCa& ca) {
    port_ = free_port();
    std::string conf;
    // With an empty pid, stunnel writes no pid file; foreground keeps it as the child process
    // itself.
    conf += "foreground = yes\npid =\n";
    conf += "output = " + dir_.file("stunnel.log") + "\n";
    conf += "[rtmps]\naccept = 127.0.0.1:" + std::to_string(port_) + "\n";
    conf += "connect = 127.0.0.1:" + std::to_string(backend_port) + "\n";
    // stunnel presents the certificate that the CA signed, so a client that trusts ca_file()
    // accepts the connection.
    conf += "cert = " + ca.cert_file() + "\nkey = " + ca.key_file() + "\n";
    dir_.write("stunnel.conf", conf);
    try {
        auto child = std::make_unique<Child>(std::vector<std::string>{stunnel_bin(), dir_.file("stunnel.conf")});
        if (!wait_for_port(port_, *child, std::chrono::seconds(10))) {
            error_ = "stunnel did not listen: " + TempDir::read(dir_.file("stunnel.log")) + child->err();
            return;
        }
        child_ = std::move(child);
    } catch (const std::exception& e) {
        error_ = e.what();
    }
}

// Only a stunnel that came up is signalled, then waited on for up to 5 s.
TlsFront::~TlsFront() {
    if (!child_) return;
    child_->signal(SIGTERM);
    (void)child_->wait(std::chrono::seconds(5), true);
}

}  // namespace testsupport
