#pragma once
// Window capture on the X display named by $DISPLAY (xcb with Composite, MIT-SHM and DAMAGE).
//
// Access to the screen is the display opening. A window is found by its X id: an existing
// InputOutput window; its frame is its root-relative geometry in points (scale 1 here) and it is
// on screen while it is viewable. A Stream grabs the window's composited contents on its own
// thread at most once per minimum interval; a grab is a complete frame when the window was
// damaged since the previous one (the first always is), otherwise it is idle: an idle frame,
// without a picture, is delivered only when the configuration asks for them, at the same pace,
// and never for an unmapped window. Frames are NV12 (BT.709, video range) at the configured size, the part of the
// source rectangle outside the window black, stamped with CLOCK_MONOTONIC when the grab's reply
// came (the window as the server saw it then). A destroyed window stops the stream with an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/video/frame.h"

namespace platform::capture {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct Window {
    std::uint32_t id = 0;
    Rect frame;
    bool onScreen = false;
};

class Display {
public:
    // Null, and why, when the display does not open.
    static std::unique_ptr<Display> open(std::string& why);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // The window with this id, or none when there is no such InputOutput window.
    std::optional<Window> find(std::uint32_t id);
    // Pixels per point of the screens: 1 on X.
    [[nodiscard]] double scale() const noexcept { return 1.0; }

private:
    struct Connection;
    explicit Display(std::unique_ptr<Connection> c);
    std::unique_ptr<Connection> c_;
};

struct Config {
    int width = 0, height = 0;       // the frames' size in pixels
    std::optional<Rect> source;      // points of the window; none for the whole window
    std::uint64_t minIntervalNs = 32833000;
    int depth = 5;                   // frames out at once; a grab while all are out is skipped
    bool idleFrames = false;         // deliver idle frames too (no picture, idle set)
};

struct Frame {
    video::Picture picture;  // null in an idle frame
    std::uint64_t ptsNs = 0;
    bool idle = false;       // the window did not change since the previous frame
};

class Stream {
public:
    using OnFrame = std::function<void(Frame)>;             // the capture thread, each frame
    using OnStop = std::function<void(const std::string&)>;  // the capture thread, once, why it ended

    // Starts grabbing on a connection and thread of its own; null and why when it cannot.
    static std::unique_ptr<Stream> start(std::uint32_t window, const Config& config, OnFrame onFrame, OnStop onStop,
                                         std::string& why);
    ~Stream();  // stops
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // A new configuration for the following grabs (the next grab counts as complete).
    void update(const Config& config);
    // The next grab is a complete frame whatever the damage says: for a user that could not take
    // the capture's first frame (a still window gives no other).
    void refresh();
    // Ends the thread; no callback runs after this returns. Any thread but the capture thread.
    void stop();

private:
    struct Worker;
    explicit Stream(std::shared_ptr<Worker> w);
    std::shared_ptr<Worker> w_;
};

}  // namespace platform::capture
