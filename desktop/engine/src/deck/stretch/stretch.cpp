#include "deck/stretch/stretch.h"

#include <algorithm>
#include <cmath>

#include "deck/stretch/tuning.h"

namespace auralith::deck::stretch {

using namespace tuning;

namespace {

bool valid_planes(const float* const* planes, int channels) noexcept {
    if (planes == nullptr) return false;
    for (int c = 0; c < channels; ++c)
        if (planes[c] == nullptr) return false;
    return true;
}

}  // namespace

Stretcher::~Stretcher() { stop_worker(); }

Error Stretcher::configure(const Config& config) {
    if (config.channels < 1 || config.channels > max_channels) return Error::bad_argument;
    if (config.block_frames < min_config_block_frames || config.block_frames > max_config_block_frames) return Error::bad_argument;
    if (config.interval_frames < 1 || config.interval_frames > config.block_frames) return Error::bad_argument;
    try {
        stop_worker();
        vocoder_.reset();
        split_ = false;
        channels_ = config.channels;
        rate_hz_ = config.block_frames / block_s;
        vocoder_.reset(ss_new(channels_, static_cast<int>(std::lround(rate_hz_)), run_frames));
        if (!vocoder_) {
            channels_ = 0;
            return Error::internal;
        }
        for (int c = 0; c < max_channels; ++c) {
            queue_[c].assign(queue_frames, 0.0f);
            chunk_[c].assign(run_frames, 0.0f);
            scratch_[c].assign(run_frames, 0.0f);
            history_[c].assign(history_frames, 0.0f);
            window_history_[c].assign(history_frames, 0.0f);
            fade_from_[c].assign(fade_frames, 0.0f);
            chunk_ptr_[c] = chunk_[c].data();
            scratch_ptr_[c] = scratch_[c].data();
            job_in_[c].assign(config.split ? job_ring_frames : 0, 0.0f);
        }
        semitones_ = 0.0;
        block_out_ = quantum;
        split_ = config.split;
        interval_ = config.interval_frames;
        // Below the job ring's length, so that a job's level is read before its slot is reused
        // (at high rates an interval holds more blocks than the ring has jobs).
        level_delay_ = static_cast<std::uint64_t>(
            std::clamp(interval_ / block_out_, 1, static_cast<int>(job_slots / 2)));
        exercise();
        restart();
        // Queue + pending vocoder output + the block being delivered + the interpolation guard.
        const int total = static_cast<int>(std::lround(level_target_ + lag1_)) + quantum + guard_frames;
        input_latency_ = std::min(ss_start_delay(vocoder_.get()), total / 2);
        output_latency_ = total - input_latency_;
        start_worker(config.vocoder_thread);
        return Error::none;
    } catch (...) {
        vocoder_.reset();
        split_ = false;
        channels_ = 0;
        input_latency_ = 0;
        output_latency_ = 0;
        return Error::internal;
    }
}

Error Stretcher::reset() {
    if (!configured()) return Error::not_configured;
    try {
        wait_worker();
        restart();
        return Error::none;
    } catch (...) {
        return Error::internal;
    }
}

Error Stretcher::set_transpose_semitones(float semitones, float tonality_limit) noexcept {
    if (!configured()) return Error::not_configured;
    if (!std::isfinite(semitones) || std::fabs(semitones) > max_semitones) return Error::bad_argument;
    if (!std::isfinite(tonality_limit) || tonality_limit < 0.0f || tonality_limit > 0.5f) return Error::bad_argument;
    semitones_ = semitones;
    if (split_) {
        job_semitones_ = semitones;  // goes with the next job
    } else {
        (void)ss_set_transpose_semitones(vocoder_.get(), semitones);
    }
    return Error::none;
}

Error Stretcher::process(const float* const* inputs, int in_frames, float* const* outputs, int out_frames) noexcept {
    if (!configured()) return Error::not_configured;
    if (in_frames < 0 || out_frames < 0) return Error::bad_argument;
    if (in_frames > max_window_frames || out_frames > max_window_frames) return Error::too_large;
    if (in_frames > 0 && !valid_planes(inputs, channels_)) return Error::bad_argument;
    if (out_frames > 0 && !valid_planes(outputs, channels_)) return Error::bad_argument;
    if (in_frames > 0) {
        // Streamed input: the seek cursor no longer describes what was fed.
        have_cursor_ = false;
        if (out_frames > 0) set_ratio(static_cast<double>(out_frames) / in_frames);
        float frame[max_channels];
        for (int i = 0; i < in_frames; ++i) {
            for (int c = 0; c < channels_; ++c) frame[c] = inputs[c][i];
            feed(frame, frame);
        }
        (void)end_feeding();
    } else if (out_frames > 0 && out_frames <= max_block_frames) {
        block_out_ = out_frames;
    }
    take(outputs, out_frames);
    return Error::none;
}

std::size_t Stretcher::queued() const noexcept {
    return queue_write_.load(std::memory_order_acquire) - queue_read_.load(std::memory_order_acquire);
}

// Moves what the vocoder produced into the output queue.
void Stretcher::pull() noexcept {
    for (;;) {
        const int avail = ss_available(vocoder_.get());
        if (avail <= 0) break;
        const int k = std::min(avail, run_frames);
        const int taken = ss_take(vocoder_.get(), scratch_ptr_.data(), k);
        const std::size_t got = taken > 0 ? static_cast<std::size_t>(taken) : 0;
        std::size_t w = queue_write_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < got; ++i) {
            const std::size_t r = queue_read_.load(std::memory_order_acquire);
            if (w - r >= queue_frames) {
                // Never expected. Without split computation the oldest goes; with it the
                // read position is the caller's, so the newest goes instead.
                if (split_) continue;
                queue_read_.store(r + 1, std::memory_order_release);
            }
            const std::size_t at = w & (queue_frames - 1);
            for (int c = 0; c < channels_; ++c) queue_[c][at] = scratch_[c][i];
            ++w;
        }
        queue_write_.store(w, std::memory_order_release);
        if (got == 0) break;
    }
}

