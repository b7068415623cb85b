#include "loader/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "platform/memory/memory.h"
#include "rt/threads.h"

namespace auralith::loader {
namespace {

// The decoder's read buffer.
constexpr int read_buffer_bytes = 64 * 1024;

// The containers we mean to read, by demuxer name: WAV (and its 64-bit form), AIFF, CAF,
// FLAC, MPEG audio, Ogg, ADTS AAC, MP4/M4A and Matroska/WebM. Anything else the probe finds
// (playlists, concatenation lists, image sequences, network manifests) is refused, since such
// formats read other files or URLs named inside the file.
constexpr const char* accepted_formats = "wav,w64,aiff,caf,flac,mp3,ogg,aac,mov,matroska";

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) {
        return "error " + std::to_string(code);
    }
    return text;
}

// The bytes of our own file descriptor up to `size`, for the decoder: past it the file ends.
struct Source {
    int fd = -1;
    std::int64_t size = -1;  // -1: unknown, read to the file's end
    std::int64_t at = 0;     // the decoder's read position
};

int read_source(void* opaque, std::uint8_t* buf, int size) {
    auto* src = static_cast<Source*>(opaque);
    std::size_t want = static_cast<std::size_t>(size);
    if (src->size >= 0) {
        if (src->at >= src->size) { return AVERROR_EOF; }
        want = static_cast<std::size_t>(std::min<std::int64_t>(src->size - src->at, size));
    }
    for (;;) {
        ssize_t n = ::pread(src->fd, buf, want, static_cast<off_t>(src->at));
        if (n > 0) {
            src->at += n;
            return static_cast<int>(n);
        }
        if (n == 0) { return AVERROR_EOF; }
        if (errno == EINTR) { continue; }
        // Every read failure is an I/O error: it ends the file, keeping what was decoded.
        return AVERROR(EIO);
    }
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
    auto* src = static_cast<Source*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) { return src->size >= 0 ? src->size : AVERROR(ENOSYS); }
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = src->at;
    } else if (whence == SEEK_END && src->size >= 0) {
        base = src->size;
    } else if (whence != SEEK_SET) {
        return AVERROR(ENOSYS);
    }
    // Offsets come from the file's own fields: one that overflows is as bad as a negative one.
    std::int64_t to = 0;
    if (__builtin_add_overflow(base, offset, &to) || to < 0) { return AVERROR(EINVAL); }
    src->at = to;
    return to;
}

// Where the audio of a RIFF WAVE file ends: the end of its "data" chunk as the header declares
// it, when that lies inside the file; the file size otherwise (not a WAV, a data size left open
// as 0 or 0xFFFFFFFF, or a header that cannot be walked). Only the chunk headers before the
// data are read.
//
// The decoder is shown the file only up to that end. The audio never lies past it, and
// whatever follows is metadata we do not use; but a declared size far short of a huge file
// (4 GiB declared in an 8 GiB file of zeros) would otherwise send the demuxer looking for
// chunks through every byte after it, holding the load for half a minute.
std::int64_t riff_audio_end(int fd, std::int64_t size) {
    unsigned char head[12];
    if (size < 12 || ::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) { return size; }
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) { return size; }
    std::int64_t at = 12;
    // Chunks before the audio are few (format, facts, a list, some padding).
    for (int chunk = 0; chunk < 64 && at + 8 <= size; ++chunk) {
        unsigned char tag[8];
        if (::pread(fd, tag, sizeof tag, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof tag)) { return size; }
        const std::uint32_t bytes = static_cast<std::uint32_t>(tag[4]) | static_cast<std::uint32_t>(tag[5]) << 8 |
                                    static_cast<std::uint32_t>(tag[6]) << 16 | static_cast<std::uint32_t>(tag[7]) << 24;
        if (std::memcmp(tag, "data", 4) == 0) {
            if (bytes == 0 || bytes == 0xFFFFFFFFu) { return size; }
            const std::int64_t end = at + 8 + bytes + (bytes & 1);
            return std::min(end, size);
        }
        at += 8 + static_cast<std::int64_t>(bytes) + (bytes & 1);
    }
    return size;
}

