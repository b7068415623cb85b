#pragma once
// Keys pressed and held on an X server through the XTEST extension, over one connection that
// stays open for the life of the object: the server releases a client's fake presses when its
// connection closes, so separate runs of a tool like xdotool cannot hold a modifier down.

#include <string>
#include <vector>

namespace testsupport {

class HeldKeys {
public:
    // Connects to the display (":N"); ok() says whether it and XTEST are there.
    explicit HeldKeys(const std::string& display);
    ~HeldKeys();  // releases what is still held, then closes the connection
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;

    [[nodiscard]] bool ok() const noexcept { return display_ != nullptr; }
    // Presses or releases the key of a keysym name ("Shift_L", "Control_R", "Alt_L"), and waits
    // until the server has it. False when the name has no key on this server.
    bool press(const std::string& keysym);
    bool release(const std::string& keysym);

private:
    bool send(const std::string& keysym, bool down);
    void send_code(unsigned code, bool down);

    void* display_ = nullptr;  // Display*, kept out of this header
    bool lost_ = false;        // the server went away (a test may stop it on purpose)
    std::vector<unsigned> held_;  // key codes: after a lost server Xlib cannot look names up
};

}  // namespace testsupport
