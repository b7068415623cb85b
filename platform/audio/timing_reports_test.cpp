#include "platform/audio/timing_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using platform::audio::TimingReports;

namespace {

// A float stereo stream at 48 kHz whose first byte is heard at host time 0 (µs since 1970 on the
// reports' clock, as Pulse stamps them). A report every 100 ms; between reports the sink's
// latency saws between 150 and 160 ms as a pipe sink's does, and the read index is wherever
// that puts it.
constexpr double bytes_per_s = 48000.0 * 8.0;
constexpr std::int64_t origin_us = 1'800'000'000'000'000;

struct Report {
    std::int64_t at_us, read_index, sink_us;
};

// Report i of a device heard `moved_us` later than the origin says, stamped `late_us` late.
Report report(int i, double moved_us, double late_us) {
    const std::int64_t at = origin_us + std::int64_t{100'000} * i;
    const std::int64_t sink = 150'000 + (i * 3'700) % 10'000;
    // The byte being read at the report is heard after the sink's latency.
    const double heard_us = static_cast<double>(at - origin_us + sink) - moved_us;
    const auto read_index = static_cast<std::int64_t>(std::llround(heard_us * 1e-6 * bytes_per_s));
    return {at + static_cast<std::int64_t>(late_us), read_index, sink};
}

// Where the reports say the stream's first byte is heard, less where it is (µs): the newest
// report's anchor, moved by the correction.
double heard_error_us(const TimingReports& r, const Report& newest, double moved_us) {
    const double anchor_us = static_cast<double>(newest.at_us - origin_us + newest.sink_us) -
                             static_cast<double>(newest.read_index) / bytes_per_s * 1e6 + r.correction_ns() / 1e3;
    return anchor_us - moved_us;
}

}  // namespace

TEST(TimingReports, reports_that_agree_need_no_correction) {
    TimingReports r(bytes_per_s);
    EXPECT_EQ(r.correction_ns(), 0.0);
    for (int i = 0; i < 12; ++i) {
        const Report p = report(i, 0.0, 0.0);
        r.add(p.at_us, p.read_index, p.sink_us);
        EXPECT_TRUE(r.newest_is(p.at_us));
        // A byte of the read index is 2.6 µs: that much rounding, no more.
        EXPECT_NEAR(heard_error_us(r, p, 0.0), 0.0, 3.0) << "report " << i;
    }
}

TEST(TimingReports, a_report_or_two_off_are_dropped_and_a_real_move_is_taken) {
    struct Case {
        const char* name;
        std::vector<double> late_us;   // how late each report was stamped
        std::vector<double> moved_us;  // where the stream is really heard
        std::vector<double> expected;  // the heard error after each report, µs
    };
    const std::vector<Case> cases = {
        {"one report stamped 2.5 ms late",
         {0, 0, 0, 0, 0, 2500, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"two in a row",
         {0, 0, 0, 0, 0, 2200, 2300, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // The device held its data longer for one report: the sink's latency read 2 ms more.
        {"a device slow to take its data once",
         {0, 0, 0, 0, -2000, 0, 0}, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}},
        // The stream ran dry for 20 ms: everything after it is heard 20 ms later, for good.
        {"the timeline moves 20 ms",
         {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 20000, 20000, 20000, 20000, 20000},
         {0, 0, 0, 0, -20000, -20000, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimingReports r(bytes_per_s);
        for (std::size_t i = 0; i < c.late_us.size(); ++i) {
            Report p = report(static_cast<int>(i), c.moved_us[i], c.late_us[i] > 0 ? c.late_us[i] : 0.0);
            if (c.late_us[i] < 0) { p.sink_us -= static_cast<std::int64_t>(c.late_us[i]); }
            r.add(p.at_us, p.read_index, p.sink_us);
            EXPECT_NEAR(heard_error_us(r, p, c.moved_us[i]), c.expected[i], 3.0) << "report " << i;
        }
    }
}

TEST(TimingReports, clearing_forgets_what_the_reports_agreed) {
    TimingReports r(bytes_per_s);
    for (int i = 0; i < 5; ++i) {
        const Report p = report(i, 0.0, 0.0);
        r.add(p.at_us, p.read_index, p.sink_us);
    }
    r.clear();
    EXPECT_FALSE(r.newest_is(report(4, 0.0, 0.0).at_us));
    // After a pause the stream is heard 50 ms later: the first report after it stands alone.
    const Report p = report(5, 50'000.0, 0.0);
    r.add(p.at_us, p.read_index, p.sink_us);
    EXPECT_NEAR(heard_error_us(r, p, 50'000.0), 0.0, 3.0);
}