// A container never opens another file or URL for us (playlist entries, external references
// of a movie, concatenated segments).
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

struct Fd {
    int fd = -1;
    ~Fd() { if (fd >= 0) { ::close(fd); } }
};
struct IoContext {
    AVIOContext* io = nullptr;
    ~IoContext() {
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};
struct FormatContext {
    AVFormatContext* ctx = nullptr;
    ~FormatContext() {
        if (ctx != nullptr) { avformat_close_input(&ctx); }
    }
};
struct CodecContext {
    AVCodecContext* ctx = nullptr;
    ~CodecContext() { avcodec_free_context(&ctx); }
};
struct Packet {
    AVPacket* pkt = av_packet_alloc();
    ~Packet() { av_packet_free(&pkt); }
};
struct Frame {
    AVFrame* frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};
struct Options {
    AVDictionary* dict = nullptr;
    ~Options() { av_dict_free(&dict); }
};

Decoded fail(Failure failure, std::string detail = {}) {
    Decoded d;
    d.failure = failure;
    d.detail = std::move(detail);
    return d;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) { return false; }
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) { return false; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { return false; }
        i += len;
    }
    return true;
}

// Sample converters: integers scaled to -1..1, floats passed through.
inline float sample_at(const std::uint8_t* p, std::size_t i, AVSampleFormat fmt) noexcept {
    switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        return (static_cast<float>(p[i]) - 128.0f) * (1.0f / 128.0f);
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: {
        std::int16_t v;
        std::memcpy(&v, p + i * 2, 2);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: {
        std::int32_t v;
        std::memcpy(&v, p + i * 4, 4);
        return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P: {
        std::int64_t v;
        std::memcpy(&v, p + i * 8, 8);
        return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
    }
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
        float v;
        std::memcpy(&v, p + i * 4, 4);
        return v;
    }
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: {
        double v;
        std::memcpy(&v, p + i * 8, 8);
        return static_cast<float>(v);
    }
    default:
        return 0.0f;
    }
}

template <AVSampleFormat F>
void copy_channel(const std::uint8_t* p, std::size_t first, std::size_t step, std::size_t n,
                  float* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) { out[i] = sample_at(p, first + i * step, F); }
}

// Converts n samples of one channel and appends them to the plane, through a small buffer that
// stays in the cache: the plane's new memory is written once, never cleared first.
void append_channel(AVSampleFormat fmt, const std::uint8_t* p, std::size_t first, std::size_t step,
                    std::size_t n, deck::Plane& plane) {
    constexpr std::size_t chunk = 1024;
    float scratch[chunk];
    for (std::size_t done = 0; done < n; done += chunk) {
        const std::size_t k = std::min(chunk, n - done);
        const std::size_t from = first + done * step;
        switch (fmt) {
        case AV_SAMPLE_FMT_U8: copy_channel<AV_SAMPLE_FMT_U8>(p, from, step, k, scratch); break;
        case AV_SAMPLE_FMT_S16: copy_channel<AV_SAMPLE_FMT_S16>(p, from, step, k, scratch); break;
        case AV_SAMPLE_FMT_S32: copy_channel<AV_SAMPLE_FMT_S32>(p, from, step, k, scratch); break;
        case AV_SAMPLE_FMT_S64: copy_channel<AV_SAMPLE_FMT_S64>(p, from, step, k, scratch); break;
        case AV_SAMPLE_FMT_FLT: copy_channel<AV_SAMPLE_FMT_FLT>(p, from, step, k, scratch); break;
        case AV_SAMPLE_FMT_DBL: copy_channel<AV_SAMPLE_FMT_DBL>(p, from, step, k, scratch); break;
        default: std::fill_n(scratch, k, 0.0f); break;  // no decoder gives another format
        }
        plane.insert(plane.end(), scratch, scratch + k);
    }
}

