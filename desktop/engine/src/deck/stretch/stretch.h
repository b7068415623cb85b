#pragma once
// The deck's time stretcher: plays a record at any speed in its own key (or a transposed one)
// by driving a streaming phase vocoder (csrc/stretch_shim) from windows of the record.
//
// Threads. configure, reset, wait_worker and destruction run on the control thread and may
// allocate, start or join a thread and wait; seek, seek_first_read, process,
// set_transpose_semitones and the latency and counter queries run on the rendering thread and
// never allocate, free, lock or wait. A Stretcher configured with VocoderThread::worker owns one
// thread ("studio vocoder") that runs its vocoder; it lives from configure to the next configure or the
// destructor. Failures come back as Error values; nothing throws out of this interface.
//
// Seeking. The vocoder streams: it cannot jump. seek therefore takes the window of input that
// ends at the wanted position, finds how far that position moved since the last call (by the
// caller's own velocity model, checked against the audio it already has) and feeds only the new
// part, interpolated at the fractional cursor; a window that does not continue the last one (a
// jump or a loop wrap) re-places the cursor with a short cross-fade of the input. The latencies
// are fixed at configuration (measured at ratio 1) and a slow servo on the time ratio keeps the
// output in step with them at other ratios.
//
// Split computation (configured on): seek and a feeding process only hand their input to the
// vocoder, which runs it behind them as jobs of a ring, and the output latency includes one
// interval so that the output a call takes was computed at least an interval earlier. The
// vocoder runs either at once in the feeding call (VocoderThread::caller: the output depends on
// the input alone) or on the stretcher's worker (VocoderThread::worker), so that its hops never
// land on the rendering thread. A worker on time gives the very output the inline computation
// gives; one that falls behind costs the caller output (silence, counted in underruns) or input
// (the next seek re-places the cursor, counted in recursors), never a wait.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "stretch_shim.h"

namespace auralith::deck::stretch {

enum class Error { none, not_configured, bad_argument, too_large, internal };

// Where a split stretcher's vocoder runs: in the feeding call, or on a worker of its own.
enum class VocoderThread : std::uint8_t { caller, worker };

// Largest channel count, and largest frame count of one seek window or one process call.
inline constexpr int max_channels = SS_MAX_CHANNELS;
inline constexpr int max_window_frames = 65536;

// Frames of the rendering thread's blocks beyond which process no longer takes a call's output
// length as the caller's block (the deck's largest work plane).
inline constexpr int max_block_frames = 4096;

struct Config {
    int channels = 2;
    // 0.12 s of the caller's rate (8 kHz..384 kHz): the rate is taken from it.
    int block_frames = 0;
    // The room split computation gives the vocoder (1..block_frames).
    int interval_frames = 0;
    bool split = true;
    VocoderThread vocoder_thread = VocoderThread::caller;
};

// Result of seek_first_read: the lowest window index the next seek can read.
struct FirstRead {
    int index = 0;
    Error error = Error::none;
};

class Stretcher {
public:
    Stretcher() = default;
    // Stops and joins the worker, if any.
    ~Stretcher();
    // The worker holds a pointer to this object.
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    // Control thread: builds the vocoder, exercises it at every ratio and transposition the
    // rendering thread may give, resets it and starts the worker when asked for. A refused or
    // failed configuration leaves the stretcher unconfigured.
    [[nodiscard]] Error configure(const Config& config);
    [[nodiscard]] bool configured() const noexcept { return vocoder_ != nullptr; }

    // Latencies in frames at the stretcher's rate; their sum is the seek window length the
    // caller should pass. Constant from configuration on (0 before it); the output latency
    // includes one interval with split computation.
    [[nodiscard]] int input_latency() const noexcept { return input_latency_; }
    [[nodiscard]] int output_latency() const noexcept { return output_latency_; }

    // Control thread: clears all analysis and synthesis state and warms the vocoder up on
    // silence (waits for the worker to finish what it was given first).
    [[nodiscard]] Error reset();

