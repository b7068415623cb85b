/*
 * Implements Mp4Writer over libavformat's mp4 muxer, with a custom AVIOContext that writes
 * straight to the caller's descriptor. create fills a Muxer with the format context, I/O context,
 * streams and one reusable packet, and start writes the header. video and audio point that packet
 * at the caller's bytes and write it without interleaving; cut and finish flush fragments out to
 * the descriptor. check keeps the first failure, whether from a call result or from the I/O
 * context's error, in error_; from then on writing() is false and writes are refused.
 */
#include "mp4.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace platform::media {
namespace {

// Text for a libav error code, used for why and error_.
std::string describe(int result) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, text, sizeof text);
    return text;
}

// Writes the whole buffer to the descriptor; the first failure is the muxer's I/O error.
int writeAll(void* opaque, std::uint8_t* data, int size) {
    // opaque is &Muxer::fd, which lives as long as the Muxer and so outlasts the I/O context that
    // calls this.
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        // A write interrupted by a signal is retried; partial writes loop until all size bytes are
        // out.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write becomes EIO so the loop cannot spin; a negative return is what sets
        // io->error, which check reads.
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        done += static_cast<int>(n);
    }
    return size;
}

// The I/O buffer; bytes reach the descriptor when it fills or on avio_flush.
constexpr int ioBufferBytes = 65536;

}  // namespace

struct Mp4Writer::Muxer {
    int fd = -1;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVStream* video = nullptr;
    AVStream* audio = nullptr;
    AVPacket* packet = nullptr;
    // The rate of the ticks video() receives; packets are rescaled from it to whatever time base
    // the stream ends up with.
    int videoTimeBase = 90000;
    int sampleRate = 48000;
    // Subtracted from every audio packet's frame.
    std::int64_t priming = 0;

    // io's buffer is freed separately because avio_context_free leaves it. format->pb is cleared
    // so the freed I/O context is not reached through it, and the descriptor closes last.
    ~Muxer() {
        av_packet_free(&packet);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (format != nullptr) {
            format->pb = nullptr;
            avformat_free_context(format);
        }
        if (fd >= 0) ::close(fd);
    }
};

// A fragmentTicks of 0 or less becomes 1, which keeps the division in video() defined.
Mp4Writer::Mp4Writer(std::unique_ptr<Muxer> muxer, std::int64_t fragmentTicks) noexcept
    : m_(std::move(muxer)), fragmentTicks_(fragmentTicks > 0 ? fragmentTicks : 1) {}

Mp4Writer::~Mp4Writer() = default;

std::unique_ptr<Mp4Writer> Mp4Writer::create(int fd, const Mp4Tracks& tracks, std::string& why) {
    av_log_set_level(AV_LOG_ERROR);
    auto m = std::make_unique<Muxer>();
    // From here the Muxer owns fd: every early return below destroys m and so closes it.
    m->fd = fd;
    m->videoTimeBase = tracks.videoTimeBase;
    m->sampleRate = tracks.sampleRate;
    m->priming = tracks.priming;
    if (avformat_alloc_output_context2(&m->format, nullptr, "mp4", nullptr) < 0 || m->format == nullptr) {
        why = "no mp4 muxer";
        return nullptr;
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferBytes));
    m->packet = av_packet_alloc();
    if (buffer == nullptr || m->packet == nullptr) {
        // No I/O context owns the buffer yet, so it is freed here; once avio_alloc_context
        // succeeds, the destructor frees it through io->buffer.
        av_free(buffer);
        why = "no memory";
        return nullptr;
    }
    // write_flag 1 with only a write callback: the output can neither be read back nor seek.
    m->io = avio_alloc_context(buffer, ioBufferBytes, 1, &m->fd, nullptr, writeAll, nullptr);
    if (m->io == nullptr) {
        av_free(buffer);
        why = "no memory";
        return nullptr;
    }
    m->format->pb = m->io;
    // Marks pb as the caller's, so libavformat neither opens nor closes a file of its own.
    m->format->flags |= AVFMT_FLAG_CUSTOM_IO;

    // Any codec name but "hevc" gives H.264.
    const bool hevc = tracks.videoCodec == "hevc";
    m->video = avformat_new_stream(m->format, nullptr);
    if (tracks.channels > 0) m->audio = avformat_new_stream(m->format, nullptr);
    // sampleRate must be positive even when there is no sound track.
    if (m->video == nullptr || (tracks.channels > 0 && m->audio == nullptr) || tracks.width <= 0 || tracks.height <= 0 || tracks.videoTimeBase <= 0 ||
        tracks.sampleRate <= 0) {
        why = "the tracks were refused";
        return nullptr;
    }
    AVCodecParameters* v = m->video->codecpar;
    v->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    v->codec_tag = hevc ? MKTAG('h', 'v', 'c', '1') : MKTAG('a', 'v', 'c', '1');
    v->width = tracks.width;
    v->height = tracks.height;
    v->bit_rate = tracks.videoBitRate;
    v->color_primaries = AVCOL_PRI_BT709;
    v->color_trc = AVCOL_TRC_IEC61966_2_1;
    v->color_space = AVCOL_SPC_BT709;
    v->color_range = AVCOL_RANGE_MPEG;
    v->format = AV_PIX_FMT_YUV420P;
    m->video->time_base = AVRational{1, tracks.videoTimeBase};
    m->video->avg_frame_rate = AVRational{tracks.fps, 1};

    // With channels 0 there is no audio stream, and audio() refuses every packet.
    if (m->audio == nullptr) return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(m), tracks.fragmentTicks));
    AVCodecParameters* a = m->audio->codecpar;
    a->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codec_id = AV_CODEC_ID_AAC;
    a->sample_rate = tracks.sampleRate;
    av_channel_layout_default(&a->ch_layout, tracks.channels);
    a->bit_rate = tracks.audioBitRate;
    // Frames per AAC packet, matching AacEncoder::blockFrames.
    a->frame_size = 1024;
    if (!tracks.audioConfig.empty()) {
        // Extradata needs AV_INPUT_BUFFER_PADDING_SIZE zeroed spare bytes; the stream's codec
        // parameters own it from here.
        a->extradata = static_cast<std::uint8_t*>(av_mallocz(tracks.audioConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (a->extradata == nullptr) {
            why = "no memory";
            return nullptr;
        }
        std::memcpy(a->extradata, tracks.audioConfig.data(), tracks.audioConfig.size());
        a->extradata_size = static_cast<int>(tracks.audioConfig.size());
    }
    // One tick per sample, so audio timestamps are frame counts.
    m->audio->time_base = AVRational{1, tracks.sampleRate};
    return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(m), tracks.fragmentTicks));
}