// Appends the first two channels of a decoded frame (the first twice when it is mono). The
// planes grow by doubling, but never past `max_frames`, which the caller keeps them within.
void append_frame(const AVFrame* frame, deck::Plane& left, deck::Plane& right,
                  std::uint64_t max_frames) {
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    const auto n = static_cast<std::size_t>(frame->nb_samples);
    if (left.size() + n > left.capacity()) {
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
            std::max<std::uint64_t>(2 * left.capacity(), std::max<std::size_t>(left.size() + n, 65536)), max_frames));
        left.reserve(std::max(room, left.size() + n));
        right.reserve(std::max(room, left.size() + n));
    }
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const int second = channels >= 2 ? 1 : 0;
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    if (planar) {
        append_channel(packed, frame->extended_data[0], 0, 1, n, left);
        append_channel(packed, frame->extended_data[second], 0, 1, n, right);
    } else {
        const auto step = static_cast<std::size_t>(channels);
        append_channel(packed, frame->data[0], 0, step, n, left);
        append_channel(packed, frame->data[0], static_cast<std::size_t>(second), step, n, right);
    }
}

void quiet_decoder_log() {
    // The decoder reports every damaged frame it skips; a damaged file must not flood the
    // engine's standard error.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// Whether a read error ends the file normally: the end itself, an I/O error, or damaged data
// met only because the file stops short.
bool ends_file(int code, AVIOContext* io) {
    if (code == AVERROR_EOF || code == AVERROR(EIO)) { return true; }
    return code == AVERROR_INVALIDDATA && io != nullptr && avio_feof(io) != 0;
}

// Frames that the container says it holds, or 0 when it does not say, or says only from the
// bit rate (too rough to refuse a file on).
std::uint64_t trusted_frames_estimate(const AVFormatContext* ctx, const AVStream* st, int rate) {
    // Plain PCM has an exact bit rate: its length from the bit rate is the file's own (a huge or
    // sparse file is refused before its bytes are read).
    if (ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE &&
        av_get_bits_per_sample(st->codecpar->codec_id) == 0) {
        return 0;
    }
    double seconds = 0.0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
    } else if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
        seconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    }
    const double frames = seconds * rate;
    if (!(frames > 0.0)) { return 0; }
    if (frames >= 1.8e19) { return std::numeric_limits<std::uint64_t>::max(); }
    return static_cast<std::uint64_t>(frames);
}

// What ends a decode job early: the failure, or none when the step succeeded.
using Failed = std::optional<Decoded>;

// The demuxer over our own reader. Members end in reverse order: the demuxer closes before the
// read context it reads through, which points at the source.
struct Container {
    Source source;
    IoContext io;
    FormatContext fmt;

    Container() = default;
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
};

// The track we decode.
struct Track {
    AVStream* stream = nullptr;
    const AVCodec* codec = nullptr;
    int rate = 0;                // the track's sample rate, as the container gives it
    std::uint64_t estimate = 0;  // frames it says it holds, 0 when unknown (trusted_frames_estimate)
};

