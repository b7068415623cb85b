#pragma once
// What a playback stream's recent timing reports agree on. Each report says when the stream's
// read index was where, and how long the sink held its data then: together, when the stream's
// first byte is heard (its anchor). A device that keeps its pace keeps its anchor; one report
// can be off by milliseconds (the server stamped it late, or the device was slow to take its
// data just then), which taken alone moves every heard time until the next report. The median
// of the last few anchors passes what the reports agree on and drops a report or two that do
// not; a real move of the timeline (the stream ran dry) is taken once most of them show it.
//
// Thread: one owner (the stream's callback thread). No allocation, no lock, no system call.

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::audio {

class TimingReports {
public:
    static constexpr std::size_t kept = 5;

    // bytes_per_s: the stream's byte rate.
    explicit TimingReports(double bytes_per_s) noexcept : bytes_per_s_(bytes_per_s > 0.0 ? bytes_per_s : 1.0) {}

    // A report: when it was taken (µs on the reports' clock), the read index then (bytes) and
    // the sink's latency then (µs).
    void add(std::int64_t at_us, std::int64_t read_index, std::int64_t sink_us) noexcept;
    // Forgets every report (a pause, a flush: the anchors no longer hold).
    void clear() noexcept {
        count_ = 0;
        correction_ns_ = 0.0;
    }
    // true when a report taken at at_us is the newest kept.
    [[nodiscard]] bool newest_is(std::int64_t at_us) const noexcept { return count_ > 0 && newest().at_us == at_us; }
    // How much later than the newest report says the stream is heard, by the median of the kept
    // reports, in ns (0 without reports).
    [[nodiscard]] double correction_ns() const noexcept { return correction_ns_; }

private:
    struct Report {
        std::int64_t at_us = 0;
        std::int64_t read_index = 0;
        std::int64_t sink_us = 0;
    };
    [[nodiscard]] const Report& newest() const noexcept { return reports_[(next_ + kept - 1) % kept]; }

    std::array<Report, kept> reports_{};
    double bytes_per_s_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    double correction_ns_ = 0.0;  // worked out as each report comes, read with every buffer
};

}  // namespace platform::audio
