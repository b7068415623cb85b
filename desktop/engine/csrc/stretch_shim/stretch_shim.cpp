#include "stretch_shim.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

using RubberBand::RubberBandStretcher;

// Largest run handed to the vocoder in one call; its buffers are sized for it at configuration so
// that feeding never allocates.
constexpr int kChunk = 512;
// Output queue between the vocoder's bursty hops and the caller's fixed blocks.
constexpr std::size_t kQueue = 1 << 15;
// Fed input remembered for the continuity check and the re-cursor cross-fade.
constexpr int kHistory = 256;
// Re-cursor cross-fade, in input samples (4 ms at 48 kHz).
constexpr int kFade = 192;
// Fed samples compared against a new window to tell a continuation from a jump.
constexpr int kCompare = 32;
// A window whose overlap, at the best cursor found, differs from what was fed by more than this
// share of the overlap's energy is a jump. Unrelated audio gives about 1; interpolation error on
// bright material stays well under 0.02.
constexpr double kJumpShare = 0.05;
// A prediction this close needs no search (an eighth of a sample off on a 1 kHz tone is 3e-4).
constexpr double kExact = 0.002;
// Farthest (in input samples) the continuation is looked for around the predicted cursor.
constexpr int kSearch = 64;
// Cubic interpolation reads one sample before and two after the cursor.
constexpr int kGuard = 2;
// Slowest and fastest velocity the cursor model follows; beyond them every block re-cursors.
constexpr double kMinSpeed = 1.0 / 8.0;
constexpr double kMaxSpeed = 8.0;
// Queue level servo: share of the level error corrected per block and the largest time-ratio
// change it may make (the vocoder keeps pitch when only the time ratio moves).
constexpr double kServoShare = 0.01;
constexpr double kServoLimit = 0.05;
constexpr double kLevelSmoothing = 0.05;
// Queue headroom above the vocoder's own lag at ratio 1: one output burst plus one block at half
// speed, where the vocoder's pending input lasts twice as long in output samples.
constexpr double kHeadroom = 768.0;
// Widest transposition accepted (two octaves either way).
constexpr double kMaxSemitones = 24.0;

// The vocoder's own messages go nowhere: printing from the rendering thread would block it, and
// the one message it gives in normal use (growing its window while the extremes are exercised at
// configuration) is expected.
struct Quiet final : RubberBandStretcher::Logger {
    void log(const char*) override {}
    void log(const char*, double) override {}
    void log(const char*, double, double) override {}
};

float cubic(const float* w, int length, double x) noexcept {
    const int i = static_cast<int>(std::floor(x));
    const float t = static_cast<float>(x - i);
    auto at = [&](int k) { return w[std::clamp(k, 0, length - 1)]; };
    const float y0 = at(i - 1), y1 = at(i), y2 = at(i + 1), y3 = at(i + 2);
    // Catmull-Rom: passes through the samples, continuous slope.
    const float a = -0.5f * y0 + 1.5f * y1 - 1.5f * y2 + 0.5f * y3;
    const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c = -0.5f * y0 + 0.5f * y2;
    return ((a * t + b) * t + c) * t + y1;
}

}  // namespace

struct SsStretcher {
    std::unique_ptr<RubberBandStretcher> rb;
    int channels = 0;
    double rate = 0.0;
    int input_latency = 0;
    int output_latency = 0;
    double semitones = 0.0;

    std::array<std::vector<float>, SS_MAX_CHANNELS> queue;
    std::size_t queue_write = 0;
    std::size_t queue_read = 0;

    std::array<std::vector<float>, SS_MAX_CHANNELS> chunk;
    std::array<float*, SS_MAX_CHANNELS> chunk_ptr{};
    int chunk_fill = 0;
    std::array<std::vector<float>, SS_MAX_CHANNELS> scratch;
    std::array<float*, SS_MAX_CHANNELS> scratch_ptr{};