// Probes the file's format through our own reader and opens the demuxer on it, for the accepted
// containers only and with every nested open refused.
Failed open_container(Container& container, const std::string& path) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(read_buffer_bytes));
    if (buffer == nullptr) { return fail(Failure::open, error_text(AVERROR(ENOMEM))); }
    AVIOContext*& io = container.io.io;
    io = avio_alloc_context(buffer, read_buffer_bytes, 0, &container.source, read_source, nullptr, seek_source);
    if (io == nullptr) {
        av_free(buffer);
        return fail(Failure::open, error_text(AVERROR(ENOMEM)));
    }
    io->seekable = container.source.size >= 0 ? AVIO_SEEKABLE_NORMAL : 0;

    // The hint only picks among formats by extension; it is never opened as a name.
    std::string hint = file_hint(path);
    if (!std::all_of(hint.begin(), hint.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
        hint.clear();
    }
    const std::string probe_name = hint.empty() ? std::string() : "file." + hint;

    const AVInputFormat* format = nullptr;
    int rc = av_probe_input_buffer2(io, &format, probe_name.c_str(), nullptr, 0, 0);
    if (rc < 0 || format == nullptr) {
        // No format claims the bytes: say so rather than the decoder's "Invalid argument".
        const bool unknown = format == nullptr || rc == AVERROR(EINVAL) || rc == AVERROR_INVALIDDATA;
        return fail(Failure::probe, unknown ? std::string("not an audio file") : error_text(rc));
    }
    if (av_match_list(format->name, accepted_formats, ',') <= 0) {
        return fail(Failure::probe, std::string("not an audio file we read (") + format->name + ")");
    }

    AVFormatContext*& ctx = container.fmt.ctx;
    ctx = avformat_alloc_context();
    if (ctx == nullptr) { return fail(Failure::probe, error_text(AVERROR(ENOMEM))); }
    ctx->pb = io;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->io_open = refuse_nested_open;
    ctx->format_whitelist = av_strdup(accepted_formats);
    ctx->protocol_whitelist = av_strdup("file");
    Options opts;
    // Keep a movie's priming and padding frames: its edit list would trim them.
    av_dict_set(&opts.dict, "ignore_editlist", "1", 0);
    rc = avformat_open_input(&ctx, probe_name.c_str(), format, &opts.dict);
    if (rc < 0) {
        ctx = nullptr;  // freed by the failed open
        return fail(Failure::probe, error_text(rc));
    }
    rc = avformat_find_stream_info(ctx, nullptr);
    if (rc < 0) { return fail(Failure::probe, error_text(rc)); }
    return std::nullopt;
}

// The first audio track with a known codec that we can decode; the demuxer drops every other
// track. A track without a sample rate, or one that says it is longer than the limit, is refused
// before anything is decoded.
Failed pick_track(AVFormatContext* ctx, const DecodeOptions& options, Track& track) {
    AVCodecID first_undecodable = AV_CODEC_ID_NONE;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || st->codecpar->codec_id == AV_CODEC_ID_NONE) {
            continue;
        }
        if (const AVCodec* c = avcodec_find_decoder(st->codecpar->codec_id)) {
            track.stream = st;
            track.codec = c;
            break;
        }
        if (first_undecodable == AV_CODEC_ID_NONE) { first_undecodable = st->codecpar->codec_id; }
    }
    if (track.stream == nullptr) {
        if (first_undecodable != AV_CODEC_ID_NONE) {
            return fail(Failure::codec, std::string("no decoder for ") + avcodec_get_name(first_undecodable));
        }
        return fail(Failure::no_audio_track);
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (ctx->streams[i] != track.stream) { ctx->streams[i]->discard = AVDISCARD_ALL; }
    }

    track.rate = track.stream->codecpar->sample_rate;
    if (track.rate <= 0) { return fail(Failure::no_sample_rate); }

    track.estimate = trusted_frames_estimate(ctx, track.stream, track.rate);
    if (track.estimate > options.max_frames) {
        return fail(Failure::too_long, "about " + std::to_string(track.estimate) + " frames, past " +
                                           std::to_string(options.max_frames));
    }
    return std::nullopt;
}

// The track's decoder, single-threaded and keeping every frame the codec decodes.
Failed open_decoder(const Track& track, CodecContext& dec) {
    dec.ctx = avcodec_alloc_context3(track.codec);
    if (dec.ctx == nullptr) { return fail(Failure::codec, error_text(AVERROR(ENOMEM))); }
    int rc = avcodec_parameters_to_context(dec.ctx, track.stream->codecpar);
    if (rc < 0) { return fail(Failure::codec, error_text(rc)); }
    dec.ctx->pkt_timebase = track.stream->time_base;
    // No check of decoded data against stored checksums, and no trimming of encoder delay or
    // end padding: the record holds every frame the codec decodes.
    dec.ctx->err_recognition = 0;
    dec.ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    dec.ctx->thread_count = 1;
    rc = avcodec_open2(dec.ctx, track.codec, nullptr);
    if (rc < 0) { return fail(Failure::codec, error_text(rc)); }
    return std::nullopt;
}

