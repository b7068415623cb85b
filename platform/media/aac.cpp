#include "media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>

namespace platform::media {

struct AacEncoder::Codec {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

AacEncoder::AacEncoder(std::unique_ptr<Codec> codec, std::int64_t priming) noexcept
    : codec_(std::move(codec)), priming_(priming) {}
AacEncoder::~AacEncoder() = default;

std::unique_ptr<AacEncoder> AacEncoder::open(double rate, int channels, std::int64_t bitsPerSecond, std::string& why) {
    if (!std::isfinite(rate) || rate < 1 || rate > 2147483647.0 || channels < 1 || channels > 8) {
        why = "unusable rate or channel count";
        return nullptr;
    }
    av_log_set_level(AV_LOG_ERROR);  // the encoder's own chatter is not for the host's log
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (aac == nullptr) {
        why = "no aac encoder";
        return nullptr;
    }
    auto codec = std::make_unique<Codec>();
    codec->context = avcodec_alloc_context3(aac);
    if (codec->context == nullptr) {
        why = "no memory";
        return nullptr;
    }
    AVCodecContext* c = codec->context;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = static_cast<int>(rate);
    c->time_base = AVRational{1, c->sample_rate};  // packet times in frames
    av_channel_layout_default(&c->ch_layout, channels);
    c->bit_rate = bitsPerSecond;
    c->profile = FF_PROFILE_AAC_LOW;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int r = avcodec_open2(c, aac, nullptr); r < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, text, sizeof text);
        why = text;
        return nullptr;
    }
    if (c->frame_size != blockFrames) {
        why = "unexpected frame size";
        return nullptr;
    }
    codec->frame = av_frame_alloc();
    codec->packet = av_packet_alloc();
    if (codec->frame == nullptr || codec->packet == nullptr) {
        why = "no memory";
        return nullptr;
    }
    codec->frame->format = AV_SAMPLE_FMT_FLTP;
    codec->frame->nb_samples = blockFrames;
    codec->frame->sample_rate = c->sample_rate;
    if (av_channel_layout_copy(&codec->frame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(codec->frame, 0) < 0) {
        why = "no memory";
        return nullptr;
    }
    const std::int64_t priming = c->initial_padding > 0 ? c->initial_padding : blockFrames;
    std::unique_ptr<AacEncoder> encoder(new AacEncoder(std::move(codec), priming));
    encoder->channels_ = channels;
    return encoder;
}

std::vector<std::uint8_t> AacEncoder::config() const {
    const AVCodecContext* c = codec_->context;
    if (c->extradata == nullptr || c->extradata_size <= 0) return {};
    return {c->extradata, c->extradata + c->extradata_size};
}

namespace {

// Full scale; NaN and the infinities carry no level at all.
float inRange(float s) noexcept {
    if (!std::isfinite(s)) return 0.0f;
    return std::clamp(s, -1.0f, 1.0f);
}

}  // namespace

bool AacEncoder::send(std::span<const float> interleaved, std::size_t frames, std::int64_t frame) {
    AVFrame* f = codec_->frame;
    if (av_frame_make_writable(f) < 0) return false;
    const auto perFrame = static_cast<std::size_t>(channels_);
    f->nb_samples = static_cast<int>(frames);
    for (int ch = 0; ch < channels_; ++ch) {
        auto* plane = reinterpret_cast<float*>(f->extended_data[ch]);
        for (std::size_t i = 0; i < frames; ++i) plane[i] = inRange(interleaved[i * perFrame + static_cast<std::size_t>(ch)]);
    }
    f->pts = frame;
    // Every call but the first gives one packet, or none when it is refused: the place at the
    // front is this call's either way.
    const bool first = !started_;
    if (first) places_.push_back(frame - priming_);
    started_ = true;
    places_.push_back(frame);
    const int r = avcodec_send_frame(codec_->context, f);
    f->nb_samples = blockFrames;
    if (r < 0 && !first) places_.pop_front();
    return r >= 0;
}

bool AacEncoder::encode(std::span<const float> interleaved, std::int64_t frame, std::vector<AacPacket>& packets) {
    const auto want = static_cast<std::size_t>(blockFrames) * static_cast<std::size_t>(channels_);
    if (interleaved.size() != want) return false;
    if (!send(interleaved, blockFrames, frame)) return false;
    return receive(packets);
}

bool AacEncoder::receive(std::vector<AacPacket>& packets) {
    for (;;) {
        AVPacket* p = codec_->packet;
        const int r = avcodec_receive_packet(codec_->context, p);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            // A refusal told here instead of by the send: that call's packet is lost all the same.
            if (!places_.empty()) places_.pop_front();
            return false;
        }
        // The encoder cuts the duration of the last packet to the sound that was handed in.
        const std::int64_t frames = p->duration > 0 && p->duration < blockFrames ? p->duration : blockFrames;
        // After a refusal the encoder still counts that block's frames and pads the end with
        // packets of its own: those have no place in the sound and are left out.
        if (!places_.empty()) {
            packets.push_back(AacPacket{std::vector<std::uint8_t>(p->data, p->data + p->size), places_.front(), frames});
            places_.pop_front();
        }
        av_packet_unref(p);
    }
}

bool AacEncoder::drain(std::span<const float> tail, std::int64_t frame, std::vector<AacPacket>& packets) {
    const auto perFrame = static_cast<std::size_t>(channels_);
    const std::size_t frames = tail.size() / perFrame;
    if (frames >= static_cast<std::size_t>(blockFrames) || tail.size() % perFrame != 0) return false;
    // The last block may be short: the encoder pads it and says so in the packet's duration.
    const bool ok = frames == 0 || (send(tail, frames, frame) && receive(packets));
    if (avcodec_send_frame(codec_->context, nullptr) < 0) return false;
    return receive(packets) && ok;
}

}  // namespace platform::media