    // What was fed (cross-fades included), and what the windows held at the fed positions (for
    // the continuity check, which must not see a cross-fade as a jump).
    std::array<std::vector<float>, SS_MAX_CHANNELS> history;
    std::array<std::vector<float>, SS_MAX_CHANNELS> window_history;
    std::size_t history_count = 0;
    std::array<std::vector<float>, SS_MAX_CHANNELS> fade_from;
    int fade_pos = kFade;

    bool have_cursor = false;
    double cursor = 0.0;  // next input position, in the last window's sample indices
    int last_window = 0;
    double last_speed = 0.0;
    int block_out = 128;

    double level_avg = 0.0;
    double level_target = 0.0;  // queue level after feeding, at ratio 1
    double lag1 = 0.0;          // vocoder's mean pending output at ratio 1
    long long underruns = 0;
    long long recursors = 0;

    std::size_t queued() const noexcept { return queue_write - queue_read; }

    // Where the next seek of a window of `length` samples at `rate` first looks for the
    // continuation: no cursor yet (`jump`), or the cursor the velocity model predicts, with the
    // model's advance over the block.
    struct Prediction {
        bool jump = true;
        double cursor = 0.0;
        double advance = 0.0;
    };
    Prediction predict(int length, double rate) const noexcept {
        Prediction p;
        const double n = block_out;
        p.advance = n * std::clamp(std::fabs(rate), kMinSpeed, kMaxSpeed);
        p.jump = !have_cursor;
        if (!p.jump) {
            // The caller moves its window by the mean velocity over the block, plus the change
            // of its look-ahead when the velocity changes.
            const double u0 = last_speed, u1 = rate;
            p.advance = n * (u0 + u1) / 2.0 + (u1 - u0) * (length - n);
            p.cursor = cursor - p.advance + (length - last_window);
        }
        return p;
    }

    // Cursor from which a seek that re-places it feeds the window.
    double jump_cursor(int length, double rate) const noexcept {
        const double advance = block_out * std::clamp(std::fabs(rate), kMinSpeed, kMaxSpeed);
        return std::max(1.0, length - 1 - kGuard - advance);
    }

    void pull() noexcept {
        for (;;) {
            const int avail = rb->available();
            if (avail <= 0) break;
            const int k = std::min(avail, kChunk);
            const std::size_t got = rb->retrieve(scratch_ptr.data(), static_cast<std::size_t>(k));
            for (std::size_t i = 0; i < got; ++i) {
                if (queued() >= kQueue) ++queue_read;  // never expected; drop the oldest
                const std::size_t at = queue_write & (kQueue - 1);
                for (int c = 0; c < channels; ++c) queue[c][at] = scratch[c][i];
                ++queue_write;
            }
            if (got == 0) break;
        }
    }

    void flush() noexcept {
        if (chunk_fill == 0) return;
        rb->process(chunk_ptr.data(), static_cast<std::size_t>(chunk_fill), false);
        chunk_fill = 0;
        pull();
    }

    void feed(const float* frame, const float* unfaded) noexcept {
        const std::size_t h = history_count % kHistory;
        for (int c = 0; c < channels; ++c) {
            chunk[c][chunk_fill] = frame[c];
            history[c][h] = frame[c];
            window_history[c][h] = unfaded[c];
        }
        ++history_count;
        if (++chunk_fill == kChunk) flush();
    }

    // back = 1 is the last fed sample.
    float history_back(int c, int back) const noexcept {
        if (static_cast<std::size_t>(back) > history_count || back > kHistory) return 0.0f;
        return history[c][(history_count - back) % kHistory];
    }
    float window_back(int c, int back) const noexcept {
        if (static_cast<std::size_t>(back) > history_count || back > kHistory) return 0.0f;
        return window_history[c][(history_count - back) % kHistory];
    }

    // The vocoder's pending output stays near its ratio-1 lag at every ratio, so one queue level
    // keeps the total latency constant.
    void set_ratio(double out_per_in) noexcept {
        const double err = level_target - level_avg;
        const double servo = std::clamp(kServoShare * err / block_out, -kServoLimit, kServoLimit);
        rb->setTimeRatio(out_per_in * (1.0 + servo));
    }