// Reads the track's packets to the end of the file and decodes them into a record of two
// planes.
Decoded decode_track(Container& container, const Track& track, CodecContext& dec, std::uint64_t id,
                     const DecodeOptions& options) {
    deck::Plane left, right;
    if (track.estimate > 0) {
        // A hint only: the planes still grow when the file holds more.
        const std::uint64_t room =
            std::min<std::uint64_t>(track.estimate + track.estimate / 64 + 8192, options.max_frames);
        left.reserve(static_cast<std::size_t>(room));
        right.reserve(static_cast<std::size_t>(room));
    }
    // Each time the planes move to a bigger buffer, ask for large pages behind it.
    std::size_t advised = 0;
    auto advise = [&] {
        if (left.capacity() == advised) { return; }
        advised = left.capacity();
        platform::memory::advise_large_pages(left.data(), left.capacity() * sizeof(float));
        platform::memory::advise_large_pages(right.data(), right.capacity() * sizeof(float));
    };
    advise();
    int first_frame_rate = 0;

    Packet packet;
    Frame frame;
    if (packet.pkt == nullptr || frame.frame == nullptr) { return fail(Failure::decode, error_text(AVERROR(ENOMEM))); }

    // Takes every frame the decoder has ready; a failure other than damaged data ends the job.
    auto drain = [&]() -> Failed {
        for (;;) {
            int r = avcodec_receive_frame(dec.ctx, frame.frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) { return std::nullopt; }
            if (r == AVERROR_INVALIDDATA) { continue; }
            if (r < 0) { return fail(Failure::decode, error_text(r)); }
            const AVFrame* f = frame.frame;
            if (f->nb_samples > 0 && f->ch_layout.nb_channels > 0) {
                if (left.size() + static_cast<std::uint64_t>(f->nb_samples) > options.max_frames) {
                    av_frame_unref(frame.frame);
                    return fail(Failure::too_long, "past " + std::to_string(options.max_frames) + " frames");
                }
                if (first_frame_rate == 0 && f->sample_rate > 0) { first_frame_rate = f->sample_rate; }
                append_frame(f, left, right, options.max_frames);
                advise();
            }
            av_frame_unref(frame.frame);
        }
    };

    int rc = 0;
    for (;;) {
        if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
            return fail(Failure::cancelled);
        }
        rc = av_read_frame(container.fmt.ctx, packet.pkt);
        if (rc < 0) {
            if (ends_file(rc, container.io.io)) { break; }
            return fail(Failure::packet, error_text(rc));
        }
        if (packet.pkt->stream_index != track.stream->index) {
            av_packet_unref(packet.pkt);
            continue;
        }
        rc = avcodec_send_packet(dec.ctx, packet.pkt);
        if (rc == AVERROR(EAGAIN)) {
            // The decoder wants its ready frames taken before it accepts this packet.
            if (auto failed = drain()) { return std::move(*failed); }
            rc = avcodec_send_packet(dec.ctx, packet.pkt);
        }
        av_packet_unref(packet.pkt);
        // A malformed packet is dropped; reading goes on.
        if (rc < 0 && rc != AVERROR_INVALIDDATA) { return fail(Failure::decode, error_text(rc)); }
        if (auto failed = drain()) { return std::move(*failed); }
    }
    // Frames the decoder still holds.
    rc = avcodec_send_packet(dec.ctx, nullptr);
    if (rc >= 0) {
        if (auto failed = drain()) { return std::move(*failed); }
    }

    if (left.empty()) { return fail(Failure::no_samples); }

    auto record = std::make_unique<deck::Record>();
    record->frames = left.size();
    record->planes.reserve(2);
    record->planes.push_back(std::move(left));
    record->planes.push_back(std::move(right));
    record->filled = {{0, record->frames}};
    record->id = id;
    // The rate of the decoded samples, which is the track's own rate except where the codec
    // doubles it (AAC with spectral band replication signals the core rate).
    record->rate = static_cast<double>(first_frame_rate > 0 ? first_frame_rate : track.rate);
    Decoded done;
    done.record = std::move(record);
    return done;
}