void Stretcher::flush() noexcept {
    if (chunk_fill_ == 0) return;
    (void)ss_feed(vocoder_.get(), chunk_ptr_.data(), chunk_fill_);
    chunk_fill_ = 0;
    pull();
}

void Stretcher::feed(const float* frame, const float* unfaded) noexcept {
    const std::size_t h = history_count_ % history_frames;
    for (int c = 0; c < channels_; ++c) {
        history_[c][h] = frame[c];
        window_history_[c][h] = unfaded[c];
    }
    ++history_count_;
    if (split_) {
        feed_job(frame);
        return;
    }
    for (int c = 0; c < channels_; ++c) chunk_[c][chunk_fill_] = frame[c];
    if (++chunk_fill_ == run_frames) flush();
}

// At the end of every feeding call. Without split computation the vocoder has run the input
// already, and the level after it goes into the servo. False when the input (or part of it)
// found no room and was not fed.
bool Stretcher::end_feeding() noexcept {
    if (split_) return finish_feeding();
    flush();
    level_avg_ += level_smoothing * (static_cast<double>(queued()) - level_avg_);
    return true;
}

// The vocoder's pending output stays near its ratio-1 lag at every ratio, so one queue level
// keeps the total latency constant.
void Stretcher::set_ratio(double out_per_in) noexcept {
    const double err = level_target_ - level_avg_;
    const double servo = std::clamp(servo_share * err / block_out_, -servo_limit, servo_limit);
    if (split_) {
        job_ratio_ = out_per_in * (1.0 + servo);
    } else {
        (void)ss_set_time_ratio(vocoder_.get(), out_per_in * (1.0 + servo));
    }
}

void Stretcher::take(float* const* out, int n) noexcept {
    const std::size_t w = queue_write_.load(std::memory_order_acquire);
    std::size_t r = queue_read_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        if (r == w) {
            for (int c = 0; c < channels_; ++c) std::fill(out[c] + i, out[c] + n, 0.0f);
            underruns_ += n - i;
            break;
        }
        const std::size_t at = r & (queue_frames - 1);
        for (int c = 0; c < channels_; ++c) out[c][i] = queue_[c][at];
        ++r;
    }
    queue_read_.store(r, std::memory_order_release);
}

// Appends n frames of silence to the queue (nothing else may be writing it).
void Stretcher::pad(std::size_t n) noexcept {
    std::size_t w = queue_write_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i, ++w)
        for (int c = 0; c < channels_; ++c) queue_[c][w & (queue_frames - 1)] = 0.0f;
    queue_write_.store(w, std::memory_order_release);
}

// Drops n frames from the front of the queue.
void Stretcher::skip(std::size_t n) noexcept {
    queue_read_.store(queue_read_.load(std::memory_order_relaxed) + std::min(n, queued()), std::memory_order_release);
}

// The vocoder grows some of its buffers on first use of a time ratio or pitch; run it once at the
// extremes the rendering thread may ask for so that it never grows them there.
void Stretcher::exercise() {
    const double pitches[] = {-max_semitones, 0.0, max_semitones};
    const double ratios[] = {1.0 / (max_speed * (1.0 + servo_limit)), 1.0, (1.0 + servo_limit) / min_speed};
    for (int c = 0; c < channels_; ++c)
        for (int i = 0; i < run_frames; ++i)
            chunk_[c][i] = static_cast<float>(exercise_amplitude * std::sin(exercise_step * i));
    SsVocoder* v = vocoder_.get();
    for (double pitch : pitches) {
        for (double ratio : ratios) {
            (void)ss_set_transpose_semitones(v, pitch);
            (void)ss_set_time_ratio(v, ratio);
            for (int b = 0; b < exercise_runs; ++b) {
                (void)ss_feed(v, chunk_ptr_.data(), run_frames);
                for (;;) {
                    const int avail = ss_available(v);
                    if (avail <= 0) break;
                    if (ss_take(v, scratch_ptr_.data(), std::min(avail, run_frames)) <= 0) break;
                }
            }
        }
    }
}