// A call can succeed while an earlier buffered write failed; io->error catches that.
bool Mp4Writer::check(int result) {
    if (result >= 0 && m_->io->error >= 0) return true;
    if (error_.empty()) error_ = describe(result < 0 ? result : m_->io->error);
    return false;
}

bool Mp4Writer::start(std::string& why) {
    AVDictionary* options = nullptr;
    // frag_custom: we cut the fragments; delay_moov: the moov waits for the first fragment, so
    // the sample descriptions hold the parameter sets; the edit list carries the AAC priming.
    av_dict_set(&options, "movflags", "frag_custom+delay_moov", 0);
    av_dict_set(&options, "use_editlist", "1", 0);
    // Bytes leave only when the buffer fills or at cut() and finish().
    av_dict_set(&options, "flush_packets", "0", 0);
    const int r = avformat_write_header(m_->format, &options);
    av_dict_free(&options);
    // The header call can succeed while the I/O context recorded a failed write, so both are
    // checked.
    if (r < 0 || m_->io->error < 0) {
        why = describe(r < 0 ? r : m_->io->error);
        if (error_.empty()) error_ = why;
        return false;
    }
    started_ = true;
    return true;
}

bool Mp4Writer::cut() {
    // With frag_custom, a null packet ends the current fragment; the flush then pushes it to the
    // descriptor, and check(0) looks only at io->error.
    if (!check(av_write_frame(m_->format, nullptr))) return false;
    avio_flush(m_->io);
    return check(0);
}

bool Mp4Writer::video(std::span<const std::uint8_t> unit, std::int64_t ticks, bool key) {
    if (!writing()) return false;
    // There is no cut before the first picture; after that, the first picture at or past nextCut_
    // opens a new fragment.
    if (any_ && ticks >= nextCut_) {
        if (!cut()) return false;
    }
    // nextCut_ becomes the next multiple of fragmentTicks_ above ticks. With 90000, a picture at
    // 185000 sets it to 270000, so even a long gap gives one cut.
    if (!any_ || ticks >= nextCut_) nextCut_ = (ticks / fragmentTicks_ + 1) * fragmentTicks_;
    any_ = true;
    AVPacket* p = m_->packet;
    av_packet_unref(p);
    // The packet borrows the caller's bytes for this one write; data and size are cleared
    // afterwards so it never keeps pointing at them.
    p->data = const_cast<std::uint8_t*>(unit.data());
    p->size = static_cast<int>(unit.size());
    p->pts = p->dts = ticks;
    p->stream_index = m_->video->index;
    p->flags = key ? AV_PKT_FLAG_KEY : 0;
    // avformat_write_header may have changed the stream's time base from 1/videoTimeBase.
    av_packet_rescale_ts(p, AVRational{1, m_->videoTimeBase}, m_->video->time_base);
    const int r = av_write_frame(m_->format, p);
    p->data = nullptr;
    p->size = 0;
    return check(r);
}

bool Mp4Writer::audio(std::span<const std::uint8_t> packet, std::int64_t frame, std::int64_t frames) {
    if (!writing() || m_->audio == nullptr) return false;
    AVPacket* p = m_->packet;
    av_packet_unref(p);
    p->data = const_cast<std::uint8_t*>(packet.data());
    p->size = static_cast<int>(packet.size());
    // For priming 1024, the first packet (frame 0) goes at −1024 and the packet at frame 1024 at
    // 0; the edit list hides the negative span.
    p->pts = p->dts = frame - m_->priming;
    p->duration = frames;
    p->stream_index = m_->audio->index;
    p->flags = AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(p, AVRational{1, m_->sampleRate}, m_->audio->time_base);
    const int r = av_write_frame(m_->format, p);
    p->data = nullptr;
    p->size = 0;
    return check(r);
}

bool Mp4Writer::finish() {
    // Before start this gives false; after a finish it repeats that finish's outcome without
    // writing again.
    if (!started_ || finished_) return error_.empty() && started_;
    const bool wasWriting = error_.empty();
    // Set before the trailer so a failed trailer is never tried twice.
    finished_ = true;
    if (!wasWriting) return false;
    if (!check(av_write_trailer(m_->format))) return false;
    avio_flush(m_->io);
    return check(0);
}

}  // namespace platform::media
