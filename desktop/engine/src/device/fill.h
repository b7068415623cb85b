#pragma once
// The cue device's side of a cue output: for every chunk of the cue device's buffer, find the
// engine frame the main output plays when that chunk is heard, read the engine's cue frames a
// safe lead behind it, resample them to the device's rate and keep the read position on target
// with a slow drift loop. Large target moves jump with a crossfade or a fade-in; a history that
// runs dry fades out into silence (a hole), counts an outage and widens the safety margin.
//
// Thread: the road state belongs to the cue device's callback thread, which shares only the cue
// ring (as its consumer) and the Link with the engine. Construction allocates (history, table,
// buffers); fill and the callback never allocate, lock, wait or call the system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/audio.h"
#include "cue/heard_clock.h"
#include "cue/writer.h"
#include "rt/ring.h"
#include "resample/resample.h"

namespace auralith::device {

// Largest chunk one pass of fill renders: the scratch holds one chunk of stereo frames.
inline constexpr std::size_t fill_chunk_frames = 1024;
inline constexpr std::size_t fill_scratch_samples = 2 * fill_chunk_frames;

// The cue device's drift against the main output, measured apart from the loop that corrects
// it: the slope of the chunks' targets (the main output's frame heard with each chunk) against
// the device's own frame count, by least squares over the per-second means of the last
// `seconds`. The drift loop's correction also follows the heard times' wander (its proportional
// part turns 0.1 ms of it into some 60 ppm) and holds its limit when the device drifts beyond
// it; this reads what the device does. A move of the target that no drift explains (a step of
// either timeline, as after an underrun, or a move faster than the drift loop follows, as a
// heard clock takes up a stall) restarts the measure, and the measure before it holds meanwhile.
class DriftMeter {
public:
    static constexpr std::size_t seconds = 30;
    static constexpr std::size_t min_seconds = 10;  // a measure needs this many seconds with chunks
    // Seconds of target left out either side of a restart: a heard clock moves the target for
    // some seconds as it takes up a step or a stall.
    static constexpr std::uint64_t skip_seconds = 5;

    // One chunk: sec, the second of the callback clock; frame, the device frame it starts at;
    // target in engine frames; q, engine frames per device frame; a target that moved more than
    // step engine frames off its course since the last chunk restarts the measure.
    void add(std::uint64_t sec, double frame, double target, double q, double step) noexcept;
    // The target moved in a way no drift explains: the measure before it, less its last
    // skip_seconds, holds until a new one, begun skip_seconds after sec, has min_seconds.
    void restart(std::uint64_t sec) noexcept;
    // Engine frames per device frame beyond q, over q (the ratio that would follow the device
    // exactly); nullopt before the first measure of min_seconds.
    [[nodiscard]] std::optional<double> drift() const noexcept;

private:
    struct Slot {
        std::uint64_t sec = 0;
        double n = 0.0, x = 0.0, r = 0.0;  // chunks, sum of frames, sum of target less q frames
    };
    // The measure over the seconds up to `upto`, when at least `need` of them hold chunks.
    [[nodiscard]] std::optional<double> measure(std::uint64_t upto, std::size_t need) const noexcept;

    std::array<Slot, seconds> slots_{};
    std::optional<double> held_;
    std::uint64_t second_ = 0;
    std::uint64_t resume_ = 0;  // chunks before this second are left out
    double origin_ = 0.0;       // the frame x counts from
    double q_ = 1.0;
    double last_raw_ = 0.0;  // the last chunk's target less q frames
    bool open_ = false;
};

struct RoadState {
    RoadState(double engine_rate, double device_rate, double extra_ns, rt::SampleConsumer ring,
              std::shared_ptr<cue::Link> link);