// Decodes the open file fd (size bytes, -1 when unknown): open the container, pick the track,
// open its decoder, decode.
Decoded decode_open_file(int fd, std::int64_t size, const std::string& path, std::uint64_t id,
                         const DecodeOptions& options) {
    quiet_decoder_log();
    Container container;
    container.source = Source{fd, size};
    if (auto failed = open_container(container, path)) { return std::move(*failed); }
    Track track;
    if (auto failed = pick_track(container.fmt.ctx, options, track)) { return std::move(*failed); }
    CodecContext dec;
    if (auto failed = open_decoder(track, dec)) { return std::move(*failed); }
    return decode_track(container, track, dec, id, options);
}

}  // namespace

std::string Decoded::reason() const {
    switch (failure) {
    case Failure::none: return {};
    case Failure::open: return "open: " + detail;
    case Failure::probe: return "probe: " + detail;
    case Failure::no_audio_track: return "no audio track";
    case Failure::no_sample_rate: return "no sample rate";
    case Failure::codec: return "codec: " + detail;
    case Failure::packet: return "packet: " + detail;
    case Failure::decode: return "decode: " + detail;
    case Failure::no_samples: return "no samples";
    case Failure::too_long: return "too long: " + detail;
    case Failure::cancelled: return "cancelled";
    }
    return detail;
}

std::string file_hint(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") { return {}; }
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) { return {}; }
    const std::string_view ext = name.substr(dot + 1);
    if (!valid_utf8(ext)) { return {}; }
    return std::string(ext);
}

Decoded decode_file(const std::string& path, std::uint64_t id, const DecodeOptions& options) {
    try {
        // Non-blocking, so that a named pipe cannot hold the loader at the open; only regular
        // files are read (not devices, pipes or sockets, and so never the engine's own input).
        Fd fd;
        fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd.fd < 0) { return fail(Failure::open, std::strerror(errno)); }
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) { return fail(Failure::open, std::strerror(errno)); }
        if (S_ISDIR(st.st_mode)) { return fail(Failure::open, std::strerror(EISDIR)); }
        if (!S_ISREG(st.st_mode)) { return fail(Failure::open, "not a regular file"); }
        const int flags = ::fcntl(fd.fd, F_GETFL);
        if (flags >= 0) { (void)::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK); }
        const std::int64_t size = riff_audio_end(fd.fd, static_cast<std::int64_t>(st.st_size));
        return decode_open_file(fd.fd, size, path, id, options);
    } catch (const std::bad_alloc&) {
        return fail(Failure::decode, error_text(AVERROR(ENOMEM)));
    } catch (...) {
        return fail(Failure::decode, "internal error");
    }
}

void run_loader(deck::LoaderQueue& jobs, deck::DoneQueue& done, const std::atomic<bool>& stop,
                const ErrorSink& say_error, const Decoder& decode, std::optional<std::uint64_t> only_deck) {
    using clock = std::chrono::steady_clock;
    while (!stop.load(std::memory_order_acquire)) {
        std::optional<deck::LoadJob> job;
        try {
            job = only_deck ? jobs.pop_first([d = *only_deck](const deck::LoadJob& j) { return j.deck == d; }) : jobs.pop();
        } catch (...) {
            // The queue's lock failed: an internal fault that the engine cannot work around.
            std::terminate();
        }
        if (!job) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto start = clock::now();
        Decoded decoded;
        try {
            decoded = decode ? decode(*job) : decode_file(job->path, job->id, DecodeOptions{max_record_frames, &stop});
        } catch (const std::bad_alloc&) {
            decoded = fail(Failure::decode, error_text(AVERROR(ENOMEM)));
        } catch (...) {
            decoded = fail(Failure::decode, "internal error");
        }
        if (decoded.failure == Failure::cancelled) { continue; }
        if (decoded.failure == Failure::none && decoded.record) {
            const auto elapsed = clock::now() - start;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            deck::LoadResult result{std::move(decoded.record), job->deck,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))};
            try {
                done.push(std::move(result));
            } catch (const std::bad_alloc&) {
                decoded = fail(Failure::decode, error_text(AVERROR(ENOMEM)));
            } catch (...) {
                std::terminate();  // the queue's lock failed
            }
            if (decoded.failure == Failure::none) { continue; }
        }
        if (decoded.failure == Failure::none) { decoded = fail(Failure::no_samples); }
        if (say_error) {
            try {
                say_error("load deck " + std::to_string(job->deck) + ": " + decoded.reason());
            } catch (...) {
                // No memory even for the line: the job is lost without a word; the thread goes on.
            }
        }
    }
}

