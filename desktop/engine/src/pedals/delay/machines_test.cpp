// What every built delay machine must show: block-size independence, no allocation, silence
// after the tail, and finite output (or a value the pedal's guard catches) at absurd knobs.

#include "pedals/delay/machines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pedals/delay/machine_test_kit.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;

// Every type.
const std::size_t built[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Busy settings: feedback, modulation, filter, grit and every d-knob half way.
core::MachineParams busy(std::size_t type) {
    core::MachineParams p = standard(type);
    p.repeats = 0.6;
    p.filter = 0.4;
    p.grit = 0.3;
    p.speed = 0.5;
    p.depth = 0.5;
    for (std::size_t i = 0; i < 5; ++i) p.d[i] = 0.5f;
    return p;
}

TEST(DelayMachines, blocks_of_any_size_give_the_same_output) {
    const auto in = testsupport::stereo_noise(30000, 7, 0.5);
    for (std::size_t type : built) {
        for (const core::MachineParams& p : {standard(type), busy(type)}) {
            const auto even = run_fresh(type, p, in, {128});
            const auto uneven = run_fresh(type, p, in, {1, 7, 64, 13});
            EXPECT_EQ(even.left, uneven.left) << type;
            EXPECT_EQ(even.right, uneven.right) << type;
        }
    }
}

TEST(DelayMachines, reset_prepare_and_render_allocate_nothing) {
    const auto in = testsupport::stereo_noise(4096, 3, 0.5);
    testsupport::Stereo out(4096);
    for (std::size_t type : built) {
        const auto m = make_machine(type, rate);
        core::MachineParams p = busy(type);
        testsupport::AllocGuard guard;
        m->reset(p);
        for (std::size_t at = 0; at < 4096; at += 128) {
            p.time = at < 2048 ? 12000.0 : 3000.0;  // a crossfade or glide as well
            m->apply_knobs(p);
            m->process(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, 128);
        }
        EXPECT_EQ(guard.allocations(), 0u) << type;
    }
}

// The 1e-18 flush of the shared one-poles and envelopes has fixed points: a state s with
// c*s below half a unit in the last place of 1e-18 (about 1e-34) no longer moves, so a slow
// follower can hold about 1e-34/c forever (1e-30 for LoFi's 200 ms release). Anything above
// 1e-25 is a tail that does not die.
TEST(DelayMachines, silence_in_dies_down_to_the_flush_floor) {
    for (std::size_t type : built) {
        core::MachineParams p = busy(type);
        p.time = 2400.0;
        p.repeats = 0.3;
        if (type == 1) p.grit = 0.0;  // DBucket's hiss (any grit) never stops, by design
        // LoFi's ageing follows the echo level down with a 200 ms release: it needs longer.
        const std::size_t frames = type == 11 ? 1200000 : 480000;
        testsupport::Stereo in = testsupport::stereo_noise(frames, 5, 0.5);
        for (std::size_t i = 4800; i < in.frames(); ++i) in.left[i] = in.right[i] = 0.0f;
        const auto out = run_fresh(type, p, in);
        EXPECT_LT(testsupport::peak(out.left, frames - 80000), 1e-25) << type;
        EXPECT_LT(testsupport::peak(out.right, frames - 80000), 1e-25) << type;
    }
}

TEST(DelayMachines, absurd_knobs_give_finite_output_or_a_guard_value) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto in = testsupport::stereo_noise(20000, 9, 1.0);
    for (std::size_t type : built) {
        for (double v : {1e6, -1e6, nan, 1e300}) {
            core::MachineParams p = standard(type);
            p.depth = v;
            p.speed = v;
            p.repeats = 50.0;
            p.grit = -5.0;
            p.filter = v;
            p.time = v;
            const auto out = run_fresh(type, p, in, {256, 1});
            for (std::size_t i = 0; i < out.frames(); ++i) {
                const double a = std::fabs(out.left[i]), b = std::fabs(out.right[i]);
                // The pedal's guard silences and resets a machine at 1e6 or NaN; below that the
                // output must be a number.
                ASSERT_TRUE((std::isfinite(a) && std::isfinite(b)) || a >= 1e6 || b >= 1e6 || std::isnan(a) ||
                            std::isnan(b))
                    << type << " " << v << " " << i;
                if (!(a < 1e6) || !(b < 1e6)) break;
            }
        }
    }
}

// The script rates at the edges: at 1 Hz the lines are 4 slots and every delay bound is below
// one sample; at 768 kHz the lines are long. Inputs within +-1 stay finite.
TEST(DelayMachines, extreme_rates_stay_finite) {
    for (double sr : {1.0, 768000.0}) {
        const auto in = testsupport::stereo_noise(2048, 11, 1.0);
        for (std::size_t type : built) {
            const auto m = make_machine(type, sr);
            core::MachineParams p = busy(type);
            p.time = 0.4 * sr;
            const auto out = run(*m, p, in, {256, 3});
            for (std::size_t i = 0; i < out.frames(); ++i) {
                ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << sr << " " << type << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace auralith::pedals::delay
