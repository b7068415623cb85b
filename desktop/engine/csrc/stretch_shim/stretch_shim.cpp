#include "stretch_shim.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/rtguard/rtguard.h"
#include "platform/thread/thread.h"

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

// Split computation. The feeding calls only post their input as a job; the vocoder runs the
// jobs behind them (on the stretcher's own worker, or at once on the caller's thread), and the
// output queue holds one interval more so that the caller never needs a job's output before an
// interval has passed. Jobs and input frames the vocoder may be behind by:
constexpr std::size_t kJobs = 64;
constexpr std::size_t kJobRing = 1 << 15;
// Longest job: a longer streamed feed is posted in parts.
constexpr std::uint32_t kJobMax = 4096;

constexpr double kKeep = std::numeric_limits<double>::quiet_NaN();

// Whether stretchers configured from now on run their split computation on a worker thread.
std::atomic<bool> g_split_worker{false};

// One feeding call's input for the vocoder.
struct Job {
    std::uint32_t frames = 0;
    double ratio = kKeep;       // time ratio to set first; NaN keeps the vocoder's
    double pitch = kKeep;       // pitch scale to set first; NaN keeps the vocoder's
    std::size_t read_mark = 0;  // the output queue's read position when the job was posted
};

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
    // Written by the side that runs the vocoder, read by the caller (and the other way round);
    // with split computation on a worker they are the two ends of a single-producer ring.
    std::atomic<std::size_t> queue_write{0};
    std::atomic<std::size_t> queue_read{0};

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

    // Split computation (see kJobs). Everything here but `jobs`' contents, `job_level` and the
    // atomics belongs to the feeding side; the vocoder side owns rb, chunk and scratch.
    bool split = false;
    bool threaded = false;
    int interval = 0;
    std::uint64_t level_delay = 1;  // jobs between a job's post and its level reaching the servo
    // Jobs the vocoder may be behind before input is dropped: about the queue's level in blocks,
    // so that a worker that stalled (the queue ran dry meanwhile) comes back to about the
    // queue's level rather than to a backlog of stale input.
    std::uint64_t max_backlog = kJobs;
    std::array<Job, kJobs> jobs{};
    std::array<double, kJobs> job_level{};
    std::array<std::vector<float>, SS_MAX_CHANNELS> job_in;
    std::size_t in_write = 0;
    std::atomic<std::size_t> in_read{0};
    std::atomic<std::uint64_t> posted{0};
    std::atomic<std::uint64_t> done{0};
    std::uint64_t levels_taken = 0;
    std::uint32_t job_frames = 0;  // fed into the job not yet posted
    double job_ratio = kKeep;
    double job_pitch = kKeep;
    bool dropping = false;  // the current call's input found no room: it is not fed
    std::thread worker;
    std::atomic<std::uint32_t> wake{0};
    std::atomic<bool> sleeping{false};  // the worker waits for a wake rather than polling
    std::atomic<bool> stopping{false};
    std::atomic<bool> held{false};

    ~SsStretcher() { stop_worker(); }

    std::size_t queued() const noexcept {
        return queue_write.load(std::memory_order_acquire) - queue_read.load(std::memory_order_acquire);
    }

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
            std::size_t w = queue_write.load(std::memory_order_relaxed);
            for (std::size_t i = 0; i < got; ++i) {
                const std::size_t r = queue_read.load(std::memory_order_acquire);
                if (w - r >= kQueue) {
                    // Never expected. Without split computation the oldest goes; with it the
                    // read position is the caller's, so the newest goes instead.
                    if (split) continue;
                    queue_read.store(r + 1, std::memory_order_release);
                }
                const std::size_t at = w & (kQueue - 1);
                for (int c = 0; c < channels; ++c) queue[c][at] = scratch[c][i];
                ++w;
            }
            queue_write.store(w, std::memory_order_release);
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
            history[c][h] = frame[c];
            window_history[c][h] = unfaded[c];
        }
        ++history_count;
        if (split) {
            feed_job(frame);
            return;
        }
        for (int c = 0; c < channels; ++c) chunk[c][chunk_fill] = frame[c];
        if (++chunk_fill == kChunk) flush();
    }

    // Split computation, feeding side: one frame into the job being built.
    void feed_job(const float* frame) noexcept {
        if (dropping) return;
        if (job_frames == kJobMax) post();
        if (dropping) return;
        if (in_write - in_read.load(std::memory_order_acquire) >= kJobRing) {
            drop_job();
            return;
        }
        const std::size_t at = in_write & (kJobRing - 1);
        for (int c = 0; c < channels; ++c) job_in[c][at] = frame[c];
        ++in_write;
        ++job_frames;
    }

    // The vocoder is too far behind to take this call's input: none of it is fed (the next
    // seek re-places the cursor), and what the job held is taken back before anyone saw it.
    void drop_job() noexcept {
        in_write -= job_frames;
        job_frames = 0;
        dropping = true;
    }

    // Split computation, feeding side: hands the job built since the last post to the vocoder.
    void post() noexcept {
        if (dropping) return;
        const std::uint64_t n = posted.load(std::memory_order_relaxed);
        if (n - done.load(std::memory_order_acquire) >= max_backlog) {
            drop_job();
            return;
        }
        // The slot's last job (done: the backlog is shorter than the ring) gives its level now
        // if it has not yet; a call that posts many parts at once could otherwise overtake it.
        if (n >= kJobs) absorb_levels(n - kJobs + 1);
        jobs[n % kJobs] = Job{job_frames, job_ratio, job_pitch, queue_read.load(std::memory_order_relaxed)};
        job_frames = 0;
        job_ratio = kKeep;
        job_pitch = kKeep;
        posted.store(n + 1, std::memory_order_seq_cst);
        if (threaded) {
            // A worker that has gone to sleep (nothing to run for a while) needs a wake: a
            // system call, but one that never waits, and only on the first job after a pause.
            // While jobs come it polls, and the rendering thread makes no system call at all.
            if (sleeping.load(std::memory_order_seq_cst)) {
                wake.fetch_add(1, std::memory_order_release);
                wake.notify_one();
            }
        } else {
            run_jobs();
        }
    }

    // Split computation, feeding side, at the end of a feeding call: posts its input and lets
    // the levels of jobs `level_delay` behind into the servo. The delay is fixed so that the
    // servo sees the same levels whether the vocoder ran at once or on time on its worker.
    // False when the call's input (or part of it) found no room and was not fed.
    bool finish_feeding() noexcept {
        post();
        const bool fed_whole = !dropping;
        dropping = false;
        const std::uint64_t n = posted.load(std::memory_order_relaxed);
        absorb_levels(n > level_delay ? n - level_delay : 0);
        return fed_whole;
    }

    // At the end of every feeding call. Without split computation the vocoder has run the
    // input already, and the level after it goes into the servo. False when the input (or
    // part of it) found no room and was not fed.
    bool end_feeding() noexcept {
        if (split) return finish_feeding();
        flush();
        level_avg += kLevelSmoothing * (static_cast<double>(queued()) - level_avg);
        return true;
    }

    // Lets the levels of the jobs below `upto` that are done into the servo, in job order.
    void absorb_levels(std::uint64_t upto) noexcept {
        const std::uint64_t have = done.load(std::memory_order_acquire);
        while (levels_taken < upto && levels_taken < have) {
            level_avg += kLevelSmoothing * (job_level[levels_taken % kJobs] - level_avg);
            ++levels_taken;
        }
    }

    // Split computation, vocoder side: runs every posted job in order.
    void run_jobs() noexcept {
        const rtguard::Scope realtime;  // the vocoder stands in for the rendering thread's own work
        std::uint64_t k = done.load(std::memory_order_relaxed);
        while (k < posted.load(std::memory_order_acquire)) {
            if (held.load(std::memory_order_acquire)) return;
            const Job j = jobs[k % kJobs];
            if (!std::isnan(j.pitch)) rb->setPitchScale(j.pitch);
            if (!std::isnan(j.ratio)) rb->setTimeRatio(j.ratio);
            std::size_t r = in_read.load(std::memory_order_relaxed);
            for (std::uint32_t left = j.frames; left > 0;) {
                const int m = static_cast<int>(std::min<std::uint32_t>(left, kChunk));
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < m; ++i) chunk[c][i] = job_in[c][(r + i) & (kJobRing - 1)];
                rb->process(chunk_ptr.data(), static_cast<std::size_t>(m), false);
                pull();
                r += m;
                left -= m;
            }
            in_read.store(r, std::memory_order_release);
            job_level[k % kJobs] = static_cast<double>(queue_write.load(std::memory_order_relaxed) - j.read_mark);
            done.store(++k, std::memory_order_release);
        }
    }

    void work() noexcept {
        platform::thread::name_current("studio vocoder");
        (void)platform::thread::make_current_realtime();  // a refusal leaves it at the nice level
        platform::thread::flush_denormals();              // as on the rendering thread it stands in for
        // Polls every millisecond while jobs come (the interval leaves it 30 ms), and sleeps
        // until woken once none has come for a while.
        constexpr auto poll = std::chrono::milliseconds(1);
        constexpr int polls_before_sleep = 250;
        int idle_polls = 0;
        for (;;) {
            const std::uint32_t seen = wake.load(std::memory_order_acquire);
            if (stopping.load(std::memory_order_acquire)) return;
            const std::uint64_t before = done.load(std::memory_order_relaxed);
            run_jobs();
            if (done.load(std::memory_order_relaxed) != before) idle_polls = 0;
            if (held.load(std::memory_order_acquire) || ++idle_polls < polls_before_sleep) {
                std::this_thread::sleep_for(poll);
                continue;
            }
            // Announce the sleep, then look once more: a job posted before the announcement
            // is seen here, one posted after it finds the flag and wakes the worker.
            sleeping.store(true, std::memory_order_seq_cst);
            if (posted.load(std::memory_order_seq_cst) == done.load(std::memory_order_relaxed) &&
                !stopping.load(std::memory_order_acquire)) {
                wake.wait(seen, std::memory_order_acquire);
            }
            sleeping.store(false, std::memory_order_relaxed);
            idle_polls = 0;
        }
    }

    // Off the rendering thread. A worker that cannot start leaves the computation inline.
    void start_worker() noexcept {
        threaded = false;
        if (!split || !g_split_worker.load(std::memory_order_acquire)) return;
        stopping.store(false, std::memory_order_release);
        try {
            worker = std::thread([this] { work(); });
            threaded = true;
        } catch (...) {
        }
    }

    void stop_worker() noexcept {
        if (!worker.joinable()) return;
        stopping.store(true, std::memory_order_release);
        wake.fetch_add(1, std::memory_order_release);
        wake.notify_one();
        worker.join();
        threaded = false;
    }

    // Off the rendering thread: until the vocoder has run every posted job.
    void wait_idle() const noexcept {
        while (done.load(std::memory_order_acquire) < posted.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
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
        if (split) {
            job_ratio = out_per_in * (1.0 + servo);
        } else {
            rb->setTimeRatio(out_per_in * (1.0 + servo));
        }
    }

    void take(float* const* out, int n) noexcept {
        const std::size_t w = queue_write.load(std::memory_order_acquire);
        std::size_t r = queue_read.load(std::memory_order_relaxed);
        for (int i = 0; i < n; ++i) {
            if (r == w) {
                for (int c = 0; c < channels; ++c) std::fill(out[c] + i, out[c] + n, 0.0f);
                underruns += n - i;
                break;
            }
            const std::size_t at = r & (kQueue - 1);
            for (int c = 0; c < channels; ++c) out[c][i] = queue[c][at];
            ++r;
        }
        queue_read.store(r, std::memory_order_release);
    }

    // Appends n frames of silence to the queue (nothing else may be writing it).
    void pad(std::size_t n) noexcept {
        std::size_t w = queue_write.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < n; ++i, ++w)
            for (int c = 0; c < channels; ++c) queue[c][w & (kQueue - 1)] = 0.0f;
        queue_write.store(w, std::memory_order_release);
    }
    // Drops n frames from the front of the queue.
    void skip(std::size_t n) noexcept {
        queue_read.store(queue_read.load(std::memory_order_relaxed) + std::min(n, queued()), std::memory_order_release);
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
    // With split computation the queue holds one interval more. The vocoder must be idle (no
    // job waiting); the warm-up itself runs here, unsplit.
    void restart() {
        const bool split_after = split;
        split = false;
        rb->reset();
        rb->setTimeRatio(1.0);
        rb->setPitchScale(1.0);
        queue_read.store(0, std::memory_order_relaxed);
        queue_write.store(0, std::memory_order_relaxed);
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
        in_write = 0;
        in_read.store(0, std::memory_order_relaxed);
        posted.store(0, std::memory_order_relaxed);
        done.store(0, std::memory_order_relaxed);
        levels_taken = 0;
        job_frames = 0;
        job_ratio = kKeep;
        job_pitch = kKeep;
        dropping = false;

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
        std::size_t produced = queue_write.load(std::memory_order_relaxed);
        for (int b = 0; b < measure; ++b) {
            block();
            fed += 128;
            produced = queue_write.load(std::memory_order_relaxed);
            level_sum += static_cast<double>(queued());
            lag_sum += static_cast<double>(fed) - static_cast<double>(produced);
            take(sinks, std::min<int>(128, static_cast<int>(queued())));
        }
        lag1 = lag_sum / measure;
        const double mean_level = level_sum / measure;
        level_target = lag1 + kHeadroom + (split_after ? interval : 0);
        // Move the queue (all silence) from its measured mean to the target.
        const long long shift = std::llround(level_target - mean_level);
        if (shift < 0) {
            skip(static_cast<std::size_t>(-shift));
        } else {
            pad(static_cast<std::size_t>(shift));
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
                skip(static_cast<std::size_t>(excess));
            } else {
                pad(static_cast<std::size_t>(-excess));
            }
        }
        level_avg = level_target;
        underruns = 0;
        max_backlog = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::llround(level_target / 128.0)), 2, kJobs - 1);
        split = split_after;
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
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (channels < 1 || channels > SS_MAX_CHANNELS) return SS_ERR_BAD_ARGUMENT;
    // The block is 0.12 s of the caller's rate; 8 kHz..384 kHz.
    if (blockSamples < 960 || blockSamples > 46080) return SS_ERR_BAD_ARGUMENT;
    if (intervalSamples < 1 || intervalSamples > blockSamples) return SS_ERR_BAD_ARGUMENT;
    try {
        h->stop_worker();
        h->rb.reset();
        h->split = false;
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
            h->job_in[c].assign(splitComputation != 0 ? kJobRing : 0, 0.0f);
        }
        h->semitones = 0.0;
        h->block_out = 128;
        h->split = splitComputation != 0;
        h->interval = intervalSamples;
        // Below the job ring's length, so that a job's level is read before its slot is reused
        // (at high rates an interval holds more blocks than the ring has jobs).
        h->level_delay = static_cast<std::uint64_t>(std::clamp(intervalSamples / h->block_out, 1, static_cast<int>(kJobs / 2)));
        h->exercise();
        h->restart();
        // Queue + pending vocoder output + the block being delivered + the interpolation guard.
        const int total = static_cast<int>(std::lround(h->level_target + h->lag1)) + 128 + kGuard;
        h->input_latency = std::min(static_cast<int>(h->rb->getStartDelay()), total / 2);
        h->output_latency = total - h->input_latency;
        h->start_worker();
        return SS_OK;
    } catch (...) {
        h->rb.reset();
        h->split = false;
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
        h->wait_idle();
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
        if (h->split) {
            h->job_pitch = std::pow(2.0, semitones / 12.0);  // goes with the next job
        } else {
            h->rb->setPitchScale(std::pow(2.0, semitones / 12.0));
        }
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
        h->cursor = cursor;
        h->last_window = length;
        h->last_speed = playbackRate;
        h->have_cursor = true;
        // Input that found no room was not fed: the next seek re-places the cursor.
        if (!h->end_feeding()) h->have_cursor = false;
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
            (void)h->end_feeding();
        } else if (outputSamples > 0 && outputSamples <= 4096) {
            h->block_out = outputSamples;
        }
        h->take(outputs, outputSamples);
        return SS_OK;
    } catch (...) {
        return SS_ERR_INTERNAL;
    }
}

void ss_set_split_worker(int on) { g_split_worker.store(on != 0, std::memory_order_release); }

int ss_split_worker_running(const SsStretcher* h) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    return h->threaded ? 1 : 0;
}

int ss_wait_worker(SsStretcher* h) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    h->wait_idle();
    return SS_OK;
}

int ss_hold_worker(SsStretcher* h, int hold) {
    if (h == nullptr) return SS_ERR_NULL_HANDLE;
    if (!h->rb) return SS_ERR_NOT_CONFIGURED;
    if (!h->threaded) return SS_ERR_BAD_ARGUMENT;
    h->held.store(hold != 0, std::memory_order_release);
    if (hold == 0) {
        h->wake.fetch_add(1, std::memory_order_release);
        h->wake.notify_one();
    }
    return SS_OK;
}

}  // extern "C"
