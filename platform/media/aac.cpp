#include "media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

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

bool AacEncoder::encode(std::span<const float> interleaved, std::vector<std::vector<std::uint8_t>>& packets) {
    const auto want = static_cast<std::size_t>(blockFrames) * static_cast<std::size_t>(channels_);
    if (interleaved.size() != want) return false;
    AVFrame* frame = codec_->frame;
    if (av_frame_make_writable(frame) < 0) return false;
    for (int ch = 0; ch < channels_; ++ch) {
        auto* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
        for (int i = 0; i < blockFrames; ++i) {
            plane[i] = interleaved[static_cast<std::size_t>(i * channels_ + ch)];
        }
    }
    if (avcodec_send_frame(codec_->context, frame) < 0) return false;
    return receive(packets);
}

bool AacEncoder::receive(std::vector<std::vector<std::uint8_t>>& packets) {
    for (;;) {
        const int r = avcodec_receive_packet(codec_->context, codec_->packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        packets.emplace_back(codec_->packet->data, codec_->packet->data + codec_->packet->size);
        av_packet_unref(codec_->packet);
    }
}

bool AacEncoder::drain(std::span<const float> tail, std::vector<std::vector<std::uint8_t>>& packets) {
    const auto perFrame = static_cast<std::size_t>(channels_);
    const std::size_t frames = tail.size() / perFrame;
    if (frames >= static_cast<std::size_t>(blockFrames) || tail.size() % perFrame != 0) return false;
    bool ok = true;
    if (frames > 0) {
        // The last frame may be short: the encoder pads it and says so in the packet's duration.
        AVFrame* frame = codec_->frame;
        if (av_frame_make_writable(frame) < 0) return false;
        frame->nb_samples = static_cast<int>(frames);
        for (int ch = 0; ch < channels_; ++ch) {
            auto* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
            for (std::size_t i = 0; i < frames; ++i) plane[i] = tail[i * perFrame + static_cast<std::size_t>(ch)];
        }
        ok = avcodec_send_frame(codec_->context, frame) >= 0 && receive(packets);
        frame->nb_samples = blockFrames;
    }
    if (avcodec_send_frame(codec_->context, nullptr) < 0) return false;
    return receive(packets) && ok;
}

}  // namespace platform::media