    void take(float* const* out, int n) noexcept {
        for (int i = 0; i < n; ++i) {
            if (queue_read == queue_write) {
                for (int c = 0; c < channels; ++c) std::fill(out[c] + i, out[c] + n, 0.0f);
                underruns += n - i;
                return;
            }
            const std::size_t at = queue_read & (kQueue - 1);
            for (int c = 0; c < channels; ++c) out[c][i] = queue[c][at];
            ++queue_read;
        }
    }

    // The vocoder grows some of its buffers on first use of a time ratio or pitch; run it once
    // at the extremes the rendering thread may ask for so that it never grows them there.
    void exercise() {
        const double pitches[] = {-kMaxSemitones, 0.0, kMaxSemitones};
        const double ratios[] = {1.0 / (kMaxSpeed * (1.0 + kServoLimit)), 1.0, (1.0 + kServoLimit) / kMinSpeed};
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < kChunk; ++i) chunk[c][i] = static_cast<float>(0.25 * std::sin(0.05 * i));
        for (double pitch : pitches) {
            for (double ratio : ratios) {
                rb->setPitchScale(std::pow(2.0, pitch / 12.0));
                rb->setTimeRatio(ratio);
                for (int b = 0; b < 6; ++b) {
                    rb->process(chunk_ptr.data(), kChunk, false);
                    for (;;) {
                        const int avail = rb->available();
                        if (avail <= 0) break;
                        if (rb->retrieve(scratch_ptr.data(), static_cast<std::size_t>(std::min(avail, kChunk))) == 0) break;
                    }
                }
            }
        }
    }

    // Clears everything and runs the vocoder on silence until its lag is steady, then sets the
    // queue level so that the total latency is the one reported. The lag is measured without
    // transposition, as at configuration (a transposition given later keeps that queue level);
    // a transposition already given is then run on silence too, so that the vocoder builds its
    // resampling tables for it here rather than on its first block of the rendering thread.
    void restart() {
        rb->reset();
        rb->setTimeRatio(1.0);
        rb->setPitchScale(1.0);
        queue_read = queue_write = 0;
        chunk_fill = 0;
        for (int c = 0; c < channels; ++c) {
            std::fill(history[c].begin(), history[c].end(), 0.0f);
            std::fill(window_history[c].begin(), window_history[c].end(), 0.0f);
            std::fill(chunk[c].begin(), chunk[c].end(), 0.0f);
        }
        history_count = 0;
        fade_pos = kFade;
        have_cursor = false;
        underruns = 0;
        recursors = 0;

        const float zero[SS_MAX_CHANNELS] = {};
        std::array<float, 128> sink{};
        float* sinks[SS_MAX_CHANNELS] = {sink.data(), sink.data()};
        auto block = [&] {
            for (int i = 0; i < 128; ++i) feed(zero, zero);
            flush();
        };
        std::size_t fed = 0;
        // Long enough for the vocoder to fill its window and reach its steady hop pattern.
        const int settle = static_cast<int>(std::ceil(4.0 * rb->getSamplesRequired() / 128.0)) + 32;
        for (int b = 0; b < settle; ++b) {
            block();
            fed += 128;
            take(sinks, std::min<int>(128, static_cast<int>(queued())));
        }
        const int measure = 64;
        double level_sum = 0.0, lag_sum = 0.0;
        std::size_t produced = queue_write;
        for (int b = 0; b < measure; ++b) {
            block();
            fed += 128;
            produced = queue_write;
            level_sum += static_cast<double>(queued());
            lag_sum += static_cast<double>(fed) - static_cast<double>(produced);
            take(sinks, std::min<int>(128, static_cast<int>(queued())));
        }
        lag1 = lag_sum / measure;
        const double mean_level = level_sum / measure;
        level_target = lag1 + kHeadroom;
        // Move the queue (all silence) from its measured mean to the target.
        const long long shift = std::llround(level_target - mean_level);
        if (shift < 0) {
            queue_read += static_cast<std::size_t>(std::min<long long>(-shift, static_cast<long long>(queued())));
        } else {
            for (long long i = 0; i < shift; ++i) {
                const std::size_t at = queue_write & (kQueue - 1);
                for (int c = 0; c < channels; ++c) queue[c][at] = 0.0f;
                ++queue_write;
            }
        }
        if (semitones != 0.0) {
            rb->setPitchScale(std::pow(2.0, semitones / 12.0));
            for (int b = 0; b < settle; ++b) {
                block();
                take(sinks, std::min<int>(128, static_cast<int>(queued())));
            }
            // Back to the measured level (the queue holds only silence).
            const long long excess = static_cast<long long>(queued()) - std::llround(level_target);
            if (excess > 0) {
                queue_read += static_cast<std::size_t>(excess);
            } else {
                for (long long i = excess; i < 0; ++i) {
                    const std::size_t at = queue_write & (kQueue - 1);
                    for (int c = 0; c < channels; ++c) queue[c][at] = 0.0f;
                    ++queue_write;
                }
            }
        }
        level_avg = level_target;
        underruns = 0;
    }
};

