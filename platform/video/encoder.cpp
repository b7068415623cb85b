/*
 * Runs one video encoder per session on a thread of its own. Callers queue pictures and rate
 * changes under the worker's mutex, and the thread takes them in order, encodes through
 * X264Encoder for H.264 or a libavcodec context for HEVC, and hands each access unit to the output
 * callback. Producers wait or are refused once the queue holds depth items, and every pop wakes
 * them through the same condition variable. close marks the worker closing and wakes the thread,
 * which encodes what is left and flushes the encoder before ending, and then joins it.
 */
#include "encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "x264_encoder.h"

namespace platform::video {

void annexBToAvcc(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& avcc, std::vector<std::uint8_t>& sps,
                  std::vector<std::uint8_t>& pps) {
    // Start of each NAL unit: just past a 00 00 01 (a 4-byte start code ends the same way).
    std::vector<std::pair<std::size_t, std::size_t>> units;  // [begin, end) of each unit
    // npos means no start code has been seen yet, so any bytes before the first one are dropped.
    std::size_t begin = std::string::npos;
    for (std::size_t i = 0; i + 2 < in.size(); ++i) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
            if (begin != std::string::npos) {
                std::size_t end = i;
                while (end > begin && in[end - 1] == 0) --end;  // trailing zeros belong to the next start code
                units.emplace_back(begin, end);
            }
            // With i += 2 plus the loop's ++i, the scan resumes at the unit's first byte: for 00
            // 00 00 01 65, the code is found at i=1 and begin becomes 4.
            begin = i + 3;
            i += 2;
        }
    }
    // The last unit runs to the end of the input; a start code right at the end leaves begin equal
    // to the size and adds no unit.
    if (begin != std::string::npos && begin < in.size()) units.emplace_back(begin, in.size());
    for (const auto& [b, e] : units) {
        // A unit that was nothing but zeros trims down to empty and is skipped.
        if (e <= b) continue;
        // The low five bits of an H.264 NAL header give the unit type: 7 is SPS and 8 is PPS.
        const int type = in[b] & 0x1F;
        const auto unit = in.subspan(b, e - b);
        if (type == 7) {
            sps.assign(unit.begin(), unit.end());
        } else if (type == 8) {
            pps.assign(unit.begin(), unit.end());
        } else {
            // The length goes out big-endian, so a 300-byte unit is preceded by 00 00 01 2C.
            const auto n = static_cast<std::uint32_t>(unit.size());
            const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            avcc.insert(avcc.end(), length, length + 4);
            avcc.insert(avcc.end(), unit.begin(), unit.end());
        }
    }
}

namespace {

// One queue entry: a picture to encode with its timestamp and key flag, or, when kind is rate, a
// new bit rate in kbps; only the fields of its kind are read.
struct Item {
    enum class Kind { frame, rate } kind = Kind::frame;
    Picture picture;
    std::int64_t ms = 0;
    bool key = false;
    std::int64_t kbps = 0;
};

// The depth at which encode waits: a producer blocks while eight items are queued.
constexpr std::size_t mostWaiting = 8;

// In cbr the ceiling equals the target; otherwise peaks may reach 1.33 times it (3 000 000 gives 3
// 990 000). The buffer holds one second at the ceiling, capped to fit an int.
void applyRate(AVCodecContext* c, std::int64_t bits, bool cbr) {
    c->bit_rate = bits;
    c->rc_max_rate = cbr ? bits : static_cast<std::int64_t>(static_cast<double>(bits) * 1.33);
    c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(c->rc_max_rate, 2147483647));
}

}  // namespace

// Holds a session's encoder state and queue. width, height and the encoder handles are set before
// the thread starts; afterwards producers touch only items and closing, and only under lock.
struct Session::Worker {
    std::unique_ptr<X264Encoder> x264;    // H.264; else the libavcodec context below
    int width = 0, height = 0;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    Output output;
    bool cbr = true;
    bool annexB = false;
    bool planar = false;                  // libx265 takes 4:2:0 with separate chroma planes
    std::vector<std::uint8_t> cb, cr;     // the chroma planes of the picture being encoded
    // The picture encoded last while someone still holds it: pictures are not written once
    // handed out, so the same one again is a repeat.
    std::weak_ptr<Nv12> last;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Item> items;
    bool closing = false;
    bool joined = false;
    std::thread thread;

