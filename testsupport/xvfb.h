#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, with no TCP
// listener, stopped by its process id. Programs under test reach it through DISPLAY.

#include <memory>
#include <string>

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

}  // namespace testsupport