namespace {

bool valid_planes(const float* const* planes, int channels) noexcept {
    if (planes == nullptr) return false;
    for (int c = 0; c < channels; ++c)
        if (planes[c] == nullptr) return false;
    return true;
}

}  // namespace

extern "C" {

SsStretcher* ss_new(void) {
    try {
        return new SsStretcher();
    } catch (...) {
        std::abort();  // out of memory at construction: nothing sensible is left to run
    }
}

void ss_free(SsStretcher* handle) {
    try {
        delete handle;
    } catch (...) {
    }
}

int ss_configure(SsStretcher* h, int channels, int blockSamples, int intervalSamples,
                 int splitComputation) {
    (void)splitComputation;
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (channels < 1 || channels > SS_MAX_CHANNELS) return SS_ERR_BAD_ARGUMENT;
    // The block is 0.12 s of the caller's rate; 8 kHz..384 kHz.
    if (blockSamples < 960 || blockSamples > 46080) return SS_ERR_BAD_ARGUMENT;
    if (intervalSamples < 1 || intervalSamples > blockSamples) return SS_ERR_BAD_ARGUMENT;
    try {
        h->rb.reset();
        h->channels = channels;
        h->rate = blockSamples / 0.12;
        const auto options = RubberBandStretcher::OptionProcessRealTime |
                             RubberBandStretcher::OptionThreadingNever |
                             RubberBandStretcher::OptionEngineFaster |
                             RubberBandStretcher::OptionPitchHighConsistency |
                             RubberBandStretcher::OptionChannelsTogether;
        h->rb = std::make_unique<RubberBandStretcher>(static_cast<std::size_t>(std::lround(h->rate)),
                                                      static_cast<std::size_t>(channels),
                                                      std::make_shared<Quiet>(), options, 1.0, 1.0);
        h->rb->setMaxProcessSize(kChunk);
        for (int c = 0; c < SS_MAX_CHANNELS; ++c) {
            h->queue[c].assign(kQueue, 0.0f);
            h->chunk[c].assign(kChunk, 0.0f);
            h->scratch[c].assign(kChunk, 0.0f);
            h->history[c].assign(kHistory, 0.0f);
            h->window_history[c].assign(kHistory, 0.0f);
            h->fade_from[c].assign(kFade, 0.0f);
            h->chunk_ptr[c] = h->chunk[c].data();
            h->scratch_ptr[c] = h->scratch[c].data();
        }
        h->semitones = 0.0;
        h->block_out = 128;
        h->exercise();
        h->restart();
        // Queue + pending vocoder output + the block being delivered + the interpolation guard.
        const int total = static_cast<int>(std::lround(h->level_target + h->lag1)) + 128 + kGuard;
        h->input_latency = std::min(static_cast<int>(h->rb->getStartDelay()), total / 2);
        h->output_latency = total - h->input_latency;
        return SS_OK;
    } catch (...) {
        h->rb.reset();
        h->channels = 0;
        return SS_ERR_INTERNAL;
    }
}

int ss_input_latency(const SsStretcher* h) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    return h->input_latency;
}

