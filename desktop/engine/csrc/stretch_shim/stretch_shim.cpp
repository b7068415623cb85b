/*
 * Wraps RubberBandStretcher behind a C interface. ss_new checks the shape and builds a real-time,
 * single-threaded stretcher, then records the channel count and largest feed so later calls can
 * check their arguments without asking the library. Each call refuses a null handle and
 * out-of-range arguments before touching the library. Each also catches every exception and turns
 * it into an SsError, so only int codes cross the C boundary.
 */
#include "stretch_shim.h"

#include <rubberband/RubberBandStretcher.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

namespace {

using RubberBand::RubberBandStretcher;

constexpr int min_rate_hz = 8000;
constexpr int max_rate_hz = 384000;
constexpr int max_feed_limit = 65536;
// Far beyond what the stretcher asks for (1/8.4 .. 8.4, +-24 semitones), but bounded so that a
// wild value never reaches the library.
constexpr double min_time_ratio = 0.01;
constexpr double max_time_ratio = 100.0;
constexpr double max_semitones = 48.0;

// The vocoder's own messages go nowhere: printing from the rendering thread would block it, and
// the one message it gives in normal use (growing its window while the extremes are exercised at
// configuration) is expected.
struct Quiet final : RubberBandStretcher::Logger {
    void log(const char*) override {}
    void log(const char*, double) override {}
    void log(const char*, double, double) override {}
};

// Only the first channels pointers are checked, so a plane array needs no more entries than the
// vocoder has channels.
bool valid_planes(const void* const* planes, int channels) noexcept {
    if (planes == nullptr) return false;
    for (int c = 0; c < channels; ++c)
        if (planes[c] == nullptr) return false;
    return true;
}

}  // namespace

// channels and max_feed copy what ss_new was given, so ss_feed and ss_take can check planes and
// lengths themselves.
struct SsVocoder {
    std::unique_ptr<RubberBandStretcher> rb;
    int channels = 0;
    int max_feed = 0;
};

extern "C" {

SsVocoder* ss_new(int channels, int sample_rate_hz, int max_feed_frames) {
    if (channels < 1 || channels > SS_MAX_CHANNELS) return nullptr;
    if (sample_rate_hz < min_rate_hz || sample_rate_hz > max_rate_hz) return nullptr;
    if (max_feed_frames < 1 || max_feed_frames > max_feed_limit) return nullptr;
    try {
        // v stays owned by the unique_ptr until every step has succeeded, so a throw from the
        // library frees it. release then hands ownership to the caller, who must pass it to
        // ss_free.
        auto v = std::make_unique<SsVocoder>();
        // Real time (streaming, no look at the whole input), no threads of its own (the caller
        // chooses the thread), the lighter engine, and a pitch path that stays smooth while
        // the transposition changes.
        const auto options = RubberBandStretcher::OptionProcessRealTime |
                             RubberBandStretcher::OptionThreadingNever |
                             RubberBandStretcher::OptionEngineFaster |
                             RubberBandStretcher::OptionPitchHighConsistency |
                             RubberBandStretcher::OptionChannelsTogether;
        // Time ratio 1.0 and pitch scale 1.0 are the starting settings that ss_new promises.
        v->rb = std::make_unique<RubberBandStretcher>(static_cast<std::size_t>(sample_rate_hz),
                                                      static_cast<std::size_t>(channels),
                                                      std::make_shared<Quiet>(), options, 1.0, 1.0);
        // This is the same bound that ss_feed enforces below, so the library is never given a
        // block longer than it was told to expect.
        v->rb->setMaxProcessSize(static_cast<std::size_t>(max_feed_frames));
        v->channels = channels;
        v->max_feed = max_feed_frames;
        return v.release();
    } catch (...) {
        return nullptr;
    }
}

void ss_free(SsVocoder* vocoder) {
    try {
        delete vocoder;
    } catch (...) {
    }
}

int ss_reset(SsVocoder* v) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    try {
        v->rb->reset();
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_set_time_ratio(SsVocoder* v, double output_per_input) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    // The test is written as a negated range so that NaN, which fails both comparisons, is refused
    // along with 0.0 and 1000.0.
    if (!(output_per_input >= min_time_ratio && output_per_input <= max_time_ratio)) return SS_ERR_BAD_ARGUMENT;
    try {
        v->rb->setTimeRatio(output_per_input);
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_set_transpose_semitones(SsVocoder* v, double semitones) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    if (!std::isfinite(semitones) || std::fabs(semitones) > max_semitones) return SS_ERR_BAD_ARGUMENT;
    try {
        // For example, 12 semitones gives a pitch scale of 2.0, and -12 gives 0.5.
        v->rb->setPitchScale(std::pow(2.0, semitones / 12.0));
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_feed(SsVocoder* v, const float* const* inputs, int frames) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    if (frames < 0 || frames > v->max_feed) return SS_ERR_BAD_ARGUMENT;
    // Zero frames returns before the plane check, so null planes are accepted when there is
    // nothing to feed.
    if (frames == 0) return SS_OK;
    if (!valid_planes(reinterpret_cast<const void* const*>(inputs), v->channels)) return SS_ERR_BAD_ARGUMENT;
    try {
        // final is always false, because the stream is never declared finished.
        v->rb->process(inputs, static_cast<std::size_t>(frames), false);
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_available(const SsVocoder* v) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    try {
        const int avail = v->rb->available();
        // A non-positive library count is reported as 0, so it can never be mistaken for a
        // negative SsError.
        return avail > 0 ? avail : 0;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_take(SsVocoder* v, float* const* outputs, int frames) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    if (frames < 0) return SS_ERR_BAD_ARGUMENT;
    // As in ss_feed, zero frames needs no planes. There is no upper bound on frames here: each
    // output plane must hold at least frames floats.
    if (frames == 0) return 0;
    if (!valid_planes(reinterpret_cast<const void* const*>(outputs), v->channels)) return SS_ERR_BAD_ARGUMENT;
    try {
        return static_cast<int>(v->rb->retrieve(outputs, static_cast<std::size_t>(frames)));
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_start_delay(const SsVocoder* v) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    try {
        return static_cast<int>(v->rb->getStartDelay());
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_samples_required(const SsVocoder* v) {
    if (v == nullptr) return SS_ERR_NULL_HANDLE;
    try {
        return static_cast<int>(v->rb->getSamplesRequired());
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

}  // extern "C"
