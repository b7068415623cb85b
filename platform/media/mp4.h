#pragma once
// A fragmented MP4 file of one video track (HEVC or H.264, Annex B units with the parameter
// sets in band) and one AAC track, over libavformat's mp4 muxer writing through our own I/O to
// a descriptor the caller opened.
//
// The file starts with ftyp and moov (held back until the first fragment, so the sample
// descriptions carry the parameter sets), then one moof/mdat pair per fragment. A fragment is
// cut before the first picture at or past each `fragmentTicks` of video time and flushed to the
// descriptor at once, so a process killed mid-recording leaves a file that plays up to its last
// fragment. Packets go out as they come, without waiting to interleave the tracks. The AAC
// priming is carried in an edit list, so the first sound sample presents at time 0.
// One writer belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::media {

struct Mp4Tracks {
    std::string videoCodec = "hevc";  // "hevc" (sample entry hvc1) or "h264" (avc1)
    int width = 0, height = 0;
    int fps = 30;
    int videoTimeBase = 90000;
    std::int64_t videoBitRate = 0;
    int sampleRate = 48000;
    int channels = 2;  // 0: no sound track
    std::int64_t audioBitRate = 256000;
    std::vector<std::uint8_t> audioConfig;  // AudioSpecificConfig
    std::int64_t priming = 1024;            // frames of encoder delay before the first sample
    std::int64_t fragmentTicks = 90000;     // of the video time base
};

class Mp4Writer {
public:
    // Takes fd (closed with the writer). Null and why when the muxer refuses the tracks.
    static std::unique_ptr<Mp4Writer> create(int fd, const Mp4Tracks& tracks, std::string& why);
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    // Starts the file; false and why when it cannot.
    bool start(std::string& why);
    // One picture at ticks of the video time base (rising). False once the writer has failed.
    bool video(std::span<const std::uint8_t> unit, std::int64_t ticks, bool key);
    // One AAC packet of `frames` frames (only the last one of a file is shorter than 1024);
    // `frame` is the position of its first frame counted from the first encoded frame, priming
    // included (the first packet has frame 0).
    bool audio(std::span<const std::uint8_t> packet, std::int64_t frame, std::int64_t frames = 1024);
    // Cuts the last fragment and ends the file. False when it or an earlier write failed.
    bool finish();

    [[nodiscard]] bool writing() const noexcept { return started_ && error_.empty() && !finished_; }
    // The first failure's description, empty while none.
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
    struct Muxer;
    explicit Mp4Writer(std::unique_ptr<Muxer> muxer, std::int64_t fragmentTicks) noexcept;
    bool check(int result);
    bool cut();

    std::unique_ptr<Muxer> m_;
    std::int64_t fragmentTicks_;
    std::int64_t nextCut_ = 0;
    bool any_ = false;
    bool started_ = false;
    bool finished_ = false;
    std::string error_;
};

}  // namespace platform::media
