#pragma once
// castwin's one session: the publisher, the window capture, the two pictures, the destinations,
// the sound clock and the sound path. Every method runs on the serial queue `q` except `send`,
// which the pictures' encoder threads call, and the constructor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture_seam.h"
#include "channel/channel.h"
#include "options.h"
#include "picture.h"
#include "publisher.h"
#include "platform/queue/queue.h"
#include "sound/timeline.h"
#include "sound_out.h"

namespace castwin {

// The capture's frame size for a rectangle in points at a scale: even, at most 3840 x 2160,
// proportions kept, never under 2.
std::pair<int, int> captureSize(const channel::Rect& rect, double scale);

// The size frames are taken at, for a window of `window` pixels. A picture fitted by the video
// hardware's scaler ("vt": libswscale's bicubic, the filter the capture converts with) is fitted
// in the capture's conversion, in the same pass: frames come at the window's place in that
// picture (the wide one's when it is wanted, else the tall one's), where it takes them as they
// are, and the other picture is fitted from them. Any other scaler, or no picture wanted: the
// window's own size.
std::pair<int, int> takenSize(std::pair<int, int> window, const Picture& wide, const Picture& tall);

// The publisher's status: its keys other than "variants" as JSON member text, and per variant
// the wanted rate and whether a keyframe is asked for.
struct Status {
    std::string members;
    struct Variant {
        std::optional<std::int64_t> kbps;
        bool key = false;
    };
    std::vector<Variant> variants;
};
std::optional<Status> readStatus(std::string_view text);

// A destination from a SetOutput payload; none when the JSON or a required text is missing.
struct Destination {
    std::string id, base, key, name;
    bool tall = false;
};
std::optional<Destination> readDestination(std::string_view payload);

class Sender {
public:
    using Exit = std::function<void(int)>;

    Sender(const Options& options, std::unique_ptr<Publisher> publisher, std::unique_ptr<CaptureSeam> capture,
           platform::queue::Queue& q, Exit exit = channel::exitProcess);
    ~Sender();

    void start();
    void act(channel::Frame&& frame);
    void stop();

    void setOutput(std::string_view payload);
    void removeOutput(const std::string& id);
    void setCrop(std::optional<channel::Rect> rect);
    void onAudio(std::vector<float> samples, double at);
    void onPoll();
    void onTick();
    void onNative(platform::video::Picture frame, double ptsNs);
    void captureEnded(const std::string& why);
    std::optional<std::int64_t> takeMs(double t, bool starting);
    void fill(Picture& picture, std::int64_t ms, int most);
    void refreshWanted();
    // Installs the sessions made off the queue for pictures that became wanted; a picture whose
    // session could not be made is reported and is no longer wanted.
    void takeSessions();
    // The encoder threads: one access unit to the publisher.
    void send(std::uint32_t variant, const platform::video::AccessUnit& unit);

    Picture wide, tall;
    std::map<std::string, bool> outs;
    bool stopping = false;
    bool runTimers = true;  // tests drive onTick and onPoll themselves
    std::int64_t polls = 0;
    std::optional<channel::ClockPair> clock;
    std::optional<double> ctxStart;
    sound::Timeline timeline;
    SoundOut soundOut;

private:
    void openCapture(const platform::capture::Window& window);
    platform::capture::Config configuration() const;
    void startTimers();
    std::string pictureFigures(const Picture& p) const;

    const Options& options_;
    platform::queue::Queue& q_;
    Exit exit_;
    std::unique_ptr<Publisher> h_;
    std::unique_ptr<Publisher> retired_;
    Publisher* sendTo_ = nullptr;  // read by the encoder threads; cleared only after they ended
    std::unique_ptr<CaptureSeam> capture_;
    std::optional<platform::capture::Window> win_;
    bool capturing_ = false;
    std::optional<channel::Rect> crop_;
    std::pair<int, int> taken_{0, 0};  // the size the capture was last configured with
    platform::video::Picture lastNative_;
    std::uint64_t tick_ = 0, pollTimer_ = 0;
};

}  // namespace castwin
