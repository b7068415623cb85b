#include "platform/keys/keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>

namespace platform::keys {
namespace {

// Xlib's defaults print to standard error, and its I/O error path ends the process; the
// programs using this layer must do neither, so both are replaced once for the process.
int quiet_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }

void quiet_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(quiet_error);
        XSetIOErrorHandler(quiet_io_error);
    });
}

}  // namespace

// The server tells every change of the base modifiers as an XKB state event, so a read only
// takes what has arrived on the connection (one non-blocking receive) instead of a round trip
// to the server: 100 reads a second then cost next to nothing on either side.
class Keyboard::Impl {
public:
    Impl(Display* display, int xkb_event) : display_(display), xkb_event_(xkb_event) {
        XSetIOErrorExitHandler(display_, &Impl::on_lost, this);
        alt_mask_ = alt_mask();
        XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                              XkbModifierBaseMask);
        // The state before the first event, read once the selection is in place.
        XkbStateRec rec{};
        if (XkbGetState(display_, XkbUseCoreKbd, &rec) == Success) {
            base_mods_ = rec.base_mods;
        } else {
            lost_ = true;
        }
    }
    ~Impl() {
        // A lost connection is closed too: Xlib skips the wire once it has seen the I/O error.
        XCloseDisplay(display_);
    }

    std::optional<Modifiers> state() {
        if (lost_) { return std::nullopt; }
        // Reads what the server has sent; a closed connection shows here as the I/O error.
        XEventsQueued(display_, QueuedAfterReading);
        while (!lost_ && XEventsQueued(display_, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type == xkb_event_) {
                const auto* xkb = reinterpret_cast<const XkbEvent*>(&ev);
                if (xkb->any.xkb_type == XkbStateNotify) { base_mods_ = xkb->state.base_mods; }
            }
        }
        if (lost_) { return std::nullopt; }
        const unsigned mods = base_mods_;
        return Modifiers{(mods & ControlMask) != 0, (mods & ShiftMask) != 0, (mods & alt_mask_) != 0};
    }

private:
    // Called instead of exiting when the connection breaks; Xlib's call then returns a failure.
    static void on_lost(Display*, void* self) { static_cast<Impl*>(self)->lost_ = true; }

    unsigned alt_mask() {
        unsigned mask = 0;
        XModifierKeymap* map = XGetModifierMapping(display_);
        if (map != nullptr) {
            for (int mod = 0; mod < 8; ++mod) {
                for (int k = 0; k < map->max_keypermod; ++k) {
                    const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
                    if (code == 0) { continue; }
                    const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
                    if (sym == XK_Alt_L || sym == XK_Alt_R) { mask |= 1u << mod; }
                }
            }
            XFreeModifiermap(map);
        }
        return mask != 0 ? mask : Mod1Mask;  // a server that maps no Alt key: the usual bit
    }

    Display* display_;
    const int xkb_event_;
    unsigned base_mods_ = 0;
    unsigned alt_mask_ = Mod1Mask;
    bool lost_ = false;
};

std::unique_ptr<Keyboard> Keyboard::open(const std::string& display) {
    quiet_xlib();
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    int reason = 0;
    int xkb_event = 0;
    Display* d = XkbOpenDisplay(display.empty() ? nullptr : const_cast<char*>(display.c_str()), &xkb_event, nullptr,
                                &major, &minor, &reason);
    if (d == nullptr) { return nullptr; }
    return std::unique_ptr<Keyboard>(new Keyboard(std::make_unique<Impl>(d, xkb_event)));
}

Keyboard::Keyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Keyboard::~Keyboard() = default;

std::optional<Modifiers> Keyboard::state() { return impl_->state(); }

}  // namespace platform::keys
