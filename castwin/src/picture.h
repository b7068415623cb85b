#pragma once
// One of the two published pictures: variant 0 "wide" (1920 x 1080) or 1 "tall" (1080 x 1920).
// It fits captured frames into its size (centred, letterboxed in black), keeps the H.264
// session and its rate, keeps timestamps moving forward and forces keyframes when asked.
//
// Everything runs on the Sender's queue except the session's output, which reaches the sink on
// the session's own thread; `encoded` is the one field both sides touch.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/gpu/shrink.h"
#include "options.h"
#include "platform/video/encoder.h"
#include "platform/video/frame.h"
#include "platform/video/scale.h"

namespace castwin {

// Where a frame of sw x sh goes inside a picture of width x height: aspect kept, centred, even
// position and size, never under 2 pixels. None for a frame under 2 x 2.
std::optional<platform::video::Place> placeOf(int sw, int sh, std::int64_t width, std::int64_t height);

// Threads for each picture's encoder on a machine of `cores` processors: two (a slice each)
// from 4 processors on, one below. One thread encodes a picture inside its slot on a quiet
// machine and costs a tenth less in all, but on a busy one it gets a share of a processor too
// small for that: the encoder falls behind, the work queue waits on it and captured pictures
// and key-frame times slip. On 2 or 3 processors a second thread only competes with the other
// picture's.
int encoderThreads(unsigned cores);

// x rounded half away from zero to hundredths.
inline double hundredths(double x) { return std::round(x * 100) / 100; }

class Picture {
public:
    using Sink = std::function<void(std::uint32_t variant, const platform::video::AccessUnit&)>;

    Picture(std::uint32_t variant, std::int64_t width, std::int64_t height, std::int64_t kbps, const Options& options, Sink sink);
    ~Picture();

    // The frame scaled into a new pooled picture, or null (the picture skips this frame).
    platform::video::Picture fit(const platform::video::Nv12& native);
    // The same, except that a frame of the picture's size is taken as it is, without a copy.
    platform::video::Picture fit(const platform::video::Picture& frame);
    // None on success or when a session exists, else "no H.264 encoder takes WxH".
    std::optional<std::string> openEncoder();
    // Makes the session when there is none; false when none can be made.
    bool makeSession();
    // Starts making the session on a thread of its own, when there is none and none is being
    // made: opening a 1080p encoder can take a second on a busy machine, and the work queue goes
    // on meanwhile (the picture encodes nothing until its session is there).
    void openLater();
    enum class Opened { nothing, made, failed };
    // On the queue: installs the session that openLater made once it is ready.
    Opened takeOpened();
    [[nodiscard]] std::string noEncoderText() const;
    void setRate(std::int64_t kbps);
    // Encodes `latest` at ms while wanted and with a session.
    void encode(std::int64_t ms);
    // Encodes everything handed in, passes it to the sink and drops the session.
    void complete();
    [[nodiscard]] bool hasSession() const noexcept { return vt_ != nullptr; }
    [[nodiscard]] const char* word() const noexcept { return variant_ != 0 ? "tall" : "wide"; }

    const std::uint32_t variant_;
    const std::int64_t width_, height_;
    bool hardware = true;
    platform::video::Picture latest;
    bool wanted = false;
    bool forceKey = true;
    std::int64_t kbps;
    std::string rateMode = "abr";
    std::int64_t lastMs = -1;
    std::int64_t captured = 0;
    std::atomic<std::int64_t> encoded{0};
    double lateSum = 0, lateMax = 0;
    std::int64_t again = 0;
    std::int64_t moved = 0;
    std::int64_t movedMax = 0;
    std::int64_t kbpsLow = std::numeric_limits<std::int64_t>::max();
    std::string how;
    std::int64_t gpuMisses = 0;
    std::int64_t over = 0;  // chip time checks over budget in a row; 3 gives the chip up
    platform::gpu::Shrink shrink;
    std::int64_t calls = 0;

private:
    void checkBudget();
    [[nodiscard]] platform::video::SessionConfig sessionConfig() const;
    // Any thread: a session of this configuration whose output reaches the sink.
    std::unique_ptr<platform::video::Session> newSession(const platform::video::SessionConfig& config);

    const Options& options_;
    Sink sink_;
    std::shared_ptr<platform::video::Pool> pool_;
    platform::video::Scaler scaler_;
    std::unique_ptr<platform::video::Session> vt_;
    std::thread opener_;
    bool opening_ = false;  // on the queue: openLater's thread has not been taken yet
    std::int64_t openedKbps_ = 0;  // the rate the session being made was given
    std::mutex openedMu_;
    bool openDone_ = false;                                // under openedMu_
    std::unique_ptr<platform::video::Session> opened_;     // under openedMu_
};

}  // namespace castwin