    // Rendering thread: transposition in semitones (-24..24). The tonality limit (fraction of
    // the sample rate, 0..0.5) is checked but this vocoder has no such control.
    Error set_transpose_semitones(float semitones, float tonality_limit) noexcept;

    // Rendering thread: positions the stretcher at the end of inputs[c][0..window_frames) (one
    // pointer per channel), moving at playback_rate input frames per output frame.
    Error seek(const float* const* inputs, int window_frames, double playback_rate) noexcept;

    // Rendering thread: the lowest window index that the next seek with this window length and
    // rate can read (0..window_frames-1). The frames before it may be left as they are.
    [[nodiscard]] FirstRead seek_first_read(int window_frames, double playback_rate) const noexcept;

    // Rendering thread: feeds in_frames of input (may be 0 after a seek) and writes out_frames
    // of output.
    Error process(const float* const* inputs, int in_frames, float* const* outputs, int out_frames) noexcept;

    // Output frames filled with silence because the vocoder fell behind, since the last reset
    // (a health figure; 0 in normal use).
    [[nodiscard]] long long underruns() const noexcept { return underruns_; }
    // Seeks that did not continue the previous window (jumps, wraps, the first seek after a
    // reset or after streamed input, input the vocoder had no room for), since the last reset.
    [[nodiscard]] long long recursors() const noexcept { return recursors_; }

    // Whether the vocoder runs on the stretcher's worker.
    [[nodiscard]] bool worker_running() const noexcept { return threaded_; }
    // Control thread: returns once the vocoder has run all the input handed to it.
    void wait_worker() const noexcept;
    // Tests: holds the worker so that it runs nothing, or lets it go again. bad_argument for a
    // stretcher without a worker.
    Error hold_worker(bool hold) noexcept;

private:
    struct VocoderFree {
        void operator()(SsVocoder* v) const noexcept { ss_free(v); }
    };

    // Where the next seek of a window first looks for the continuation: no cursor yet (`jump`),
    // or the cursor the velocity model predicts, with the model's advance over the block.
    struct Prediction {
        bool jump = true;
        double cursor = 0.0;
        double advance = 0.0;
    };

    // One feeding call's input for the vocoder.
    struct Job {
        std::uint32_t frames = 0;
        double ratio = keep;        // time ratio to set first; NaN keeps the vocoder's
        double semitones = keep;    // transposition to set first; NaN keeps the vocoder's
        std::size_t read_mark = 0;  // the output queue's read position when the job was posted
    };

    static constexpr double keep = std::numeric_limits<double>::quiet_NaN();

    // Output queue between the vocoder's bursty hops and the caller's fixed blocks.
    static constexpr std::size_t queue_frames = 1 << 15;
    // Jobs and input frames the vocoder may be behind by.
    static constexpr std::size_t job_slots = 64;
    static constexpr std::size_t job_ring_frames = 1 << 15;
    // Fed input remembered for the continuity check and the re-cursor cross-fade.
    static constexpr int history_frames = 256;
    // Re-cursor cross-fade, in input frames (4 ms at 48 kHz).
    static constexpr int fade_frames = 192;

    // Seeking (seek.cpp).
    [[nodiscard]] Prediction predict(int length, double rate) const noexcept;
    [[nodiscard]] double jump_cursor(int length, double rate) const noexcept;
    [[nodiscard]] double mismatch(const float* const* inputs, int length, double at) const noexcept;
    [[nodiscard]] bool find_continuation(const float* const* inputs, int length, double rate, double& cursor) const noexcept;
    void start_cross_fade() noexcept;
    void feed_window(const float* const* inputs, int length, double cursor) noexcept;
    [[nodiscard]] float history_back(int c, int back) const noexcept;
    [[nodiscard]] float window_back(int c, int back) const noexcept;

