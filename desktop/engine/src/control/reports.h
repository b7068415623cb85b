#pragma once
// The two threads that carry what the rendering side produces to the host.
//
// The reports thread drains the report ring every 4 ms: it says the mixer, dip and deck lines
// and releases every object the rendering thread retired (records, patch planes, cue writers),
// so nothing is ever freed on the rendering thread. At most every 20 ms it samples the position
// snapshot into a "pos" line and, while the voice path runs, at most every second the voice
// figures into a "micstat" line.
//
// The sample writer sends the raw streams every 5 ms: the processed microphone ("mic", mono at
// 48 kHz) and the tapped output ("tap", four samples per frame: master left and right, then the
// mains pair as sent to the device). Each block is a header line followed by its samples,
// little-endian 32-bit floats, written under the same lock as event lines so that nothing can
// come between a header and its samples.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/back.h"
#include "engine/frame.h"
#include "pipe/out.h"
#include "rt/ring.h"
#include "voice/stats.h"

namespace platform::clock {
class Clock;
}

namespace auralith::control {

inline constexpr std::chrono::nanoseconds reports_period = std::chrono::milliseconds(4);
inline constexpr std::chrono::nanoseconds pos_period = std::chrono::milliseconds(20);
inline constexpr std::chrono::nanoseconds micstat_period = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds writer_period = std::chrono::milliseconds(5);

// Sample rate of the mic stream, whatever the engine rate.
inline constexpr std::uint32_t mic_rate = 48000;

struct ReportsPorts {
    engine::ReportReader reports;                       // the report ring's reading end
    std::shared_ptr<engine::PositionSnapshot> snapshot;  // read without a lock
    // The voice path's figures; none (pipe mode) means no "micstat" lines.
    std::shared_ptr<voice::VoiceStats> stats;
    // Pipe mode: "gap_worst_ms" is the worst lateness since the previous pos line (taken and
    // reset as it is read). Live mode: the worst since start.
    bool reset_gap_worst = false;
    pipe::LineSink* sink = nullptr;                 // standard output when null
    const platform::clock::Clock* clock = nullptr;  // the system clock when null
};

// The reports thread's work, one pass at a time. Reports thread only.
class Reports {
public:
    // Both cadences start from now.
    explicit Reports(ReportsPorts ports);

    // Drains the report ring: says each report's line and releases each retired object.
    void drain() noexcept;
    // One pass: the drain, then micstat and pos when their time has come.
    void pass() noexcept;

    // The "pos" line as the snapshot stands (taking the worst lateness in pipe mode).
    [[nodiscard]] pipe::Out::Pos pos_line() noexcept;

private:
    [[nodiscard]] std::uint64_t now_ns() const noexcept;

    ReportsPorts ports_;
    pipe::LineSink* sink_;
    std::uint64_t last_pos_ns_ = 0;
    std::uint64_t last_micstat_ns_ = 0;
};

// The "micstat" line of the voice figures as they stand.
[[nodiscard]] pipe::Out::MicStat micstat_line(const voice::VoiceStats& stats) noexcept;

// The reports thread body (its class set by its start): passes every 4 ms. Runs until
// `stop` is set (never, when it is null).
void run_reports(ReportsPorts ports, const std::atomic<bool>* stop = nullptr);

// Where the control loop puts the reading end of the voice output ring while a microphone runs.
struct VoiceOutSlot {
    std::mutex mutex;
    std::optional<rt::SampleConsumer> ring;
};

struct WriterPorts {
    rt::SampleConsumer tap;              // the tap ring's reading end (four samples a frame)
    std::shared_ptr<VoiceOutSlot> voice;   // none (pipe mode): no mic blocks
    pipe::LineSink* sink = nullptr;        // standard output when null
};

// The mic and tap writer's work, one pass at a time. Writer thread only.
class SampleWriter {
public:
    explicit SampleWriter(WriterPorts ports);

    // Writes the mic ring's whole content as one block; false when there was nothing.
    bool mic_block();
    // Writes the tap ring's whole frames as one block (a partial frame waits); false when the
    // ring held no whole frame.
    bool tap_block();
    void pass() {
        mic_block();
        tap_block();
    }

    // Tap frames put into blocks so far: the next block's "at".
    [[nodiscard]] std::uint64_t at() const noexcept { return at_; }

private:
    WriterPorts ports_;
    pipe::LineSink* sink_;
    std::vector<float> tap_;
    std::vector<float> mic_;
    std::uint64_t at_ = 0;
};

// The writer thread body (its class set by its start): passes every 5 ms until `finish` is
// set (never, when it is null). Once it is set, it writes out whatever whole tap frames the
// ring still holds, sets `drained` and returns; the caller stops the producer first, so the
// stream ends with every frame that was rendered.
void run_sample_writer(WriterPorts ports, const std::atomic<bool>* finish = nullptr,
                       std::atomic<bool>* drained = nullptr);

}  // namespace auralith::control
