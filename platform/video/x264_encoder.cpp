#include "x264_encoder.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace platform::video {

struct X264Encoder::State {
    x264_t* encoder = nullptr;
    x264_param_t param{};
    bool cbr = true;
    bool annexB = false;
    std::int64_t openingKbps = 0;
    bool rateChanged = false;
    std::int64_t keyTicks = 2000;       // the longest time between key frames
    std::int64_t keyPictures = 60;      // the most pictures from one key frame to the next
    std::optional<std::int64_t> lastKey;  // ticks of the last key frame
    std::int64_t sinceKey = 0;          // pictures after it
    std::optional<std::int64_t> lastTicks;
    std::int64_t gapPeak = 0;           // the longest recent gap between pictures, falling slowly
    std::int64_t leastGap = 0;          // 1.5 slots at the session's rate
    // Repeats: every macroblock marked unchanged (see encode).
    std::vector<std::uint8_t> unchanged;  // one flag per macroblock, all X264_MBINFO_CONSTANT
    // The quantiser new pictures run at, averaged as x264 averages it for its key frames: each
    // picture out weighs 0.95 of the one after it, key frames count with the I-P offset.
    double qpSum = 0, qpWeight = 0;
    int ipOffset = 3;
    std::optional<int> lastQp;  // of the last picture out, new or repeated

    ~State() {
        // An open encoder owns what the settings hold; unopened settings free their own.
        if (encoder != nullptr) {
            x264_encoder_close(encoder);
        } else {
            x264_param_cleanup(&param);
        }
    }
};

namespace {

// The rate in x264's terms (kbit/s). cbr: the peak is the rate over a one-second buffer. The
// average mode may peak at 1.33 times its rate, but x264 keeps the average it opened with for
// good, so once the rate has changed the new rate holds as the peak, as in cbr: what is sent
// then follows the rate in every mode.
void applyRate(x264_param_t& p, std::int64_t kbps, bool cbr, bool changed) {
    const int rate = static_cast<int>(std::clamp<std::int64_t>(kbps, 1, 2000000));
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = rate;
    p.rc.i_vbv_max_bitrate = cbr || changed ? rate : static_cast<int>(std::lround(rate * 1.33));
    p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
}

}  // namespace

X264Encoder::X264Encoder(std::unique_ptr<State> state) : s_(std::move(state)) {}

X264Encoder::~X264Encoder() = default;

std::unique_ptr<X264Encoder> X264Encoder::open(const SessionConfig& config, std::string& why) {
    // 4:2:0 wants even sides; x264 would refuse others too, leaking what it had made.
    if (config.width < 2 || config.height < 2 || config.width % 2 != 0 || config.height % 2 != 0) {
        why = "libx264 takes no " + std::to_string(config.width) + "x" + std::to_string(config.height);
        return nullptr;
    }
    auto s = std::make_unique<State>();
    x264_param_t& p = s->param;
    // The speed preset asked for (veryfast by default) with zero latency: no frame delay,
    // sliced threads, no B-frames.
    if (x264_param_default_preset(&p, config.preset.c_str(), "zerolatency") < 0) {
        why = "libx264 has no " + config.preset + " preset";
        return nullptr;
    }
    // The High profile's CABAC and 8x8 transform, and the loop filter, at every preset: the
    // fastest presets drop them, and they buy more picture than they cost.
    p.b_cabac = 1;
    p.analyse.b_transform_8x8 = 1;
    p.analyse.intra |= X264_ANALYSE_I8x8;
    p.b_deblocking_filter = 1;
    // Macroblocks marked unchanged are coded as skipped without analysis (see encode).
    p.analyse.b_mb_info = 1;
    const int fps = std::max(1, config.fps);
    const int timeBase = config.timeBase > 0 ? config.timeBase : 1000;
    p.i_log_level = X264_LOG_ERROR;
    p.i_width = config.width;
    p.i_height = config.height;
    p.i_csp = X264_CSP_NV12;
    p.i_threads = std::clamp(config.threads, 1, 2);
    p.i_fps_num = static_cast<std::uint32_t>(fps);
    p.i_fps_den = 1;
    // Pictures come when the window changes: the rate control reads their times, not a count.
    p.b_vfr_input = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<std::uint32_t>(timeBase);
    p.i_bframe = 0;
    // Key frames only where encode asks for them: it counts pictures and time itself. A changing
    // window is not a new scene.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.b_intra_refresh = 0;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = config.srgbTransfer ? 13 : 1;  // IEC 61966-2-1, or BT.709
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;  // SPS and PPS ahead of every key frame
    p.b_aud = 0;
    if (config.minQP) p.rc.i_qp_min = static_cast<int>(std::clamp<std::int64_t>(*config.minQP, 0, 51));
    if (config.maxQP) p.rc.i_qp_max = static_cast<int>(std::clamp<std::int64_t>(*config.maxQP, 0, 51));
    if (p.rc.i_qp_min > p.rc.i_qp_max) p.rc.i_qp_min = p.rc.i_qp_max;
    s->cbr = config.rateControl == "cbr";
    s->annexB = config.annexB;
    s->openingKbps = config.bitsPerSecond > 0 ? std::max<std::int64_t>(1, (config.bitsPerSecond + 500) / 1000) : config.kbps;
    applyRate(p, s->openingKbps, s->cbr, false);
    if (x264_param_apply_profile(&p, "high") < 0) {
        why = "libx264 refuses the High profile";
        return nullptr;
    }
    s->keyTicks = 2 * static_cast<std::int64_t>(timeBase);
    s->keyPictures = 2 * fps;
    s->leastGap = 3 * static_cast<std::int64_t>(timeBase) / (2 * fps);
    // x264 starts its threads here; they take the calling thread's name, so lend it the
    // session's name for the call: CPU use then shows per picture.
    char caller[16] = {};
    pthread_getname_np(pthread_self(), caller, sizeof caller);
    pthread_setname_np(pthread_self(), config.name.substr(0, 15).c_str());
    s->encoder = x264_encoder_open(&p);
    pthread_setname_np(pthread_self(), caller);
    if (s->encoder == nullptr) {
        why = "libx264 would not open at " + std::to_string(config.width) + "x" + std::to_string(config.height);
        return nullptr;
    }
    x264_encoder_parameters(s->encoder, &p);
    const std::size_t blocks = static_cast<std::size_t>((config.width + 15) / 16) * static_cast<std::size_t>((config.height + 15) / 16);
    s->unchanged.assign(blocks, X264_MBINFO_CONSTANT);
    s->ipOffset = static_cast<int>(std::lround(6 * std::log2(std::max(1.0f, p.rc.f_ip_factor))));
    return std::unique_ptr<X264Encoder>(new X264Encoder(std::move(s)));
}