    // The output queue and the servo (stretch.cpp).
    [[nodiscard]] std::size_t queued() const noexcept;
    void pull() noexcept;
    void flush() noexcept;
    void feed(const float* frame, const float* unfaded) noexcept;
    [[nodiscard]] bool end_feeding() noexcept;
    void set_ratio(double out_per_in) noexcept;
    void take(float* const* out, int n) noexcept;
    void pad(std::size_t n) noexcept;
    void skip(std::size_t n) noexcept;
    void exercise();
    void restart();
    void feed_silence();
    void warm_up_block(std::array<float*, max_channels>& sinks);

    // Split computation: the job ring and the worker (worker.cpp).
    void feed_job(const float* frame) noexcept;
    void drop_job() noexcept;
    void post() noexcept;
    [[nodiscard]] bool finish_feeding() noexcept;
    void absorb_levels(std::uint64_t upto) noexcept;
    void run_jobs() noexcept;
    void work() noexcept;
    void start_worker(VocoderThread where) noexcept;
    void stop_worker() noexcept;

    std::unique_ptr<SsVocoder, VocoderFree> vocoder_;
    int channels_ = 0;
    double rate_hz_ = 0.0;
    int input_latency_ = 0;
    int output_latency_ = 0;
    double semitones_ = 0.0;

    std::array<std::vector<float>, max_channels> queue_;
    // Written by the side that runs the vocoder, read by the caller (and the other way round);
    // with split computation on a worker they are the two ends of a single-producer ring.
    std::atomic<std::size_t> queue_write_{0};
    std::atomic<std::size_t> queue_read_{0};

    std::array<std::vector<float>, max_channels> chunk_;
    std::array<float*, max_channels> chunk_ptr_{};
    int chunk_fill_ = 0;
    std::array<std::vector<float>, max_channels> scratch_;
    std::array<float*, max_channels> scratch_ptr_{};

    // What was fed (cross-fades included), and what the windows held at the fed positions (for
    // the continuity check, which must not see a cross-fade as a jump).
    std::array<std::vector<float>, max_channels> history_;
    std::array<std::vector<float>, max_channels> window_history_;
    std::size_t history_count_ = 0;
    std::array<std::vector<float>, max_channels> fade_from_;
    int fade_pos_ = fade_frames;

    bool have_cursor_ = false;
    double cursor_ = 0.0;  // next input position, in the last window's frame indices
    int last_window_ = 0;
    double last_speed_ = 0.0;
    int block_out_ = 0;    // the caller's block, in output frames

    double level_avg_ = 0.0;
    double level_target_ = 0.0;  // queue level after feeding, at ratio 1
    double lag1_ = 0.0;          // vocoder's mean pending output at ratio 1
    long long underruns_ = 0;
    long long recursors_ = 0;

    // Split computation. Everything here but `jobs_`' contents, `job_level_` and the atomics
    // belongs to the feeding side; the vocoder side owns the vocoder, chunk_ and scratch_.
    bool split_ = false;
    bool threaded_ = false;
    int interval_ = 0;
    std::uint64_t level_delay_ = 1;  // jobs between a job's post and its level reaching the servo
    // Jobs the vocoder may be behind before input is dropped: about the queue's level in blocks,
    // so that a worker that stalled (the queue ran dry meanwhile) comes back to about the
    // queue's level rather than to a backlog of stale input.
    std::uint64_t max_backlog_ = job_slots;
    std::array<Job, job_slots> jobs_{};
    std::array<double, job_slots> job_level_{};
    std::array<std::vector<float>, max_channels> job_in_;
    std::size_t in_write_ = 0;
    std::atomic<std::size_t> in_read_{0};
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<std::uint64_t> done_{0};
    std::uint64_t levels_taken_ = 0;
    std::uint32_t job_frames_ = 0;  // fed into the job not yet posted
    double job_ratio_ = keep;
    double job_semitones_ = keep;
    bool dropping_ = false;  // the current call's input found no room: it is not fed
    std::thread worker_;
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<bool> sleeping_{false};  // the worker waits for a wake rather than polling
    std::atomic<bool> stopping_{false};
    std::atomic<bool> held_{false};
};

}  // namespace auralith::deck::stretch
