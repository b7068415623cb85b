#include "pedals/delay/base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/dsp.h"
#include "testsupport/alloc_guard.h"

namespace auralith::pedals::delay {
namespace {

constexpr double rate = 48000.0;
const double nan = std::numeric_limits<double>::quiet_NaN();

Base crossfade_base(double seconds = 3.0) {
    return Base(rate, seconds, TimeState::crossfading(0.04, rate, 0.4 * rate));
}

TEST(DelayBase, set_filter_law) {
    struct Case {
        double x;
        bool on;
        double lowpass_hz;
        double highpass_hz;
    };
    const Case cases[] = {{0.005, false, 20000, 10}, {nan, false, 20000, 10}, {0.0051, true, 17590, 10},
                          {0.55, true, 1500, 10},    {1.0, true, 4500, 400}};
    for (const Case& c : cases) {
        Base b = crossfade_base();
        EXPECT_EQ(b.set_filter(c.x), c.on) << c.x;
        EXPECT_NEAR(b.lowpass_hz, c.lowpass_hz, 0.5) << c.x;
        EXPECT_NEAR(b.highpass_hz, c.highpass_hz, 1e-9) << c.x;
        if (c.on) {
            EXPECT_EQ(b.lowpass_a.c, dsp::one_pole_coef(b.lowpass_hz, rate));
            EXPECT_EQ(b.highpass_b.c, dsp::one_pole_coef(b.highpass_hz, rate));
        }
    }
}

TEST(DelayBase, low_cut_law) {
    const double cases[][3] = {// knob, on, Hz
                               {0.024, 0, 0}, {0.025, 1, 20}, {0.5, 1, 200}, {1.0, 1, 900}, {7.0, 1, 900},
                               {-1.0, 0, 0},  {nan, 0, 0}};
    for (const auto& c : cases) {
        Base b = crossfade_base();
        b.set_low_cut(c[0]);
        EXPECT_EQ(b.low_cut_on, c[1] != 0.0) << c[0];
        if (c[1] != 0.0) { EXPECT_EQ(b.low_cut_a.c, dsp::one_pole_coef(c[2], rate)) << c[0]; }
    }
}

TEST(DelayBase, clip_drive_feedback_and_diffusion_laws) {
    EXPECT_EQ(Base::clip(3.0), 1.0);
    EXPECT_EQ(Base::clip(-3.0), -1.0);
    EXPECT_EQ(Base::clip(50.0), 1.0);
    EXPECT_EQ(Base::clip(-50.0), -1.0);
    EXPECT_DOUBLE_EQ(Base::clip(1.0), 7.0 / 9.0);
    EXPECT_EQ(Base::clip(0.0), 0.0);
    // A NaN in the loop stays NaN so that the pedal's guard sees it.
    EXPECT_TRUE(std::isnan(Base::clip(nan)));
    EXPECT_DOUBLE_EQ(Base::feedback_gain(0.5), 0.56);

    Base b = crossfade_base();
    const double drives[][2] = {{0, 1}, {1, 9}, {-1, 0.001}, {nan, 0.001}};
    for (const auto& c : drives) {
        b.set_drive(c[0]);
        EXPECT_EQ(b.drive, c[1]) << c[0];
    }
    b.set_diffusion(0.5);
    EXPECT_TRUE(b.diffusion_on);
    EXPECT_EQ(b.diffuser_b.stages[3].gain, 0.36);
    b.set_diffusion(0.01);
    EXPECT_FALSE(b.diffusion_on);
    EXPECT_EQ(b.diffuser_a.stages[0].gain, 0.36);  // left as it was
    EXPECT_EQ(b.diffuser_a.stages[0].delay, 53u);  // 1.1 ms
    EXPECT_EQ(b.diffuser_b.stages[3].delay, 252u);  // 5.243 ms
}

TEST(DelayBase, delay_bound) {
    Base b = crossfade_base();
    const double longest = 144000.0 - 8.0 - 288.0;
    const double cases[][2] = {{0.5, 1}, {-5, 1}, {nan, 1}, {1, 1}, {1000.25, 1000.25}, {1e9, longest}};
    for (const auto& c : cases) EXPECT_EQ(b.bound(c[0]), c[1]) << c[0];
    // A one-slot-per-second script rate cannot push the bound below 1.
    const Base tiny(1.0, 3.0, TimeState::crossfading(0.04, 1.0, 0.4));
    EXPECT_EQ(tiny.line_a.size(), 4u);
    EXPECT_EQ(tiny.bound(1e9), 1.0);
}

TEST(DelayBase, glide_time_change) {
    Base b(rate, 3.0, TimeState::gliding(0.12, rate, 0.4 * rate));
    b.reset(19200.0);
    b.set_time(19200.0);
    b.set_time(28800.0);
    for (int i = 0; i < 5760; ++i) b.advance_time();
    EXPECT_NEAR(b.time.current, 25268.36, 0.01);
    EXPECT_EQ(b.time.target, 28800.0);
}

TEST(DelayBase, crossfade_time_change_queues_only_the_latest) {
    Base b = crossfade_base();
    b.reset(9600.0);
    b.set_time(9600.0);
    b.set_time(4800.0);
    EXPECT_EQ(b.time.current, 9600.0);
    EXPECT_EQ(b.time.target, 4800.0);
    EXPECT_EQ(b.time.fade, 0.0);
    int n = 0;
    while (b.time.fade < 1.0) {
        b.advance_time();
        ++n;
    }
    EXPECT_EQ(n, 1921);  // the float sum of 1/1920 steps falls a hair short on the 1920th

    b.set_time(2400.0);  // starts a crossfade
    b.set_time(3000.0);  // queued
    b.set_time(3500.0);  // replaces the queued one
    EXPECT_EQ(b.time.pending, 3500.0);
    b.set_time(2400.0);  // back to the running target: nothing queued
    EXPECT_EQ(b.time.pending, -1.0);
    b.set_time(3500.0);
    for (int i = 0; i < 1921; ++i) b.advance_time();
    // The queued change starts the moment the running crossfade ends.
    EXPECT_EQ(b.time.current, 2400.0);
    EXPECT_EQ(b.time.target, 3500.0);
    EXPECT_LT(b.time.fade, 0.01);
}

// After reset the first set_time lands at the bounded time at once, even from an unbounded
// reset value (a guard reset of a fading machine hands it the new machine's time).
TEST(DelayBase, first_time_after_reset_is_taken_at_once) {
    Base b(rate, 1.0, TimeState::crossfading(0.04, rate, 0.4 * rate));
    b.reset(2.5 * rate);
    b.set_time(2.5 * rate);
    EXPECT_EQ(b.time.fade, 1.0);
    EXPECT_EQ(b.time.target, 48000.0 - 8.0 - 288.0);
    EXPECT_EQ(b.time.current, b.time.target);
    Base g(rate, 3.0, TimeState::gliding(0.06, rate, 0.4 * rate));
    g.reset(1234.0);
    g.set_time(1234.0);
    g.advance_time();
    EXPECT_EQ(g.time.current, 1234.0);
}

TEST(DelayBase, cubic_read_returns_what_was_written_d_samples_ago) {
    Base b = crossfade_base(0.01);
    const std::size_t n = b.line_a.size();
    for (std::size_t i = 0; i < 3 * n + 7; ++i) b.line_a.push(static_cast<double>(i % 1000));
    const double last = static_cast<double>((3 * n + 6) % 1000);
    // Reads happen before this sample's write: distance d is the value written d samples ago.
    EXPECT_EQ(Base::read(b.line_a, 1.0), last);
    EXPECT_EQ(Base::read(b.line_a, 5.0), last - 4.0);
    EXPECT_EQ(Base::read(b.line_a, 0.25), last);  // below 1 reads at 1
    EXPECT_EQ(Base::read(b.line_a, nan), last);
    // Past the line the read is held at N - 2.
    EXPECT_EQ(Base::read(b.line_a, 1e12), Base::read(b.line_a, static_cast<double>(n - 2)));
}

// A read whose position lands a hair below 0 reads slot 0, not one past the line.
TEST(DelayBase, position_a_hair_below_zero_reads_slot_zero) {
    Base b = crossfade_base();
    b.line_a.push(0.0);  // pos 1
    b.line_a.data()[0] = 1.0f;
    EXPECT_EQ(Base::read(b.line_a, 1.0 + 1e-13), 1.0);
}

TEST(DelayBase, modulation_is_held_to_six_ms_and_lfo_law) {
    Base b = crossfade_base();
    EXPECT_EQ(b.hold_mod(1e9), 288.0);
    EXPECT_EQ(b.hold_mod(-1e9), -288.0);
    EXPECT_EQ(b.hold_mod(nan), 0.0);
    EXPECT_EQ(b.hold_mod(12.5), 12.5);
    const double depth = b.set_lfo(1.0, 1.0);
    EXPECT_DOUBLE_EQ(depth, 72.0);
    EXPECT_DOUBLE_EQ(b.lfo.step, 7.05 / rate);
    EXPECT_EQ(b.set_lfo(nan, nan), 0.0);
    EXPECT_DOUBLE_EQ(b.lfo.step, 0.05 / rate);
    EXPECT_EQ(b.lfo_next(0.0), 0.0);
    EXPECT_EQ(b.lfo.phase, 0.0);  // stands
    EXPECT_NE(b.lfo_next(10.0), 0.0);
}

TEST(DelayBase, reset_clears_signal_state_but_keeps_settings) {
    Base b = crossfade_base();
    b.set_filter(0.7);
    b.set_drive(0.5);
    b.set_diffusion(0.4);
    for (int i = 0; i < 100; ++i) {
        b.line_a.push(1.0);
        (void)b.filter_a(1.0);
        (void)b.dc_block_b(1.0);
        (void)b.diffuser_a.tick(1.0, 0.0);
        (void)b.lfo_next(3.0);
    }
    b.set_time(100.0);
    b.set_time(200.0);
    testsupport::AllocGuard guard;
    b.reset(500.0);
    EXPECT_EQ(b.line_a.pos(), 0u);
    EXPECT_EQ(Base::read(b.line_a, 50.0), 0.0);
    EXPECT_EQ(b.lowpass_a.state, 0.0);
    EXPECT_EQ(b.dc_b.state, 0.0);
    EXPECT_EQ(b.lfo.phase, 0.0);
    EXPECT_EQ(b.time.fade, 1.0);
    EXPECT_EQ(b.time.pending, -1.0);
    EXPECT_EQ(b.time.current, 500.0);
    EXPECT_EQ(b.drive, 5.0);
    EXPECT_TRUE(b.filter_on == false);  // the machine keeps set_filter's result itself
    EXPECT_EQ(b.diffuser_a.gain, 0.72 * 0.4);
}

}  // namespace
}  // namespace auralith::pedals::delay