void X264Encoder::encode(const Nv12& picture, std::int64_t ticks, bool key, bool repeat, const Emit& emit) {
    State& s = *s_;
    // The gap counted on is the longest recent one, and at least one and a half slots: a
    // picture a little late must not carry the key frame past its time.
    if (s.lastTicks && ticks > *s.lastTicks) s.gapPeak = std::max({ticks - *s.lastTicks, s.gapPeak - s.gapPeak / 16, s.leastGap});
    s.lastTicks = ticks;
    // Due when the next picture, at the usual gap, would come too late or be one too many.
    const bool due = !s.lastKey || s.sinceKey + 1 >= s.keyPictures || ticks - *s.lastKey + s.gapPeak > s.keyTicks;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<std::uint8_t*>(picture.luma());
    in.img.plane[1] = const_cast<std::uint8_t*>(picture.chroma());
    in.img.i_stride[0] = in.img.i_stride[1] = picture.stride();
    in.i_pts = ticks;
    in.i_type = key || due ? X264_TYPE_IDR : X264_TYPE_AUTO;
    if (repeat && !key && !due) {
        // Nothing changed: every macroblock is skipped, a copy of the last picture for a few
        // bytes and a fraction of a new picture's time. x264 skips an unchanged macroblock only
        // where the last picture was coded no coarser than this one, so the repeat takes the
        // quantiser of the last picture out (the one before it while x264 holds that back for
        // the next one's time), or the running one when that is coarser: the rate control's
        // course (which sets the next key frame's quantiser) is not pulled finer by repeats, and
        // after a coarse picture it comes back within a few key frames.
        in.prop.mb_info = s.unchanged.data();
        if (s.lastQp) {
            int qp = *s.lastQp;
            if (s.qpWeight > 0) qp = std::max(qp, static_cast<int>(std::lround(s.qpSum / s.qpWeight)));
            in.i_qpplus1 = std::clamp(qp, s.param.rc.i_qp_min, s.param.rc.i_qp_max) + 1;
        }
        in.opaque = &s.unchanged;  // marks the repeat when it comes out
    }
    if (key || due) {
        s.lastKey = ticks;
        s.sinceKey = 0;
    } else {
        ++s.sinceKey;
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(s.encoder, &nals, &count, &in, &out);
    take(size, nals, count, &out, emit);
}

void X264Encoder::flush(const Emit& emit) {
    while (x264_encoder_delayed_frames(s_->encoder) > 0) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        const int size = x264_encoder_encode(s_->encoder, &nals, &count, nullptr, &out);
        if (size < 0) return;
        take(size, nals, count, &out, emit);
    }
}

void X264Encoder::take(int size, const void* nalsIn, int count, const void* outIn, const Emit& emit) {
    const auto* nals = static_cast<const x264_nal_t*>(nalsIn);
    const auto& out = *static_cast<const x264_picture_t*>(outIn);
    if (size <= 0 || count <= 0) return;
    if (out.i_qpplus1 > 0) {
        State& s = *s_;
        const int qp = out.i_qpplus1 - 1;
        s.lastQp = qp;
        if (out.opaque == nullptr) {
            s.qpSum = s.qpSum * 0.95 + qp + (out.b_keyframe != 0 ? s.ipOffset : 0);
            s.qpWeight = s.qpWeight * 0.95 + 1;
        }
    }
    AccessUnit unit;
    unit.ms = out.i_pts;
    unit.key = out.b_keyframe != 0;
    // x264 lays the units of one frame out one after another.
    const std::span<const std::uint8_t> bytes(nals[0].p_payload, static_cast<std::size_t>(size));
    if (s_->annexB) {
        unit.data.assign(bytes.begin(), bytes.end());
    } else {
        annexBToAvcc(bytes, unit.data, unit.sps, unit.pps);
    }
    if (!unit.data.empty()) emit(std::move(unit));
}

void X264Encoder::setRate(std::int64_t bitsPerSecond) {
    State& s = *s_;
    const std::int64_t kbps = std::max<std::int64_t>(1, (bitsPerSecond + 500) / 1000);
    s.rateChanged = s.rateChanged || kbps != s.openingKbps;
    x264_param_t p;
    x264_encoder_parameters(s.encoder, &p);
    applyRate(p, kbps, s.cbr, s.rateChanged);
    x264_encoder_reconfig(s.encoder, &p);
}

}  // namespace platform::video