    resample::Hist hist;
    resample::SincTable table;
    cue::HeardClock clock;  // heard times of cue device frames
    rt::SampleConsumer ring;
    std::shared_ptr<cue::Link> link;
    double y;      // engine rate
    double q;      // engine frames per device frame
    double extra;  // the cue device's latency beyond its buffer, ns
    std::uint64_t total = 0;  // device frames rendered so far
    // Lead window: the largest frame need seen in each of the last 30 seconds.
    std::array<double, 30> slots;
    std::uint64_t last_second = 0;
    double lead = 0.0;      // smoothed lead, engine frames
    double position = 0.0;  // read position, engine frames
    std::uint64_t outage_start = 0;
    double smoothed_error = 0.0;  // engine frames
    double integral = 0.0;
    double ratio = 0.0;  // drift correction, within +-0.001
    // The lead's own movement that the read position has yet to follow, engine frames: it is
    // followed apart from the drift loop (at most 500 ppm), so the ratio reads only the drift.
    double slew = 0.0;
    double lead_applied = 0.0;  // target minus desired position at the last chunk, engine frames
    std::uint64_t last_chunk_time = 0;
    double margin;  // engine frames
    double old = 0.0;  // previous read position during a crossfade
    std::uint64_t crossfade = 0;
    std::uint64_t fade_in = 0;
    float last_output[2] = {0.0f, 0.0f};
    float tail[2] = {0.0f, 0.0f};
    std::uint64_t tail_count = 0;
    // A new stream's first buffers are dated before its timing has settled: its whole first
    // request (some hundreds of ms) is asked for at once, ahead of the reports that date it.
    // Taken as the need, that held the lead at its cap for minutes, or (dated from the raw
    // reports) made 5 to 7 jumps in the first seconds. The road stays silent for settle_ns after
    // it was first asked for sound (first_fill_ns, on the callback's clock; 0 before), and learns
    // its lead from what follows.
    std::uint64_t settle_ns = 1'000'000'000;
    std::uint64_t first_fill_ns = 0;
    DriftMeter drift;
    bool window_filled = false;
    bool lead_set = false;
    bool locked = false;
    bool played = false;
    bool outage_open = false;
};

// Fills every whole frame of dst (interleaved, channels per frame) with the cue mix: on the
// requested stereo pair (channels 0 and 1 when the pair is beyond the device), mixed to mono on
// a one-channel device; other channels are silent. scratch holds at least fill_scratch_samples.
// now_ns: the callback time since the engine origin; latency_ns: the buffer's playback delay.
void fill(RoadState& state, std::span<float> dst, std::uint16_t channels, std::uint64_t pair, std::span<float> scratch,
          double device_rate, std::uint64_t now_ns, std::uint64_t latency_ns) noexcept;

// The cue device's render callback: dates the buffer on the engine clock and fills it in the
// device's sample format (F32 directly; I16, I32 and U16 through a conversion buffer). A buffer
// that cannot be dated is played as the format's silence and flagged on the Link for the road
// to report.
class CueCallback {
public:
    static constexpr int status_ok = 0;
    static constexpr int status_bad_time = -1500;
    // Samples of the integer formats' conversion buffer, per channel.
    static constexpr std::size_t convert_frames = 16384;

    CueCallback(std::unique_ptr<RoadState> state, platform::audio::SampleFormat format, std::uint64_t origin_ns,
                std::uint16_t channels, std::uint64_t pair, double device_rate);

    // Device thread.
    int operator()(void* data, std::size_t bytes, std::uint16_t channels, const platform::audio::CallbackTime& time) noexcept;

    [[nodiscard]] RoadState& state() noexcept { return *state_; }

private:
    std::unique_ptr<RoadState> state_;
    platform::audio::SampleFormat format_;
    std::size_t bytes_per_sample_;
    std::uint64_t origin_ns_;
    std::uint16_t channels_;
    std::uint64_t pair_;
    double rate_;
    std::vector<float> scratch_;
    std::vector<float> convert_;
};

// The formats a cue callback exists for.
bool cue_format_supported(platform::audio::SampleFormat format) noexcept;

}  // namespace auralith::device
