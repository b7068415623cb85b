#pragma once
// The system-wide state of the modifier keys, as held down right now. Here it is the X server's
// keyboard state (XKB base modifiers, so latched and locked modifiers do not count) on the
// display named by DISPLAY. Alt is whichever modifier bit carries Alt_L or Alt_R in the
// server's modifier map (normally Mod1).
//
// Threads: a Keyboard is used by one thread at a time. It never writes to standard error, and a
// lost display never ends the process: state() then says so and the Keyboard is dead.

#include <memory>
#include <optional>
#include <string>

namespace platform::keys {

struct Modifiers {
    bool control = false;
    bool shift = false;
    bool alt = false;
};

class Keyboard {
public:
    // Connects to the display (empty: DISPLAY); null when it cannot be opened or has no XKB.
    static std::unique_ptr<Keyboard> open(const std::string& display = {});
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // One read of the modifiers held now; none once the display has been lost (for good: open a
    // new Keyboard to try again).
    std::optional<Modifiers> state();

    class Impl;

private:
    explicit Keyboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::keys
