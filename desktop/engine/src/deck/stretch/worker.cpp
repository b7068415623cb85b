// Split computation: the feeding calls post their input as jobs of a ring; the vocoder runs
// them behind, at once on the caller's thread or on the stretcher's worker ("studio vocoder"), and the
// output queue holds one interval more so that the caller never needs a job's output before an
// interval has passed. The worker polls while jobs come and sleeps on an atomic wait (woken by
// the first post after a pause) once none has come for a while.

#include "deck/stretch/stretch.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "common/rtguard/rtguard.h"
#include "deck/stretch/tuning.h"
#include "platform/thread/thread.h"
#include "rt/threads.h"

namespace auralith::deck::stretch {

using namespace tuning;

namespace {

// Polls every millisecond while jobs come (the interval leaves it 30 ms), and sleeps until
// woken once none has come for a quarter of a second.
constexpr auto worker_poll = std::chrono::milliseconds(1);
constexpr int polls_before_sleep = 250;
// Off the rendering thread: how often a wait for the worker looks again.
constexpr auto idle_check = std::chrono::microseconds(50);

// The one place the stretcher starts a thread: its worker, scheduled as an audio device's own
// thread (its vocoder stands in for the rendering thread's work; a refusal leaves it at the
// class of the thread that configured it), with subnormals flushed as on the rendering thread.
// False when the thread could not start.
template <class Body>
bool start_worker_thread(std::thread& thread, Body&& body) noexcept {
    rt::Thread started = rt::spawn(rt::thread_name::stretcher, rt::ThreadClass::realtime,
                                   [body = std::forward<Body>(body)]() mutable {
                                       platform::thread::flush_denormals();
                                       body();
                                   });
    thread = started.release();
    return thread.joinable();
}

}  // namespace

// Feeding side: one frame into the job being built.
void Stretcher::feed_job(const float* frame) noexcept {
    if (dropping_) return;
    if (job_frames_ == job_max_frames) post();
    if (dropping_) return;
    if (in_write_ - in_read_.load(std::memory_order_acquire) >= job_ring_frames) {
        drop_job();
        return;
    }
    const std::size_t at = in_write_ & (job_ring_frames - 1);
    for (int c = 0; c < channels_; ++c) job_in_[c][at] = frame[c];
    ++in_write_;
    ++job_frames_;
}

// The vocoder is too far behind to take this call's input: none of it is fed (the next seek
// re-places the cursor), and what the job held is taken back before anyone saw it.
void Stretcher::drop_job() noexcept {
    in_write_ -= job_frames_;
    job_frames_ = 0;
    dropping_ = true;
}

// Feeding side: hands the job built since the last post to the vocoder.
void Stretcher::post() noexcept {
    if (dropping_) return;
    const std::uint64_t n = posted_.load(std::memory_order_relaxed);
    if (n - done_.load(std::memory_order_acquire) >= max_backlog_) {
        drop_job();
        return;
    }
    // The slot's last job (done: the backlog is shorter than the ring) gives its level now if it
    // has not yet; a call that posts many parts at once could otherwise overtake it.
    if (n >= job_slots) absorb_levels(n - job_slots + 1);
    jobs_[n % job_slots] = Job{job_frames_, job_ratio_, job_semitones_, queue_read_.load(std::memory_order_relaxed)};
    job_frames_ = 0;
    job_ratio_ = keep;
    job_semitones_ = keep;
    posted_.store(n + 1, std::memory_order_seq_cst);
    if (threaded_) {
        // A worker that has gone to sleep (nothing to run for a while) needs a wake: a system
        // call, but one that never waits, and only on the first job after a pause. While jobs
        // come it polls, and the rendering thread makes no system call at all.
        if (sleeping_.load(std::memory_order_seq_cst)) {
            wake_.fetch_add(1, std::memory_order_release);
            wake_.notify_one();
        }
    } else {
        run_jobs();
    }
}

// Feeding side, at the end of a feeding call: posts its input and lets the levels of jobs
// `level_delay_` behind into the servo. The delay is fixed so that the servo sees the same levels
// whether the vocoder ran at once or on time on its worker. False when the call's input (or part
// of it) found no room and was not fed.
bool Stretcher::finish_feeding() noexcept {
    post();
    const bool fed_whole = !dropping_;
    dropping_ = false;
    const std::uint64_t n = posted_.load(std::memory_order_relaxed);
    absorb_levels(n > level_delay_ ? n - level_delay_ : 0);
    return fed_whole;
}

// Lets the levels of the jobs below `upto` that are done into the servo, in job order.
void Stretcher::absorb_levels(std::uint64_t upto) noexcept {
    const std::uint64_t have = done_.load(std::memory_order_acquire);
    while (levels_taken_ < upto && levels_taken_ < have) {
        level_avg_ += level_smoothing * (job_level_[levels_taken_ % job_slots] - level_avg_);
        ++levels_taken_;
    }
}

// Vocoder side: runs every posted job in order.
void Stretcher::run_jobs() noexcept {
    const rtguard::Scope realtime;  // the vocoder stands in for the rendering thread's own work
    SsVocoder* v = vocoder_.get();
    std::uint64_t k = done_.load(std::memory_order_relaxed);
    while (k < posted_.load(std::memory_order_acquire)) {
        if (held_.load(std::memory_order_acquire)) return;
        const Job j = jobs_[k % job_slots];
        if (!std::isnan(j.semitones)) (void)ss_set_transpose_semitones(v, j.semitones);
        if (!std::isnan(j.ratio)) (void)ss_set_time_ratio(v, j.ratio);
        std::size_t r = in_read_.load(std::memory_order_relaxed);
        for (std::uint32_t left = j.frames; left > 0;) {
            const int m = static_cast<int>(std::min<std::uint32_t>(left, run_frames));
            for (int c = 0; c < channels_; ++c)
                for (int i = 0; i < m; ++i) chunk_[c][i] = job_in_[c][(r + i) & (job_ring_frames - 1)];
            (void)ss_feed(v, chunk_ptr_.data(), m);
            pull();
            r += m;
            left -= m;
        }
        in_read_.store(r, std::memory_order_release);
        job_level_[k % job_slots] = static_cast<double>(queue_write_.load(std::memory_order_relaxed) - j.read_mark);
        done_.store(++k, std::memory_order_release);
    }
}

// The worker's loop, until stop_worker.
void Stretcher::work() noexcept {
    int idle_polls = 0;
    for (;;) {
        const std::uint32_t seen = wake_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) return;
        const std::uint64_t before = done_.load(std::memory_order_relaxed);
        run_jobs();
        if (done_.load(std::memory_order_relaxed) != before) idle_polls = 0;
        if (held_.load(std::memory_order_acquire) || ++idle_polls < polls_before_sleep) {
            std::this_thread::sleep_for(worker_poll);
            continue;
        }
        // Announce the sleep, then look once more: a job posted before the announcement is seen
        // here, one posted after it finds the flag and wakes the worker.
        sleeping_.store(true, std::memory_order_seq_cst);
        if (posted_.load(std::memory_order_seq_cst) == done_.load(std::memory_order_relaxed) &&
            !stopping_.load(std::memory_order_acquire)) {
            wake_.wait(seen, std::memory_order_acquire);
        }
        sleeping_.store(false, std::memory_order_relaxed);
        idle_polls = 0;
    }
}

// Control thread. A worker that cannot start leaves the computation inline.
void Stretcher::start_worker(VocoderThread where) noexcept {
    threaded_ = false;
    if (!split_ || where != VocoderThread::worker) return;
    stopping_.store(false, std::memory_order_release);
    threaded_ = start_worker_thread(worker_, [this] { work(); });
}

void Stretcher::stop_worker() noexcept {
    if (!worker_.joinable()) return;
    stopping_.store(true, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    worker_.join();
    threaded_ = false;
}

// Control thread: until the vocoder has run every posted job.
void Stretcher::wait_worker() const noexcept {
    while (done_.load(std::memory_order_acquire) < posted_.load(std::memory_order_acquire))
        std::this_thread::sleep_for(idle_check);
}

Error Stretcher::hold_worker(bool hold) noexcept {
    if (!configured()) return Error::not_configured;
    if (!threaded_) return Error::bad_argument;
    held_.store(hold, std::memory_order_release);
    if (!hold) {
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
    }
    return Error::none;
}

}  // namespace auralith::deck::stretch
