#pragma once
// An H.264 compression session over libx264 (High profile), or an HEVC one over libavcodec's
// libx265 (Main profile): no B-frames, a keyframe at least every 2 × fps frames, BT.709 tags,
// video range. H.264 makes key frames only where asked and where due (at most 2 × fps pictures
// and at most 2 s of timestamps apart, never on a change of scene) and takes rate changes into
// the running encoder in every rate control. Each session owns one output thread:
// encode hands over a reference to the picture and returns (waiting only while 8 pictures are
// queued); the thread encodes them in order and calls the output handler for each access unit.
// Rate changes travel in the same queue, so they take effect between the right frames.
// H.264 codes a repeat (the picture just encoded, handed in again) as an unchanged copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"

namespace platform::video {

struct SessionConfig {
    int width = 0, height = 0, fps = 30;
    std::int64_t kbps = 0;
    std::string rateControl = "cbr";  // "cbr", or an average bit rate for anything else
    std::optional<std::int64_t> minQP, maxQP;
    int threads = 2;
    std::string name = "h264";  // the session's threads (and the encoder's own) go by this name
    std::string codec = "h264";  // "h264" (libx264) or "hevc" (libx265)
    int timeBase = 1000;         // ticks per second of the timestamps in and out
    bool annexB = false;         // units as the encoder gives them: start codes, parameter sets in band
    bool srgbTransfer = false;   // tag the transfer as IEC 61966-2-1 instead of BT.709
    std::int64_t bitsPerSecond = 0;  // when above 0, the bit rate instead of kbps × 1000
    std::string preset = "veryfast";  // the encoder's speed preset (libx264's or libx265's names)
};

// One encoded access unit: NAL units each behind a 4-byte big-endian length, without
// parameter sets; a keyframe carries its SPS and PPS apart. With annexB the data is the
// encoder's own byte stream and sps and pps stay empty.
struct AccessUnit {
    std::int64_t ms = 0;  // in ticks of the session's time base (milliseconds by default)
    bool key = false;
    std::vector<std::uint8_t> sps, pps;
    std::vector<std::uint8_t> data;
};

class Session {
public:
    using Output = std::function<void(const AccessUnit&)>;  // on the session's thread

    // Null (and why) when the encoder does not open at this size.
    static std::unique_ptr<Session> open(const SessionConfig& config, Output output, std::string& why);
    ~Session();  // completes and joins
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // "cbr" or "abr": the rate control in force.
    [[nodiscard]] const std::string& rateMode() const noexcept { return rateMode_; }
    [[nodiscard]] bool hardware() const noexcept { return true; }  // the machine's encoder here is x264

    void setRate(std::int64_t kbps);
    // Queues one picture at a millisecond timestamp; key forces an IDR frame. False after complete.
    bool encode(Picture picture, std::int64_t ms, bool key);
    // Encodes everything queued, flushes the encoder's delayed frames through the output handler
    // and ends the thread. Later encode calls are refused.
    void complete();
    // Like encode, but never waits: false when `depth` pictures are already queued.
    bool offer(Picture picture, std::int64_t ticks, bool key, std::size_t depth);

private:
    struct Worker;
    explicit Session(std::unique_ptr<Worker> worker, std::string rateMode);
    // Queues one picture; waits for room when wait, else refuses it when depth are queued.
    bool queue(Picture picture, std::int64_t ticks, bool key, std::size_t depth, bool wait);
    std::unique_ptr<Worker> worker_;
    std::string rateMode_;
};

// Splits an Annex B byte stream into NAL units and writes them with 4-byte lengths; SPS and PPS
// are taken out into sps and pps (the last of each), access unit delimiters and SEI kept.
void annexBToAvcc(std::span<const std::uint8_t> annexB, std::vector<std::uint8_t>& avcc, std::vector<std::uint8_t>& sps,
                  std::vector<std::uint8_t>& pps);

}  // namespace platform::video