int ss_output_latency(const SsStretcher* h) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    return h->output_latency;
}

long long ss_underruns(const SsStretcher* h) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    return h->underruns;
}

long long ss_recursors(const SsStretcher* h) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    return h->recursors;
}

int ss_reset(SsStretcher* h) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    try {
        h->restart();
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_set_transpose_semitones(SsStretcher* h, float semitones, float tonalityLimit) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    if (!std::isfinite(semitones) || std::fabs(semitones) > kMaxSemitones) return SS_ERR_BAD_ARGUMENT;
    if (!std::isfinite(tonalityLimit) || tonalityLimit < 0.0f || tonalityLimit > 0.5f)
        return SS_ERR_BAD_ARGUMENT;
    try {
        h->semitones = semitones;
        h->rb->setPitchScale(std::pow(2.0, semitones / 12.0));
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_seek_first_read(const SsStretcher* h, int inputSamples, double playbackRate) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    if (!std::isfinite(playbackRate)) return SS_ERR_BAD_ARGUMENT;
    if (inputSamples < kCompare + 2 * kGuard + 2) return SS_ERR_BAD_ARGUMENT;
    if (inputSamples > SS_MAX_SAMPLES) return SS_ERR_TOO_LARGE;
    const int length = inputSamples;
    // Cubic interpolation at x reads from floor(x) - 1 on (clamped to the window).
    auto first_at = [](double x) { return static_cast<int>(std::floor(x)) - 1; };
    // A re-cursor (always possible: the continuity check may fail) feeds from its cursor on.
    int first = first_at(h->jump_cursor(length, playbackRate));
    const SsStretcher::Prediction p = h->predict(length, playbackRate);
    const double lowest = kCompare + 1.0, highest = length - 1 - kGuard;
    if (!p.jump && p.cursor >= lowest && p.cursor <= highest) {
        // The continuity check compares kCompare samples before each cursor it tries, up to
        // kSearch and a fraction of a sample from the prediction, and never below `lowest`; the
        // feed starts at the cursor it keeps.
        const double tried = std::max(lowest, p.cursor - kSearch - 1.0);
        first = std::min(first, first_at(tried - kCompare));
    }
    return std::clamp(first, 0, length - 1);
}

int ss_seek(SsStretcher* h, const float* const* inputs, int inputSamples, double playbackRate) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    if (!valid_planes(inputs, h->channels) || !std::isfinite(playbackRate)) return SS_ERR_BAD_ARGUMENT;
    if (inputSamples < kCompare + 2 * kGuard + 2) return SS_ERR_BAD_ARGUMENT;
    if (inputSamples > SS_MAX_SAMPLES) return SS_ERR_TOO_LARGE;
    try {
        const int length = inputSamples;
        const double n = h->block_out;
        const SsStretcher::Prediction predicted = h->predict(length, playbackRate);
        bool jump = predicted.jump;
        double cursor = predicted.cursor;
        double advance = predicted.advance;
        if (!jump) {
            // Share of the overlap's energy by which the window, read at a cursor, differs from
            // what was fed there: 0 for an exact continuation, about 1 for unrelated audio.
            auto mismatch = [&](double at) {
                double diff = 0.0, energy = 1e-12;
                for (int c = 0; c < h->channels; ++c) {
                    for (int k = 1; k <= kCompare; ++k) {
                        const float was = h->window_back(c, k);
                        const float now = cubic(inputs[c], length, at - k);
                        diff += static_cast<double>(was - now) * (was - now);
                        energy += static_cast<double>(was) * was + static_cast<double>(now) * now;
                    }
                }
                return diff / energy;
            };
            const double lowest = kCompare + 1.0, highest = length - 1 - kGuard;
            auto inside = [&](double at) { return at >= lowest && at <= highest; };
            // A speed-up moves the caller's look-ahead window on by the change times its length (all
            // of it is fed now); a slow-down larger than about a block's travel over that length
            // pulls it back behind what was already fed, and only a re-cursor can follow that.
            if (!inside(cursor)) {
                jump = true;
            } else if (mismatch(cursor) > kExact) {
                // The model misses a velocity change inside the block by up to half the change
                // times the block: look that far (and a little more) around the prediction for
                // where the fed audio continues, to an eighth of a sample.
                const int reach = std::min(kSearch, static_cast<int>(std::ceil(
                                                        std::fabs(playbackRate - h->last_speed) * n)) + 4);
                double best = cursor, best_share = mismatch(cursor);
                for (int d = -reach; d <= reach; ++d) {
                    const double at = cursor + d;
                    if (d == 0 || !inside(at)) continue;
                    const double share = mismatch(at);
                    if (share < best_share) best_share = share, best = at;
                }
                for (double step = 0.5; step >= 0.125; step /= 2.0) {
                    const double centre = best;
                    for (double at : {centre - step, centre + step}) {
                        if (!inside(at)) continue;
                        const double share = mismatch(at);
                        if (share < best_share) best_share = share, best = at;
                    }
                }
                if (best_share <= kJumpShare) {
                    cursor = best;
                } else {
                    jump = true;
                }
            }
        }
        if (jump) {
            advance = n * std::clamp(std::fabs(playbackRate), kMinSpeed, kMaxSpeed);
            cursor = h->jump_cursor(length, playbackRate);
            // Continue the old input by its mirror image (no step in value) while fading to
            // the new position.
            for (int c = 0; c < h->channels; ++c)
                for (int k = 0; k < kFade; ++k) h->fade_from[c][k] = h->history_back(c, k + 2);
            h->fade_pos = 0;
            ++h->recursors;
        }
        h->set_ratio(n / std::clamp(advance, n * kMinSpeed, n * kMaxSpeed));

        float frame[SS_MAX_CHANNELS], unfaded[SS_MAX_CHANNELS];
        while (cursor <= length - 1 - kGuard) {
            for (int c = 0; c < h->channels; ++c) {
                float v = cubic(inputs[c], length, cursor);
                unfaded[c] = v;
                if (h->fade_pos < kFade) {
                    const double g = 0.5 - 0.5 * std::cos(M_PI * (h->fade_pos + 1) / (kFade + 1));
                    v = static_cast<float>(g * v + (1.0 - g) * h->fade_from[c][h->fade_pos]);
                }
                frame[c] = v;
            }
            if (h->fade_pos < kFade) ++h->fade_pos;
            h->feed(frame, unfaded);
            cursor += 1.0;
        }
        h->flush();
        h->cursor = cursor;
        h->last_window = length;
        h->last_speed = playbackRate;
        h->have_cursor = true;
        h->level_avg += kLevelSmoothing * (static_cast<double>(h->queued()) - h->level_avg);
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

int ss_process(SsStretcher* h, const float* const* inputs, int inputSamples, float* const* outputs,
               int outputSamples) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    if (inputSamples < 0 || outputSamples < 0) return SS_ERR_BAD_ARGUMENT;
    if (inputSamples > SS_MAX_SAMPLES || outputSamples > SS_MAX_SAMPLES) return SS_ERR_TOO_LARGE;
    if (inputSamples > 0 && !valid_planes(inputs, h->channels)) return SS_ERR_BAD_ARGUMENT;
    if (outputSamples > 0 && !valid_planes(outputs, h->channels)) return SS_ERR_BAD_ARGUMENT;
    try {
        if (inputSamples > 0) {
            // Streamed input: the seek cursor no longer describes what was fed.
            h->have_cursor = false;
            if (outputSamples > 0) h->set_ratio(static_cast<double>(outputSamples) / inputSamples);
            float frame[SS_MAX_CHANNELS];
            for (int i = 0; i < inputSamples; ++i) {
                for (int c = 0; c < h->channels; ++c) frame[c] = inputs[c][i];
                h->feed(frame, frame);
            }
            h->flush();
            h->level_avg += kLevelSmoothing * (static_cast<double>(h->queued()) - h->level_avg);
        } else if (outputSamples > 0 && outputSamples <= 4096) {
            h->block_out = outputSamples;
        }
        h->take(outputs, outputSamples);
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

}  // extern "C"
