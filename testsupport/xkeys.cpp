/*
 * Holds fake key presses on an X server through one XTEST connection. The constructor keeps the
 * display only when XTEST is there. press and release turn a keysym name into a key code and send
 * it synchronously, and held_ records which codes are down so the destructor can release them by
 * code before closing. Once the connection is lost, Xlib's exit handler sets lost_, after which
 * sends do nothing and press and release return false.
 */
#include "testsupport/xkeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

namespace testsupport {

HeldKeys::HeldKeys(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) { return; }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        XCloseDisplay(d);
        return;
    }
    display_ = d;
    // Xlib would end the test program when the server goes away (its default I/O error handler
    // exits, then so does the exit handler); a test may stop the server on purpose.
    XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(d, [](Display*, void* self) { static_cast<HeldKeys*>(self)->lost_ = true; }, this);
}

HeldKeys::~HeldKeys() {
    if (display_ == nullptr) { return; }
    // A copy, because send_code erases from held_ while this loop walks it.
    const std::vector<unsigned> held = held_;
    for (const unsigned code : held) { send_code(code, false); }
    XCloseDisplay(static_cast<Display*>(display_));
}

bool HeldKeys::press(const std::string& keysym) { return send(keysym, true); }
bool HeldKeys::release(const std::string& keysym) { return send(keysym, false); }

bool HeldKeys::send(const std::string& keysym, bool down) {
    auto* d = static_cast<Display*>(display_);
    if (d == nullptr || lost_) { return false; }
    const KeySym sym = XStringToKeysym(keysym.c_str());
    const KeyCode code = sym != NoSymbol ? XKeysymToKeycode(d, sym) : 0;
    if (code == 0) { return false; }
    send_code(code, down);
    return !lost_;
}

void HeldKeys::send_code(unsigned code, bool down) {
    if (lost_) { return; }
    auto* d = static_cast<Display*>(display_);
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
    // Erasing first keeps each code at most once, so a repeated press leaves one entry and one
    // release removes it.
    held_.erase(std::remove(held_.begin(), held_.end(), code), held_.end());
    if (down) { held_.push_back(code); }
}

}  // namespace testsupport
