#include "deck/grain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "deck/test_ops.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"
#include "testsupport/alloc_guard.h"

namespace auralith::deck {
namespace {

using testsupport::frequency;
using testsupport::largest_step;
using testsupport::rms;
using testsupport::sine;

constexpr double rate = 48000.0;

TEST(Grains, keep_the_key_while_the_platter_changes_the_speed) {
    struct Case { const char* name; double speed, key_ratio, record_rate; };
    const Case cases[] = {
        {"platter bent down to 0.7", 0.7, 1.0, rate},
        {"platter pushed to 1.3", 1.3, 1.0, rate},
        {"octave up at normal speed", 1.0, 2.0, rate},
        {"record at 44.1 kHz", 0.85, 1.0, 44100.0},
    };
    constexpr double hz = 441.0;
    constexpr double amplitude = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> plane = sine(std::size_t(4 * c.record_rate), hz, c.record_rate, amplitude);
        const Source s{plane.data(), plane.data(), plane.size(), c.record_rate};
        Grains grains;
        grains.prepare(rate);
        EXPECT_EQ(grains.length(), 720u);
        EXPECT_EQ(grains.hop(), 360u);
        grains.restart(0.5);
        std::vector<float> out(std::size_t(2 * rate));
        {
            testsupport::AllocGuard guard;
            for (std::size_t i = 0; i < out.size(); ++i) {
                double l = 0;
                double r = 0;
                grains.tick(s, 0.5 + double(i) * c.speed / rate, c.key_ratio, l, r);
                out[i] = static_cast<float>(l);
                ASSERT_EQ(l, r);
            }
        }
        const double want = hz * c.key_ratio;
        EXPECT_NEAR(frequency(out, rate), want, want * 0.01);
        // Aligned grains under Hann windows at half overlap sum to the source level.
        EXPECT_NEAR(rms(out, 0, out.size()), amplitude / std::sqrt(2.0), 0.1 * amplitude);
        // Each grain steps like the sine at its ratio; the two windows add at most 2 pi / Wg.
        const double bound = (2.0 * std::numbers::pi * want / rate + 2.0 * std::numbers::pi / 720.0) *
                             amplitude * 1.05;
        EXPECT_LT(largest_step(out), bound);
    }
}

TEST(Grains, restart_puts_the_running_grain_half_a_grain_behind_the_platter) {
    const std::vector<float> plane = sine(48000, 200.0, rate);
    const Source s{plane.data(), plane.data(), plane.size(), rate};
    Grains grains;
    grains.prepare(rate);
    grains.restart(0.25);
    EXPECT_DOUBLE_EQ(grains.grain_start(0), 0.25 - 360.0 / rate);
    // The first sample begins grain 1 at the platter, slid to match grain 0 (the same sine:
    // within one period of where it is asked to start).
    double l = 0;
    double r = 0;
    grains.tick(s, 0.25, 1.0, l, r);
    EXPECT_NEAR(grains.grain_start(1), 0.25, 1.0 / 200.0);
    // Near the record's start there is no room to slide: the grain starts at the platter.
    grains.restart(0.001);
    grains.tick(s, 0.001, 1.0, l, r);
    EXPECT_EQ(grains.grain_start(1), 0.001);
}

}  // namespace
}  // namespace auralith::deck
