#pragma once
// What the Sender uses of the window capture, so that tests can refuse access, hide the window
// or fail the start. The real one is platform/capture on the X display.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture.h"

namespace castwin {

class CaptureSeam {
public:
    virtual ~CaptureSeam() = default;
    // Whether the screen may be captured; why when not.
    virtual bool access(std::string& why) = 0;
    // The window list lookup.
    virtual std::optional<platform::capture::Window> find(std::uint32_t id) = 0;
    // Pixels per point of the screens.
    virtual double scale() = 0;
    // Starts the capture; false and why (and whether the user declined) when it does not.
    virtual bool start(std::uint32_t id, const platform::capture::Config& config, platform::capture::Stream::OnFrame onFrame,
                       platform::capture::Stream::OnStop onStop, std::string& why, bool& declined) = 0;
    virtual void update(const platform::capture::Config& config) = 0;
    // Stops the capture and waits until no callback runs.
    virtual void stop() = 0;
};

std::unique_ptr<CaptureSeam> realCapture();

}  // namespace castwin
