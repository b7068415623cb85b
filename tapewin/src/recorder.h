#pragma once
// The recorder: finds the window, sets up the encoder (HEVC, else H.264) and the capture, times
// captured frames on the host's sound clock in 90 kHz ticks, keeps the frame statistics, writes
// the pictures and the host's sound (AAC, 1024-frame blocks) into a fragmented MP4 file and
// writes "status", "gap" and "stopped". All of its state changes on its serial queue; the
// capture and encoder threads only hand work to it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "options.h"
#include "platform/queue/queue.h"
#include "seams.h"

namespace castwin::sound {
class Timeline;
}

namespace tapewin {

// Average bit rate in bits per second: width × height × fps times 0.05 for HEVC or 0.09 for
// H.264, kept within 8e6..8e7. The product saturates instead of overflowing.
std::int64_t bitRate(std::int64_t width, std::int64_t height, std::int64_t fps, bool hevc) noexcept;

// Frame counting and timing: complete and idle frames, the gaps between complete frames, and
// the picture times in 90 kHz ticks from the first timed frame.
class FrameClock {
public:
    struct Gap {
        double ms = 0;
        std::int64_t idleDuring = 0;
        double seconds = 0;  // media time of the previous timed picture
    };

    void idleFrame() noexcept;
    // A complete frame captured at hostNs; the gap event it calls for (above 100 ms), if any.
    std::optional<Gap> completeFrame(double hostNs) noexcept;
    // The picture time of a frame at ctx seconds on the sound clock. The first call fixes media
    // time 0; times never repeat or go back (the last tick + 1). None for a time that does not
    // fit the tick range.
    std::optional<std::int64_t> ticks(double ctx) noexcept;

    [[nodiscard]] std::int64_t complete() const noexcept { return complete_; }
    [[nodiscard]] std::int64_t idle() const noexcept { return idle_; }
    [[nodiscard]] double gapMaxMs() const noexcept { return gapMaxMs_; }
    [[nodiscard]] std::int64_t gapsOver40() const noexcept { return gapsOver40_; }
    [[nodiscard]] std::optional<double> ctxStart() const noexcept { return ctxStart_; }
    [[nodiscard]] double seconds() const noexcept { return static_cast<double>(lastPts_ < 0 ? 0 : lastPts_) / 90000.0; }

private:
    std::int64_t complete_ = 0, idle_ = 0, gapsOver40_ = 0, idleSince_ = 0, lastPts_ = -1;
    double lastHost_ = 0, gapMaxMs_ = 0;
    std::optional<double> ctxStart_;
};

// Picture slots lost between two frames of the capture `gapNs` apart at `fps`: the capture gives
// a frame (complete or idle) every slot while the window is in view, so each further whole slot
// in the gap is a picture the machine did not keep up with. A silence of 3 s or more is the
// window out of view (an unmapped window gives no frames), not lost pictures.
std::int64_t lostSlots(double gapNs, std::int64_t fps) noexcept;

class Recorder {
public:
    // The seams are the machine's (realSeams) or a test's fakes.
    Recorder(const Options& options, platform::queue::Queue& q, Seams seams);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // On the queue: the access check and the window lookup (exits 3 and 4), then open.
    void start();
    // On the queue: one Clock, Sound or Stop frame from the host.
    void act(castwin::channel::Frame&& frame);
    // On the queue: the stop; does nothing while one is under way.
    void stop();

    // The "error" event; the caller decides whether to exit.
    static void fail(std::string_view message, bool permission);
    // Size of the regular file at path; 0 for anything else or nothing.
    static std::int64_t fileBytes(const std::string& path) noexcept;

    // Sound blocks kept while no file is open: 10 s of sound at the rate.
    static std::size_t pendingBound(double rate) noexcept;
    // Sound blocks made while no file was open, waiting for one.
    [[nodiscard]] std::size_t pendingBlocks() const noexcept { return pendingAudio_.size(); }

private:
    struct Found;
    struct Block {
        std::vector<float> samples;  // interleaved stereo
        std::int64_t frame = 0;      // media time of its first frame
    };
    void open(const Found& window);
    std::unique_ptr<Encoder> makeSession(const std::string& codec);
    void onFrame(platform::capture::Frame&& frame);
    void appendVideo(const platform::video::AccessUnit& unit);
    void begin();
    void pushAudio(std::span<const float> block);
    void captureStopped(const std::string& why);
    void finish();
    void status();

    const Options& options_;
    platform::queue::Queue& q_;
    Seams seams_;
    std::int64_t width_ = 0, height_ = 0;
    std::string codec_ = "hevc";
    std::unique_ptr<Encoder> vt_;
    bool capturing_ = false;
    std::unique_ptr<MovieFile> writer_;
    std::unique_ptr<castwin::sound::Timeline> timeline_;
    std::deque<Block> pendingAudio_;  // oldest first
    std::int64_t aSamples_ = 0;       // frames of sound handed on so far
    bool stopping_ = false;
    std::optional<castwin::channel::ClockPair> clock_;
    FrameClock frames_;
    std::int64_t encoded_ = 0, dropped_ = 0;
    double lastFrameNs_ = 0;  // the capture time of the last frame, complete or idle
    std::int64_t lastKey_ = -1;  // ticks of the last picture sent as a key frame
    std::uint64_t statusTimer_ = 0;
};

}  // namespace tapewin
