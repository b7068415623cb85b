#include "seams.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "channel/channel.h"
#include "platform/media/media.h"
#include "platform/media/mp4.h"

namespace tapewin {
namespace {

namespace media = platform::media;
namespace video = platform::video;

constexpr std::int64_t soundBitRate = 256000;

class SessionEncoder final : public Encoder {
public:
    explicit SessionEncoder(std::unique_ptr<video::Session> s) : s_(std::move(s)) {}
    bool offer(video::Picture picture, std::int64_t ticks, bool key, std::size_t depth) override {
        return s_->offer(std::move(picture), ticks, key, depth);
    }
    void complete() override { s_->complete(); }

private:
    std::unique_ptr<video::Session> s_;
};

// The MP4 writer with its own AAC encoder. Sound blocks are encoded as they come, each packet
// placed by the block it came from, so a block the encoder refused leaves a hole of its own
// length and moves nothing after it.
class Mp4File final : public MovieFile {
public:
    Mp4File(std::unique_ptr<media::Mp4Writer> w, std::unique_ptr<media::AacEncoder> aac) : w_(std::move(w)), aac_(std::move(aac)) {}

    bool start(std::string& why) override { return w_->start(why); }
    bool video(std::span<const std::uint8_t> unit, std::int64_t ticks, bool key) override { return w_->video(unit, ticks, key); }
    void audio(std::span<const float> block, std::int64_t frame) override {
        if (!aac_ || ended_ || !w_->writing()) return;
        began_ = true;
        std::vector<media::AacPacket> packets;
        const auto frames = static_cast<std::int64_t>(block.size() / 2);
        next_ = frame + frames;
        if (frames == media::AacEncoder::blockFrames) {
            if (!aac_->encode(block, frame, packets)) return;
        } else {
            ended_ = true;
            if (!aac_->drain(block, frame, packets)) return;
        }
        write(packets);
    }
    bool finish() override {
        if (aac_ && !ended_ && began_ && w_->writing()) {
            // The encoder holds back its last block: without the drain a file loses 21 ms.
            ended_ = true;
            std::vector<media::AacPacket> packets;
            if (aac_->drain({}, next_, packets)) write(packets);
        }
        return w_->finish();
    }
    [[nodiscard]] bool writing() const override { return w_->writing(); }
    [[nodiscard]] std::string error() const override { return w_->error(); }

private:
    // The writer counts a packet's frame from the first encoded frame, priming included.
    void write(const std::vector<media::AacPacket>& packets) {
        for (const auto& p : packets) w_->audio(p.bytes, p.frame + aac_->priming(), p.frames);
    }

    std::unique_ptr<media::Mp4Writer> w_;
    std::unique_ptr<media::AacEncoder> aac_;
    std::int64_t next_ = 0;  // the frame after the last block handed in
    bool began_ = false, ended_ = false;
};

}  // namespace

Seams realSeams() {
    Seams s;
    s.capture = platform::capture::realSource();
    s.openEncoder = [](const video::SessionConfig& config, video::Session::Output output, std::string& why) -> std::unique_ptr<Encoder> {
        auto session = video::Session::open(config, std::move(output), why);
        if (!session) return nullptr;
        return std::make_unique<SessionEncoder>(std::move(session));
    };
    s.createFile = [](int fd, const FileSpec& spec, std::string& why) -> std::unique_ptr<MovieFile> {
        std::string aacWhy;
        auto aac = media::AacEncoder::open(spec.rate, 2, soundBitRate, aacWhy);
        if (!aac) castwin::channel::diagnose("tapewin: no sound track: " + aacWhy);
        media::Mp4Tracks tracks;
        tracks.videoCodec = spec.codec;
        tracks.width = spec.width;
        tracks.height = spec.height;
        tracks.fps = spec.fps;
        tracks.videoBitRate = spec.videoBitRate;
        tracks.sampleRate = static_cast<int>(spec.rate);
        tracks.channels = aac ? 2 : 0;
        tracks.audioBitRate = soundBitRate;
        if (aac) {
            tracks.audioConfig = aac->config();
            tracks.priming = aac->priming();
        }
        auto writer = media::Mp4Writer::create(fd, tracks, why);
        if (!writer) return nullptr;
        return std::make_unique<Mp4File>(std::move(writer), std::move(aac));
    };
    s.exit = [](int code) { castwin::channel::exitProcess(code); };
    return s;
}

}  // namespace tapewin
