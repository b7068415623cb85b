#include <gtest/gtest.h>

#include <span>

#include "pedals/delay/machine_test_kit.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t dbucket = 1;

// Grit 1 adds hiss to what is written, so a silent input echoes the hiss after one delay; the
// treble shelf at filter 0 (gain 2.8) brightens what is heard.
TEST(DBucket, hiss_after_one_delay_and_the_shelf) {
    const struct {
        double filter;
        double rms;
    } cases[] = {{0.5, 0.003724}, {0.0, 0.00964}};
    for (const auto& c : cases) {
        core::MachineParams p = standard(dbucket);
        p.d[0] = 0.0f;
        p.time = 1920.0;  // 40 ms
        p.grit = 1.0;
        p.filter = c.filter;
        const auto out = run_fresh(dbucket, p, testsupport::Stereo(48000));
        EXPECT_EQ(testsupport::peak(out.left, 0, 1920), 0.0) << c.filter;
        EXPECT_NEAR(testsupport::rms(out.left, 4800), c.rms, 0.03 * c.rms) << c.filter;
        EXPECT_NEAR(testsupport::rms(out.right, 4800), c.rms, 0.03 * c.rms) << c.filter;
    }
}

// At 400 ms the 4096-stage clock is 5120 Hz and the chip filters sit at 2048 Hz: a 6 kHz tone
// hardly survives the trip. At 40 ms the clock is above the rate (hold off) and the filters sit
// at 18 kHz: the tone passes.
TEST(DBucket, the_clock_follows_the_delay) {
    const struct {
        double time;
        double lowest_db;
        double highest_db;
    } cases[] = {{19200.0, -80.0, -30.0}, {1920.0, -2.0, 0.5}};
    for (const auto& c : cases) {
        core::MachineParams p = standard(dbucket);
        p.d[0] = 0.0f;
        p.time = c.time;
        p.filter = 0.5;  // neither shelf nor low-pass
        const auto in = testsupport::both(testsupport::sine(48000, 6000.0, rate, 0.1));
        const auto out = run_fresh(dbucket, p, in);
        const auto from = static_cast<std::size_t>(c.time) + 2400;
        const double db = testsupport::gain_at(in.left, std::span<const float>(out.left).subspan(static_cast<std::size_t>(c.time)),
                                               6000.0, rate, 2400, 48000 - from);
        EXPECT_GT(db, c.lowest_db) << c.time;
        EXPECT_LT(db, c.highest_db) << c.time;
    }
}

}  // namespace
}  // namespace auralith::pedals::delay
