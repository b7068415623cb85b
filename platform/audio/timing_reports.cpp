#include "platform/audio/timing_reports.h"

#include <algorithm>

namespace platform::audio {

void TimingReports::add(std::int64_t at_us, std::int64_t read_index, std::int64_t sink_us) noexcept {
    reports_[next_] = Report{at_us, read_index, sink_us};
    next_ = (next_ + 1) % kept;
    count_ = std::min(count_ + 1, kept);
    // Each kept report's anchor less the newest's, relative to keep the precision of the
    // differences (the reports' clock counts µs since 1970).
    const Report& newest = this->newest();
    std::array<double, kept> d{};
    for (std::size_t i = 0; i < count_; ++i) {
        const Report& r = reports_[(next_ + kept - count_ + i) % kept];
        d[i] = static_cast<double>((r.at_us - newest.at_us) + (r.sink_us - newest.sink_us)) * 1e3 -
               static_cast<double>(r.read_index - newest.read_index) / bytes_per_s_ * 1e9;
    }
    std::sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(count_));
    const std::size_t mid = count_ / 2;
    correction_ns_ = count_ % 2 == 1 ? d[mid] : (d[mid - 1] + d[mid]) / 2.0;
}

}  // namespace platform::audio
