#pragma once
// The window capture as the capture programs use it: access, the window list, one stream. Tests
// put a fake in its place to refuse access or the window list, hide the window, fail the start
// (also as the user declining) and deliver frames of their own. The real one is the X display.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture.h"

namespace platform::capture {

class Source {
public:
    virtual ~Source() = default;
    // Whether the screen may be captured; why when not.
    virtual bool access(std::string& why) = 0;
    // Asks for the window list; false and why when it is refused. The X display always lists.
    virtual bool list(std::string& why) {
        (void)why;
        return true;
    }
    // The window with this id from the window list; none when it is not there.
    virtual std::optional<Window> find(std::uint32_t id) = 0;
    // Pixels per point of the screens.
    virtual double scale() = 0;
    // Starts the capture; false and why (and whether the user declined) when it does not.
    virtual bool start(std::uint32_t id, const Config& config, Stream::OnFrame onFrame, Stream::OnStop onStop,
                       std::string& why, bool& declined) = 0;
    virtual void update(const Config& config) = 0;
    // The next frame is a complete one whatever changed (Stream::refresh).
    virtual void refresh() {}
    // Stops the capture and waits until no callback runs.
    virtual void stop() = 0;
};

// The capture on the X display named by $DISPLAY.
std::unique_ptr<Source> realSource();

}  // namespace platform::capture
