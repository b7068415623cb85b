#include "seams.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "channel/channel.h"
#include "media/media.h"
#include "media/mp4.h"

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

// The MP4 writer with its own AAC encoder. Sound blocks are encoded as they come; the packets
// are placed from the first block's position on, the encoder's priming counted.
class Mp4File final : public MovieFile {
public:
    Mp4File(std::unique_ptr<media::Mp4Writer> w, std::unique_ptr<media::AacEncoder> aac) : w_(std::move(w)), aac_(std::move(aac)) {}

    bool start(std::string& why) override { return w_->start(why); }
    bool video(std::span<const std::uint8_t> unit, std::int64_t ticks, bool key) override { return w_->video(unit, ticks, key); }
    void audio(std::span<const float> block, std::int64_t frame) override {
        if (!aac_ || ended_ || !w_->writing()) return;
        if (!first_) first_ = frame;
        std::vector<std::vector<std::uint8_t>> packets;
        const auto frames = static_cast<std::int64_t>(block.size() / 2);
        if (frames == media::AacEncoder::blockFrames) {
            if (!aac_->encode(block, packets)) return;
            fed_ += frames;
        } else {
            ended_ = true;
            fed_ += frames;
            if (!aac_->drain(block, packets)) return;
        }
        write(packets);
    }
    bool finish() override {
        if (aac_ && !ended_ && first_ && w_->writing()) {
            // The encoder holds back its last block: without the drain a file loses 21 ms.
            ended_ = true;
            std::vector<std::vector<std::uint8_t>> packets;
            if (aac_->drain({}, packets)) write(packets);
        }
        return w_->finish();
    }
    [[nodiscard]] bool writing() const override { return w_->writing(); }
    [[nodiscard]] std::string error() const override { return w_->error(); }

private:
    // Packet n starts at n blocks from the first block, priming included; the sound ends
    // `fed_` frames after the priming, so the last packet is cut short there.
    void write(const std::vector<std::vector<std::uint8_t>>& packets) {
        const std::int64_t end = fed_ + aac_->priming();
        for (const auto& p : packets) {
            const std::int64_t at = written_ * media::AacEncoder::blockFrames;
            const std::int64_t frames = ended_ ? std::min<std::int64_t>(media::AacEncoder::blockFrames, end - at)
                                               : media::AacEncoder::blockFrames;
            if (frames <= 0) break;
            w_->audio(p, *first_ + at, frames);
            ++written_;
        }
    }

    std::unique_ptr<media::Mp4Writer> w_;
    std::unique_ptr<media::AacEncoder> aac_;
    std::optional<std::int64_t> first_;
    std::int64_t fed_ = 0, written_ = 0;
    bool ended_ = false;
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