LoaderThread::LoaderThread(deck::LoadQueues queues, ErrorSink say_error, Decoder decode)
    : queues_(std::move(queues)), say_error_(std::move(say_error)), decode_(std::move(decode)) {
    static_assert(rt::thread_name::loader_lane.size() == loader_lanes);
    lanes_.reserve(loader_lanes);
    for (std::uint64_t d = 0; d < loader_lanes; ++d) {
        rt::Thread lane = rt::spawn(rt::thread_name::loader_lane[d], rt::ThreadClass::normal, [this, d] {
            run_loader(*queues_.jobs, *queues_.done, stop_, say_error_, decode_, d);
        });
        if (!lane.joinable()) {
            stop_.store(true, std::memory_order_release);
            for (std::thread& started : lanes_) { started.join(); }
            throw std::system_error(lane.failure(), rt::thread_name::loader_lane[d]);
        }
        lanes_.push_back(lane.release());
    }
}

LoaderThread::~LoaderThread() {
    stop_.store(true, std::memory_order_release);
    for (std::thread& lane : lanes_) {
        if (lane.joinable()) { lane.join(); }
    }
}

std::optional<std::string> queue_load(deck::LoaderQueue& jobs, std::uint64_t deck, std::uint64_t id,
                                      std::string path) {
    const std::string what = "load deck " + std::to_string(deck) + ": ";
    if (deck >= 4 || path.empty()) { return what + "no path"; }
    // The system would open the path up to its first NUL: another file than the one named.
    if (path.find('\0') != std::string::npos) { return what + "the path holds a NUL character"; }
    jobs.push(deck::LoadJob{deck, id, std::move(path)});
    return std::nullopt;
}

std::optional<deck::LoadResult> take_loaded(deck::DoneQueue& done) {
    deck::LoadResult result;
    if (done.try_pop(result) == rt::Poll::taken) { return result; }
    return std::nullopt;
}

ErrorSink error_lines(pipe::LineSink& sink) {
    return [&sink](const std::string& what) { pipe::say(sink, pipe::Out{pipe::Out::Error{what}}); };
}

std::size_t hand_on_loaded(deck::DoneQueue& done, const Install& install, pipe::LineSink& sink) {
    std::size_t taken = 0;
    while (std::optional<deck::LoadResult> result = take_loaded(done)) {
        ++taken;
        const pipe::Out::Loaded line = loaded_of(*result);
        if (install(result->deck, result->record)) {
            pipe::say(sink, pipe::Out{line});
        } else {
            result->record.reset();
            pipe::say(sink, pipe::Out{pipe::Out::Error{"command backlog full"}});
        }
    }
    return taken;
}

pipe::Out::Loaded loaded_of(const deck::LoadResult& result) {
    pipe::Out::Loaded loaded;
    loaded.deck = result.deck;
    loaded.decode_ms = result.decode_ms;
    if (result.record) {
        loaded.id = result.record->id;
        loaded.frames = result.record->frames;
        loaded.rate = result.record->rate;
        loaded.seconds = static_cast<double>(result.record->frames) / result.record->rate;
    }
    return loaded;
}

}  // namespace auralith::loader