// One block of silence through the vocoder (at reset, unsplit).
void Stretcher::feed_silence() {
    const float zero[max_channels] = {};
    for (int i = 0; i < quantum; ++i) feed(zero, zero);
    flush();
}

// One block of silence through the vocoder, its output taken as the caller would.
void Stretcher::warm_up_block(std::array<float*, max_channels>& sinks) {
    feed_silence();
    take(sinks.data(), std::min<int>(quantum, static_cast<int>(queued())));
}

// Clears everything and runs the vocoder on silence until its lag is steady, then sets the queue
// level so that the total latency is the one reported. The lag is measured without
// transposition, as at configuration (a transposition given later keeps that queue level); a
// transposition already given is then run on silence too, so that the vocoder builds its
// resampling tables for it here rather than on its first block of the rendering thread. With
// split computation the queue holds one interval more. The vocoder must be idle (no job
// waiting); the warm-up itself runs here, unsplit.
void Stretcher::restart() {
    const bool split_after = split_;
    split_ = false;
    SsVocoder* v = vocoder_.get();
    (void)ss_reset(v);
    (void)ss_set_time_ratio(v, 1.0);
    (void)ss_set_transpose_semitones(v, 0.0);
    queue_read_.store(0, std::memory_order_relaxed);
    queue_write_.store(0, std::memory_order_relaxed);
    chunk_fill_ = 0;
    for (int c = 0; c < channels_; ++c) {
        std::fill(history_[c].begin(), history_[c].end(), 0.0f);
        std::fill(window_history_[c].begin(), window_history_[c].end(), 0.0f);
        std::fill(chunk_[c].begin(), chunk_[c].end(), 0.0f);
    }
    history_count_ = 0;
    fade_pos_ = fade_frames;
    have_cursor_ = false;
    underruns_ = 0;
    recursors_ = 0;
    in_write_ = 0;
    in_read_.store(0, std::memory_order_relaxed);
    posted_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    levels_taken_ = 0;
    job_frames_ = 0;
    job_ratio_ = keep;
    job_semitones_ = keep;
    dropping_ = false;

    std::array<float, quantum> sink{};
    std::array<float*, max_channels> sinks{sink.data(), sink.data()};
    const int settle = static_cast<int>(std::ceil(settle_windows * ss_samples_required(v) / static_cast<double>(quantum))) +
                       settle_margin_blocks;
    std::size_t fed = 0;
    for (int b = 0; b < settle; ++b) {
        warm_up_block(sinks);
        fed += quantum;
    }
    // The level and the lag are read after each block is fed and before its output is taken.
    double level_sum = 0.0, lag_sum = 0.0;
    for (int b = 0; b < measure_blocks; ++b) {
        feed_silence();
        fed += quantum;
        const std::size_t produced = queue_write_.load(std::memory_order_relaxed);
        level_sum += static_cast<double>(queued());
        lag_sum += static_cast<double>(fed) - static_cast<double>(produced);
        take(sinks.data(), std::min<int>(quantum, static_cast<int>(queued())));
    }
    lag1_ = lag_sum / measure_blocks;
    const double mean_level = level_sum / measure_blocks;
    level_target_ = lag1_ + headroom_frames + (split_after ? interval_ : 0);
    // Move the queue (all silence) from its measured mean to the target.
    const long long shift = std::llround(level_target_ - mean_level);
    if (shift < 0) {
        skip(static_cast<std::size_t>(-shift));
    } else {
        pad(static_cast<std::size_t>(shift));
    }
    if (semitones_ != 0.0) {
        (void)ss_set_transpose_semitones(v, semitones_);
        for (int b = 0; b < settle; ++b) warm_up_block(sinks);
        // Back to the measured level (the queue holds only silence).
        const long long excess = static_cast<long long>(queued()) - std::llround(level_target_);
        if (excess > 0) {
            skip(static_cast<std::size_t>(excess));
        } else {
            pad(static_cast<std::size_t>(-excess));
        }
    }
    level_avg_ = level_target_;
    underruns_ = 0;
    max_backlog_ = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::llround(level_target_ / quantum)), 2,
                                             job_slots - 1);
    split_ = split_after;
}

}  // namespace auralith::deck::stretch