    // The av_*_free calls take the address of the pointer and accept null, so an H.264 worker,
    // which never allocates these, frees nothing here.
    ~Worker() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }

    // Pulls every packet the encoder has ready; a negative result (more input needed, or end after
    // a flush) ends the loop.
    void drain() {
        for (;;) {
            const int r = avcodec_receive_packet(context, packet);
            if (r < 0) return;
            AccessUnit unit;
            unit.ms = packet->pts;
            unit.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            if (annexB) {
                unit.data.assign(packet->data, packet->data + packet->size);
            } else {
                annexBToAvcc(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)), unit.data,
                             unit.sps, unit.pps);
            }
            av_packet_unref(packet);
            // A packet holding only parameter sets leaves data empty and is not delivered.
            if (!unit.data.empty()) output(unit);
        }
    }

    void encodeOne(const Item& item) {
        const Nv12& p = *item.picture;
        if (x264) {
            // Only the same live shared picture counts as a repeat. Once every reference is
            // dropped, the weak pointer expires, so a pooled buffer taken again under a new
            // Picture reads as new.
            const bool repeat = last.lock() == item.picture;
            last = item.picture;
            x264->encode(p, item.ms, item.key, repeat, [this](AccessUnit&& unit) { output(unit); });
            return;
        }
        // The frame borrows the picture's planes without copying; AVFrame's field type needs the
        // const_cast.
        frame->data[0] = const_cast<std::uint8_t*>(p.luma());
        frame->linesize[0] = p.stride();
        if (planar) {
            // libx265 is given 4:2:0 in three planes, so the interleaved NV12 chroma is split into
            // cb and cr at half width and half height: a 1280×720 picture gives 640×360 bytes
            // each.
            const int cw = p.width() / 2, ch = p.height() / 2;
            cb.resize(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));
            cr.resize(cb.size());
            for (int y = 0; y < ch; ++y) {
                const std::uint8_t* row = p.chroma() + static_cast<std::size_t>(y) * static_cast<std::size_t>(p.stride());
                std::uint8_t* u = cb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(cw);
                std::uint8_t* v = cr.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(cw);
                for (int x = 0; x < cw; ++x) {
                    u[x] = row[2 * x];
                    v[x] = row[2 * x + 1];
                }
            }
            frame->data[1] = cb.data();
            frame->data[2] = cr.data();
            frame->linesize[1] = frame->linesize[2] = cw;
        } else {
            frame->data[1] = const_cast<std::uint8_t*>(p.chroma());
            frame->linesize[1] = p.stride();
        }
        frame->pts = item.ms;
        frame->pict_type = item.key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        // A frame the encoder refuses is dropped and produces no output.
        if (avcodec_send_frame(context, frame) >= 0) drain();
        // The borrowed pointers are cleared so the frame keeps none of the picture's memory once
        // item is destroyed.
        frame->data[0] = frame->data[1] = frame->data[2] = nullptr;
    }

    void run() {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return !items.empty() || closing; });
                // The loop ends only on an empty queue after closing, so items queued before close
                // are still encoded.
                if (items.empty()) break;
                item = std::move(items.front());
                items.pop_front();
                // Wakes producers blocked in queue waiting for room.
                changed.notify_all();
            }
            if (item.kind == Item::Kind::rate && x264) {
                x264->setRate(item.kbps * 1000);
            } else if (item.kind == Item::Kind::rate) {
                applyRate(context, item.kbps * 1000, cbr);  // libx265 takes it at its next frame
            } else {
                encodeOne(item);
            }
        }
        // Once the queue is done, delayed frames are flushed: a null frame puts libavcodec into
        // draining, and drain then collects them until the end.
        if (x264) {
            x264->flush([this](AccessUnit&& unit) { output(unit); });
        } else if (avcodec_send_frame(context, nullptr) >= 0) {
            drain();
        }
    }

    // Starts the output thread once the encoder is open.
    bool start(const std::string& name, std::string& why) {
        try {
            // The name is cut to 15 bytes because pthread_setname_np refuses longer names on
            // Linux.
            thread = std::thread([this, name = name.substr(0, 15)] {
                pthread_setname_np(pthread_self(), name.c_str());
                run();
            });
        } catch (const std::system_error&) {
            why = "no encoder thread";
            return false;
        }
        return true;
    }

    void close() {
        {
            std::lock_guard<std::mutex> hold(lock);
            // joined makes a second close, such as the destructor's after an explicit complete,
            // return at once.
            if (joined) return;
            closing = true;
            joined = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

Session::Session(std::unique_ptr<Worker> worker, std::string rateMode)
    : worker_(std::move(worker)), rateMode_(std::move(rateMode)) {}

Session::~Session() { complete(); }

std::unique_ptr<Session> Session::open(const SessionConfig& config, Output output, std::string& why) {
    av_log_set_level(AV_LOG_ERROR);  // the encoder's own chatter is not for the host's log
    // Any codec other than "hevc" takes the X264Encoder path.
    const bool hevc = config.codec == "hevc";
    if (!hevc) {
        auto w = std::make_unique<Worker>();
        w->output = std::move(output);
        w->width = config.width;
        w->height = config.height;
        w->x264 = X264Encoder::open(config, why);
        if (!w->x264) return nullptr;
        w->cbr = config.rateControl == "cbr";
        // The thread starts only after the encoder has opened, so a failed open leaves nothing
        // running.
        if (!w->start(config.name, why)) return nullptr;
        std::string mode = w->cbr ? "cbr" : "abr";
        return std::unique_ptr<Session>(new Session(std::move(w), std::move(mode)));
    }
    const char* const library = hevc ? "libx265" : "libx264";
    const AVCodec* x264 = avcodec_find_encoder_by_name(library);
    if (x264 == nullptr) {
        why = std::string("no ") + library;
        return nullptr;
    }
    auto w = std::make_unique<Worker>();
    w->output = std::move(output);
    w->context = avcodec_alloc_context3(x264);
    w->frame = av_frame_alloc();
    w->packet = av_packet_alloc();
    if (w->context == nullptr || w->frame == nullptr || w->packet == nullptr) {
        why = "no memory";
        return nullptr;
    }
    AVCodecContext* c = w->context;
    c->width = config.width;
    c->height = config.height;
    w->planar = hevc;
    c->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // Timestamps pass through unscaled in the configured ticks: with timeBase 1000, a frame at 1.5
    // s carries pts 1500.
    c->time_base = AVRational{1, config.timeBase > 0 ? config.timeBase : 1000};
    c->framerate = AVRational{config.fps, 1};
    // At 30 fps this makes a keyframe at least every 60 pictures.
    c->gop_size = 2 * config.fps;
    c->max_b_frames = 0;
    // The encoder's own threads are held to 1 or 2: threads 0 gives 1, and 8 gives 2.
    c->thread_count = std::clamp(config.threads, 1, 2);
    c->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = config.srgbTransfer ? AVCOL_TRC_IEC61966_2_1 : AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    // QP bounds are clamped to 0–51; if both are given and they cross, the minimum drops to the
    // maximum (min 40, max 30 gives 30–30).
    if (config.minQP) c->qmin = static_cast<int>(std::clamp<std::int64_t>(*config.minQP, 0, 51));
    if (config.maxQP) c->qmax = static_cast<int>(std::clamp<std::int64_t>(*config.maxQP, 0, 51));
    if (c->qmin > c->qmax && config.minQP && config.maxQP) c->qmin = c->qmax;
    // "vbr" has no constrained form here: it falls to the average bit rate like anything else.
    w->cbr = config.rateControl == "cbr";
    w->annexB = config.annexB;
    // A positive bitsPerSecond wins; otherwise, for example, kbps 2500 becomes 2 500 000 bits per
    // second.
    applyRate(c, config.bitsPerSecond > 0 ? config.bitsPerSecond : config.kbps * 1000, w->cbr);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", config.preset.c_str(), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    if (hevc) {
        av_dict_set(&options, "profile", "main", 0);
        av_dict_set(&options, "x265-params", "log-level=error:bframes=0", 0);
    }
    // The encoder starts its own threads here; they take the calling thread's name, so lend it
    // the session's name for the call: CPU use then shows per picture.
    char caller[16] = {};
    pthread_getname_np(pthread_self(), caller, sizeof caller);
    pthread_setname_np(pthread_self(), config.name.substr(0, 15).c_str());
    const int r = avcodec_open2(c, x264, &options);
    // The caller's name is restored whether or not the open succeeded.
    pthread_setname_np(pthread_self(), caller);
    av_dict_free(&options);
    if (r < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(r, text, sizeof text);
        why = text;
        return nullptr;
    }
    // The frame's format and size are set once here; only its plane pointers change from picture
    // to picture.
    w->frame->format = c->pix_fmt;
    w->frame->width = config.width;
    w->frame->height = config.height;
    w->width = config.width;
    w->height = config.height;
    if (!w->start(config.name, why)) return nullptr;
    std::string mode = w->cbr ? "cbr" : "abr";
    return std::unique_ptr<Session>(new Session(std::move(w), std::move(mode)));
}

// Rate changes join the picture queue with no depth limit and no waiting, so they apply between
// the pictures queued before and after them; after close they are dropped.
void Session::setRate(std::int64_t kbps) {
    std::lock_guard<std::mutex> hold(worker_->lock);
    if (worker_->closing) return;
    Item item;
    item.kind = Item::Kind::rate;
    item.kbps = kbps;
    worker_->items.push_back(std::move(item));
    worker_->changed.notify_all();
}

bool Session::encode(Picture picture, std::int64_t ms, bool key) { return queue(std::move(picture), ms, key, mostWaiting, true); }

bool Session::offer(Picture picture, std::int64_t ticks, bool key, std::size_t depth) {
    return queue(std::move(picture), ticks, key, depth, false);
}

bool Session::queue(Picture picture, std::int64_t ticks, bool key, std::size_t depth, bool wait) {
    // A null picture, or one of a different size, is refused before the lock is taken.
    if (!picture || picture->width() != worker_->width || picture->height() != worker_->height) return false;
    std::unique_lock<std::mutex> hold(worker_->lock);
    // Waiting also ends on closing, so a producer blocked at close returns false instead of
    // hanging.
    if (wait) worker_->changed.wait(hold, [&] { return worker_->items.size() < depth || worker_->closing; });
    // offer refuses once depth items are queued, so a depth of 0 refuses every picture.
    if (worker_->closing || worker_->items.size() >= depth) return false;
    Item item;
    item.picture = std::move(picture);
    item.ms = ticks;
    item.key = key;
    worker_->items.push_back(std::move(item));
    worker_->changed.notify_all();
    return true;
}

// The destructor calls this too; after the first call, close returns at once.
void Session::complete() {
    if (worker_) worker_->close();
}

}  // namespace platform::video
