#pragma once
// What the recorder uses of the machine: the window capture, the picture encoder, the movie file
// and the way the process ends. The real ones are platform/capture, platform/video and
// platform/media; tests put fakes in their place to drive the recorder frame by frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/capture/source.h"
#include "platform/video/encoder.h"

namespace tapewin {

// One encoder session. Its output handler runs on the encoder's own thread.
class Encoder {
public:
    virtual ~Encoder() = default;
    // Queues one picture at ticks of 1/90000 s; never waits: false when `depth` are queued.
    virtual bool offer(platform::video::Picture picture, std::int64_t ticks, bool key, std::size_t depth) = 0;
    // Encodes everything queued; every unit has reached the output handler when this returns.
    virtual void complete() = 0;
};

// The movie file: pictures as the encoder gave them, sound as blocks of interleaved stereo float
// frames that the file encodes itself.
class MovieFile {
public:
    virtual ~MovieFile() = default;
    virtual bool start(std::string& why) = 0;
    // One picture at ticks of 1/90000 s. False when the file did not take it.
    virtual bool video(std::span<const std::uint8_t> unit, std::int64_t ticks, bool key) = 0;
    // One block of 1024 frames at `frame` frames of media time; a shorter block is the last.
    virtual void audio(std::span<const float> block, std::int64_t frame) = 0;
    // Ends the file; false when it or an earlier write failed.
    virtual bool finish() = 0;
    [[nodiscard]] virtual bool writing() const = 0;
    // The first failure's description, empty while none.
    [[nodiscard]] virtual std::string error() const = 0;
};

struct FileSpec {
    std::string codec;  // "hevc" or "h264"
    int width = 0, height = 0, fps = 0;
    std::int64_t videoBitRate = 0;
    double rate = 48000;  // of the sound
};

struct Seams {
    using OpenEncoder = std::function<std::unique_ptr<Encoder>(const platform::video::SessionConfig&,
                                                               platform::video::Session::Output, std::string& why)>;
    // Takes the descriptor of a file just created (and closes it).
    using CreateFile = std::function<std::unique_ptr<MovieFile>(int fd, const FileSpec&, std::string& why)>;

    std::unique_ptr<platform::capture::Source> capture;
    OpenEncoder openEncoder;
    CreateFile createFile;
    std::function<void(int code)> exit;  // ends the process; returns only in tests
};

// The capture on the display, libx265/libx264, the fragmented MP4 writer with AAC, _exit.
Seams realSeams();

}  // namespace tapewin
