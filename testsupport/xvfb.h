#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, with no TCP
// listener, stopped by its process id. Programs under test reach it through DISPLAY.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testsupport/process.h"

namespace testsupport {

class Xvfb {
public:
    // Starts Xvfb with one screen of width × height at 24 bits; ok() says whether it came up.
    explicit Xvfb(int width = 1920, int height = 1080);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    [[nodiscard]] bool ok() const noexcept { return !display_.empty(); }
    [[nodiscard]] const std::string& display() const noexcept { return display_; }  // ":N"
    [[nodiscard]] Env env() const { return {{"DISPLAY", display_}}; }
    // Sets DISPLAY in this process, so in-process clients find the server.
    void use_here() const;

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// A second display in front of an Xvfb that passes every connection through and keeps the bytes
// the clients sent: shows what a program wrote to its display connection. It takes a free display
// number the way X servers do (a lock file holding our process id), so no Xvfb picks it meanwhile.
class XTap {
public:
    explicit XTap(const Xvfb& server);
    ~XTap();
    XTap(const XTap&) = delete;
    XTap& operator=(const XTap&) = delete;

    [[nodiscard]] bool ok() const noexcept { return listener_ >= 0; }
    [[nodiscard]] Env env() const { return {{"DISPLAY", display_}}; }
    // Everything the clients have sent so far, all connections in one.
    [[nodiscard]] std::string sent() const;
    // Connections accepted so far.
    [[nodiscard]] int connections() const noexcept { return connections_.load(); }

private:
    void run(const std::string& server_socket);

    int listener_ = -1;
    int number_ = -1;
    std::string display_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::string sent_;  // under lock_
    std::thread thread_;
};

}  // namespace testsupport
