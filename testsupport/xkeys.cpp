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
}

HeldKeys::~HeldKeys() {
    if (display_ == nullptr) { return; }
    const std::vector<std::string> held = held_;
    for (const std::string& k : held) { release(k); }
    XCloseDisplay(static_cast<Display*>(display_));
}

bool HeldKeys::press(const std::string& keysym) { return send(keysym, true); }
bool HeldKeys::release(const std::string& keysym) { return send(keysym, false); }

bool HeldKeys::send(const std::string& keysym, bool down) {
    auto* d = static_cast<Display*>(display_);
    if (d == nullptr) { return false; }
    const KeySym sym = XStringToKeysym(keysym.c_str());
    const KeyCode code = sym != NoSymbol ? XKeysymToKeycode(d, sym) : 0;
    if (code == 0) { return false; }
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
    if (down) {
        held_.push_back(keysym);
    } else {
        held_.erase(std::remove(held_.begin(), held_.end(), keysym), held_.end());
    }
    return true;
}

}  // namespace testsupport
