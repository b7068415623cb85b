/*
 * Tests for `Param` and `EventPool`. Table cases replay steps through a local `apply` helper and
 * probe `at()`. Fill cases check that `fill`, `is_constant` and `flat_over` agree and that nothing
 * past the span is written. Pruning tests compare a pruned parameter with an unpruned copy sample
 * by sample. Memory tests use `AllocGuard` and small pools to check for zero allocations, returned
 * blocks and refusal at `max_events`, and the last test drives the library's `apply` by `ParamOp`
 * code.
 */
#include "params/param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"

using namespace auralith::params;

namespace {

// Used both as a time (appended last, or cancelling everything) and as a value (ignored by every
// scheduling call).
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Mirrors the five scheduling calls; for `assign` the step's `t` is passed as the "now" at which a
// pending list gets its jump.
enum class Op { assign, set, ramp, target, cancel };

// `tau` is read only by `target`; `value` is ignored by `cancel`.
struct Step {
    Op op;
    double value;
    double t;
    double tau = 0.0;
};

// Overloads the library's `apply(Param&, ParamOp, ...)`, which `using namespace` makes visible
// too. The bool results are dropped: no test using this helper schedules more than a few hundred
// events, far below `max_events`, and none attaches a pool.
void apply(Param& p, const Step& s) {
    switch (s.op) {
        case Op::assign: p.assign(s.value, s.t); break;
        case Op::set: p.set_value_at(s.value, s.t); break;
        case Op::ramp: p.linear_ramp_to(s.value, s.t); break;
        case Op::target: p.set_target_at(s.value, s.t, s.tau); break;
        case Op::cancel: p.cancel_from(s.t); break;
    }
}

// `want` is checked to within 1e-12, or exactly when it is infinite.
struct Probe {
    double t;
    double want;
};

// `want_base` and `want_events` are checked after every step has run and before any probe.
struct CurveCase {
    const char* name;
    double base;
    std::vector<Step> steps;
    std::vector<Probe> probes;
    double want_base;
    std::size_t want_events;
};

// An approach from 0 towards 1 with tau 1, one second in: 1 - e^-1, about 0.632.
const double e1 = 1.0 - std::exp(-1.0);

// Worked cases: in "value while events are pending", the jump to 0.2 at 2 s sits between the set
// at 1 and the ramp at 3, so at 2.5 s the ramp is halfway from 0.2 to 1, giving 0.6. In "target
// after a set", 2 + (4 - 2)·e^(-(2.5 - 2)/0.5) gives 2 + 2e^-1. In "ramp after a target", the ramp
// runs from the target's start (0 at 0 s) to 2 at 10 s, so 5 s gives 1.
const CurveCase curve_cases[] = {
    {"new parameter is its default", 0.25, {}, {{-1, 0.25}, {0, 0.25}, {1e9, 0.25}, {not_a_number, 0.25}}, 0.25, 0},
    {"value with nothing pending schedules nothing", 0, {{Op::assign, 0.7, 3}}, {{0, 0.7}, {5, 0.7}}, 0.7, 0},
    {"value while events are pending jumps at now",
     0,
     {{Op::set, 0.5, 1}, {Op::ramp, 1, 3}, {Op::assign, 0.2, 2}},
     // The ramp now starts from the jump at 2 s.
     {{0.5, 0.2}, {1.5, 0.5}, {2, 0.2}, {2.5, 0.6}, {3, 1}, {9, 1}},
     0.2, 3},
    {"value goes after events at the same time",
     0,
     {{Op::set, 0.5, 2}, {Op::assign, 0.9, 2}},
     {{2, 0.9}, {1, 0.9}},  // base moved too, so before 2 s the curve is the new base
     0.9, 2},
    {"two sets at the same time: the second wins", 0, {{Op::set, 0.3, 1}, {Op::set, 0.6, 1}},
     {{0.999, 0}, {1, 0.6}, {2, 0.6}}, 0, 2},
    {"ramp with no earlier event has already arrived", 0, {{Op::ramp, 1, 2}},
     {{1, 1}, {2, 1}, {3, 1}, {not_a_number, 1}}, 0, 1},
    {"set then ramp", 0.8, {{Op::set, 0, 1}, {Op::ramp, 1, 3}},
     {{0.5, 0.8}, {1, 0}, {2, 0.5}, {3, 1}, {4, 1}}, 0.8, 2},
    {"ramp then ramp continues from the first end", 0,
     {{Op::set, 0, 0}, {Op::ramp, 1, 1}, {Op::ramp, 3, 2}},
     {{0.5, 0.5}, {1, 1}, {1.5, 2}, {2, 3}, {5, 3}}, 0, 3},
    {"ramp to an event at the same time jumps", 0, {{Op::set, 0, 1}, {Op::ramp, 4, 1}},
     {{0.5, 0}, {1, 4}, {2, 4}}, 0, 2},
    {"target approaches exponentially", 0, {{Op::target, 1, 0, 1}},
     {{-1, 0}, {0, 0}, {1, e1}, {2, 1 - std::exp(-2.0)}}, 0, 1},
    {"ramp after a target starts where the approach began", 0,
     {{Op::target, 1, 0, 1}, {Op::ramp, 2, 10}},
     {{0, 0}, {5, 1}, {10, 2}, {11, 2}}, 0, 2},
    {"target after a set starts from the set value", 0, {{Op::set, 4, 1}, {Op::target, 2, 2, 0.5}},
     {{1.5, 4}, {2, 4}, {2.5, 2 + 2 * std::exp(-1.0)}}, 0, 2},
    {"consecutive targets chain", 0, {{Op::target, 1, 0, 1}, {Op::target, 0, 1, 2}},
     // Second approach starts from 1 - e^-1 at 1 s.
     {{1, e1}, {3, e1 * std::exp(-1.0)}}, 0, 2},
    {"tau of zero is stored as 1e-9", 0, {{Op::target, 1, 1, 0}},
     {{0.5, 0}, {1, 0}, {1 + 1e-6, 1}}, 0, 1},
    {"cancel at an event's time removes it", 0,
     {{Op::set, 1, 1}, {Op::set, 2, 2}, {Op::cancel, 0, 2}},
     {{1.5, 1}, {3, 1}}, 0, 1},
    {"cancel inside a ramp drops the ramp", 0,
     {{Op::set, 0, 0}, {Op::ramp, 1, 2}, {Op::cancel, 0, 1}},
     {{0.5, 0}, {1, 0}, {3, 0}}, 0, 1},
    {"cancel before every event leaves the base", 0.4,
     {{Op::set, 0, 1}, {Op::ramp, 1, 2}, {Op::cancel, 0, 1}},
     {{0, 0.4}, {3, 0.4}}, 0.4, 0},
    {"cancel with a NaN time empties the list", 0.1, {{Op::set, 1, 1}, {Op::cancel, 0, not_a_number}},
     {{2, 0.1}}, 0.1, 0},
    {"NaN value written by value holds the curve", 0.3, {{Op::assign, not_a_number, 0}},
     {{0, 0.3}, {1, 0.3}}, 0.3, 0},
    {"NaN value in set, ramp and target is ignored", 0.3,
     {{Op::set, 0.5, 1}, {Op::set, not_a_number, 2}, {Op::ramp, not_a_number, 3}, {Op::target, not_a_number, 4, 1}},
     {{0, 0.3}, {1, 0.5}, {5, 0.5}}, 0.3, 1},
    {"NaN time is appended and read as the latest event", 0,
     {{Op::set, 0.5, 1}, {Op::set, 0.9, not_a_number}, {Op::set, 0.7, 3}},
     {{0.5, 0}, {1, 0.9}, {4, 0.7}}, 0, 3},
    {"infinite values are limited to the infinite range", 0, {{Op::set, infinity, 1}},
     {{0.5, 0}, {1, infinity}}, 0, 1},
};

}  // namespace

// Each case starts from a fresh `Param`, so the cases cannot leak events into one another.
TEST(Param, curve_cases) {
    for (const CurveCase& c : curve_cases) {
        SCOPED_TRACE(c.name);
        Param p(c.base);
        for (const Step& s : c.steps) {
            apply(p, s);
        }
        EXPECT_EQ(p.base(), c.want_base);
        EXPECT_EQ(p.events().size(), c.want_events);
        for (const Probe& probe : c.probes) {
            SCOPED_TRACE("t = " + std::to_string(probe.t));
            // `EXPECT_NEAR` cannot compare infinities, since infinity minus infinity is NaN, so
            // infinite expectations are compared exactly.
            if (std::isinf(probe.want)) {
                EXPECT_EQ(p.at(probe.t), probe.want);
            } else {
                EXPECT_NEAR(p.at(probe.t), probe.want, 1e-12);
            }
        }
    }
}

// Zero, negative, tiny, NaN and minus infinity all end at `min_tau`; 2e-9, just above the floor,
// must be kept bit for bit.
TEST(Param, tau_is_raised_to_its_floor) {
    const double taus[] = {0.0, -1.0, 1e-12, 1e-9, not_a_number, -infinity};
    for (double tau : taus) {
        Param p(0.0);
        p.set_target_at(1.0, 0.0, tau);
        ASSERT_EQ(p.events().size(), 1u);
        EXPECT_EQ(p.events()[0].tau, Param::min_tau) << tau;
    }
    Param p(0.0);
    p.set_target_at(1.0, 0.0, 2e-9);
    EXPECT_EQ(p.events()[0].tau, 2e-9);
}

// Sorted by time with ties in call order: 4 (0.5 s), 2 (1 s), then 1, 3 and 5, which all sit at 2
// s in the order they were scheduled.
TEST(Param, equal_times_keep_insertion_order) {
    Param p(0.0);
    p.set_value_at(1, 2.0);
    p.linear_ramp_to(2, 1.0);
    p.set_target_at(3, 2.0, 1.0);
    p.set_value_at(4, 0.5);
    p.set_value_at(5, 2.0);
    const double want[] = {4, 2, 1, 3, 5};
    ASSERT_EQ(p.events().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(p.events()[i].value, want[i]) << i;
    }
}

struct FillCase {
    const char* name;
    double base;
    std::vector<Step> steps;
    double t0;
    std::size_t frames;
    std::optional<bool> want_constant;  // is_constant over the block, where it matters
    // What the block holds: `before` until frame `split`, then `after`; or, when follows_curve,
    // at() of each frame's time.
    std::size_t split;
    float before, after;
    bool follows_curve = false;
};

// 48 kHz, so one sample is 1/48000 s and sample 64 falls at 64/48000 s.
constexpr double fill_rate = 48000.0;

// Expected contents: with base 0.25 and a set of 0.75 at 64/48000 s, samples 0 to 63 hold 0.25 and
// 64 onwards hold 0.75. A ramp that has not reached its end stays per sample even when every
// sample rounds to the same float; split 0 means every sample is compared with `after`.
const FillCase fill_cases[] = {
    {"default", 0.1, {}, 3.0, 128, true, 0, 0.0f, 0.1f},
    {"a set at sample 64 splits the block", 0.25, {{Op::set, 0.75, 64.0 / fill_rate}}, 0.0, 128, false, 64, 0.25f,
     0.75f},
    // Every sample rounds to 1.0f, yet the block is not taken as constant.
    {"a later ramp always fills per sample", 1.0, {{Op::set, 1.0, 0.0}, {Op::ramp, 1.0 + 1e-12, 10.0}}, 0.0, 128,
     false, 0, 0.0f, 1.0f},
    {"a finished ramp is constant", 0.0, {{Op::set, 0.0, 0.0}, {Op::ramp, 0.5, 0.001}}, 1.0, 128, true, 0, 0.0f, 0.5f},
    {"a ramp in progress follows the curve per sample", 0.0, {{Op::set, 0.0, 0.0}, {Op::ramp, 1.0, 1.0}}, 0.5, 128,
     std::nullopt, 0, 0.0f, 0.0f, true},
    {"an empty block writes nothing", 0.0, {{Op::set, 0.0, 0.0}, {Op::ramp, 1.0, 1.0}}, 0.5, 0, true, 0, 0.0f, 0.0f},
    {"a set exactly at the block start is constant", 0.0, {{Op::set, 0.5, 1.0}}, 1.0, 128, true, 0, 0.0f, 0.5f},
};

TEST(Param, fill_constant_and_per_sample) {
    for (const FillCase& c : fill_cases) {
        SCOPED_TRACE(c.name);
        Param p(c.base);
        for (const Step& s : c.steps) { apply(p, s); }
        // `is_constant` is only checked where the case states an expectation; the ramp in progress
        // has none.
        if (c.want_constant) { EXPECT_EQ(p.is_constant(c.frames, c.t0, fill_rate), *c.want_constant); }
        // A marker past the block shows a write beyond it.
        std::vector<float> out(c.frames + 8, -7.0f);
        // The span covers only `frames` samples; the 8 marker samples after it must survive.
        p.fill(std::span<float>(out.data(), c.frames), c.t0, fill_rate);
        // The mixer multiplies by the flat value instead of the filled block: it must be the
        // block's every sample, bit for bit, and claimed exactly when fill() takes the flat path.
        float flat = -7.0f;
        // The -7 marker shows whether `flat_over` wrote `flat` when it reports false.
        const bool is_flat = p.flat_over(c.frames, c.t0, fill_rate, flat);
        // An empty block is left out of this agreement check.
        if (c.frames > 0) { EXPECT_EQ(is_flat, p.is_constant(c.frames, c.t0, fill_rate)); }
        if (is_flat) {
            const std::vector<float> copies(c.frames, flat);
            // The filled block is compared with copies of `flat` bit for bit; the expected result,
            // `size_t(-1)`, means no differing index.
            EXPECT_EQ(testsupport::first_bit_difference(std::span<const float>(out.data(), c.frames), copies),
                      std::size_t(-1));
        }
        for (std::size_t i = 0; i < c.frames; ++i) {
            // Per-sample cases are compared with `at()` narrowed to float, the same narrowing
            // `fill` applies.
            const float want = c.follows_curve ? static_cast<float>(p.at(c.t0 + static_cast<double>(i) / fill_rate))
                                               : (i < c.split ? c.before : c.after);
            EXPECT_EQ(out[i], want) << i;
        }
        // Nothing at or beyond `frames` may be written.
        for (std::size_t i = c.frames; i < out.size(); ++i) { EXPECT_EQ(out[i], -7.0f) << i; }
        // A rising ramp must show a rise across the block, which rules out a single value filled
        // throughout.
        if (c.follows_curve) { EXPECT_LT(out[0], out[c.frames - 1]); }
    }
}

// Events at 1, 2, 3 and 5 s hold 0.2, 0.4, 0.6 and 0.8. Pruning at 3.5 s keeps the two most recent
// at or before it (2 s and 3 s) plus the one at 5 s, and the dropped 0.2 becomes the base.
TEST(Param, prune_keeps_two_past_events) {
    Param p(0.0);
    p.set_value_at(0.2, 1.0);
    p.set_value_at(0.4, 2.0);
    p.set_value_at(0.6, 3.0);
    p.set_value_at(0.8, 5.0);
    const double before = p.at(3.5);
    p.prune(3.5);
    ASSERT_EQ(p.events().size(), 3u);
    EXPECT_EQ(p.events()[0].value, 0.4);
    EXPECT_EQ(p.events()[1].value, 0.6);
    EXPECT_EQ(p.base(), 0.2);
    EXPECT_EQ(p.at(3.5), before);
    EXPECT_EQ(p.at(6.0), 0.8);
    // Nothing at or before, or only one or two: unchanged.
    Param q(0.0);
    q.set_value_at(1, 1.0);
    q.set_value_at(2, 2.0);
    q.prune(0.5);
    q.prune(2.5);
    EXPECT_EQ(q.events().size(), 2u);
    q.prune(not_a_number);
    EXPECT_EQ(q.events().size(), 2u);
}

// Targets at 0, 1 and 2 s are followed by a ramp ending at 4 s. Pruning at 3 s drops the first
// target, so the base must become the chain's value just before the old event 1 at 1 s. That value
// is where the kept target's approach starts.
TEST(Param, prune_inside_target_chain_moves_base_to_chain_value) {
    Param p(0.0);
    p.set_target_at(1.0, 0.0, 0.5);
    p.set_target_at(-1.0, 1.0, 0.25);
    p.set_target_at(2.0, 2.0, 1.0);
    p.linear_ramp_to(3.0, 4.0);
    // Copied before pruning, so it keeps the full list to compare against.
    Param reference = p;
    p.prune(3.0);
    EXPECT_EQ(p.events().size(), 3u);
    EXPECT_EQ(p.base(), reference.value_before(1, 1.0));
    // Exact equality, not near: pruning must leave every later value bit-identical.
    for (double t = 3.0; t < 5.0; t += 0.01) {
        EXPECT_EQ(p.at(t), reference.at(t)) << t;
    }
}

// Random schedules rendered block by block: one copy pruned after every block, one never
// pruned. Every filled sample must be bit-identical, and equal to at() of its time. Events scheduled later only go at or after
// the next block start, as the engine schedules them.
TEST(Param, pruning_never_changes_a_later_value) {
    constexpr double rate = 48000.0;
    constexpr std::size_t block = 128;
    // Fixed seed, so a failing schedule can be reproduced by its number.
    std::mt19937 rng(8392829);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 4);
    std::vector<float> a(block), b(block);
    for (int schedule = 0; schedule < 60; ++schedule) {
        SCOPED_TRACE("schedule " + std::to_string(schedule));
        Param pruned(unit(rng));
        // Produces one random step at or after `from`; an `assign` uses `from` itself as now.
        auto random_step = [&](double from) {
            // Times snap to a coarse grid now and then, so equal times and events exactly at
            // block starts occur.
            double t = from + unit(rng) * 0.3;
            // The grid is whole blocks of 128/48000 s, 0 to 7 of them past `from`.
            if (unit(rng) < 0.3) t = from + std::floor(unit(rng) * 8) * (block / rate);
            // Values lie in [-0.5, 1.5), so ramps and targets both rise and fall.
            const double v = unit(rng) * 2 - 0.5;
            switch (kind(rng)) {
                case 0: return Step{Op::set, v, t};
                case 1: return Step{Op::ramp, v, t};
                case 2: return Step{Op::target, v, t, unit(rng) * 0.05};
                case 3: return Step{Op::assign, v, from};
                default: return Step{unit(rng) < 0.5 ? Op::cancel : Op::set, v, t};
            }
        };
        for (int i = 0; i < 12; ++i) {
            apply(pruned, random_step(0.0));
        }
        // Both parameters share the initial schedule; only `pruned` is pruned from here on.
        Param reference = pruned;
        for (std::size_t n = 0; n < 300; ++n) {
            const double t0 = static_cast<double>(n * block) / rate;
            // About one block in twenty gets a new step, applied identically to both and never
            // earlier than the block start.
            if (unit(rng) < 0.05) {
                const Step s = random_step(t0);
                apply(pruned, s);
                apply(reference, s);
            }
            pruned.fill(a, t0, rate);
            reference.fill(b, t0, rate);
            ASSERT_EQ(a, b) << "block " << n;
            // fill's per-sample cursor gives exactly what at() gives for each sample.
            if (!reference.is_constant(block, t0, rate)) {
                for (std::size_t i = 0; i < block; ++i) {
                    ASSERT_EQ(b[i], static_cast<float>(reference.at(t0 + static_cast<double>(i) / rate)))
                        << "block " << n << " sample " << i;
                }
            }
            ASSERT_EQ(pruned.at(t0), reference.at(t0)) << "block " << n;
            // Pruned after the block's reads, in the same order the mixer uses.
            pruned.prune(t0);
        }
    }
}

// Eight events exactly fill the reserved room, so filling, pruning and cancelling must not
// allocate.
TEST(Param, scheduling_within_reserved_room_never_allocates) {
    Param p(0.0);
    std::vector<float> out(128);
    testsupport::AllocGuard guard;
    for (int i = 0; i < 8; ++i) {
        p.set_value_at(i, 0.001 * i);
    }
    p.fill(out, 0.0, 48000.0);
    p.prune(0.01);
    p.cancel_from(0.0);
    EXPECT_EQ(guard.allocations(), 0u);
}

// The ninth of 40 events moves the list into one of the two pool blocks. Event i holds i at 0.01·i
// s, so at 0.395 s the curve is 39. Pruning there keeps the events at 0.38 and 0.39 s, which is 2
// events and within the reserved room, so the block returns.
TEST(Param, pool_absorbs_growth_and_gets_its_block_back) {
    EventPool pool(2);
    Param p(0.0);
    p.use_pool(&pool);
    std::vector<float> out(128);
    {
        testsupport::AllocGuard guard;
        for (int i = 0; i < 40; ++i) {
            p.set_value_at(i, 0.01 * i);
        }
        EXPECT_EQ(pool.available(), 1u);
        EXPECT_EQ(p.capacity(), EventPool::block_events);
        p.fill(out, 0.1, 48000.0);
        EXPECT_EQ(p.at(0.395), 39.0);
        p.prune(0.395);  // keeps the last two
        EXPECT_EQ(p.events().size(), 2u);
        EXPECT_EQ(pool.available(), 2u);
        EXPECT_EQ(p.capacity(), Param::reserved_events);
        EXPECT_EQ(guard.allocations(), 0u);
    }
    EXPECT_EQ(p.at(1.0), 39.0);
}

// Past the small block a list moves into a large one, and at max_events (or with no large
// block left) an event is refused: the list keeps its order and the pool never runs dry for
// others. Descending times put each event first: the insertion that moves the whole list.
TEST(Param, grows_into_a_large_block_then_refuses_past_the_most) {
    // One small and one large block. Descending times make each new event the first, so every
    // insertion moves the whole list.
    EventPool pool(1, 1);
    Param p(0.0);
    p.use_pool(&pool);
    {
        testsupport::AllocGuard guard;
        for (std::size_t i = 0; i < Param::max_events; ++i) {
            // Value i is scheduled at time 1023 - i, so once sorted the event at time k holds 1023
            // - k.
            EXPECT_TRUE(p.set_value_at(static_cast<double>(i), static_cast<double>(Param::max_events - 1 - i)));
        }
        EXPECT_FALSE(p.set_value_at(-1.0, 0.5));
        EXPECT_FALSE(p.linear_ramp_to(-1.0, 0.5));
        EXPECT_FALSE(p.set_target_at(-1.0, 0.5, 0.1));
        // `std::nan("")` is only a NaN here; its value is ignored by rule.
        EXPECT_TRUE(p.set_value_at(std::nan(""), 0.5)) << "a NaN value is ignored, not refused";
        EXPECT_EQ(guard.allocations(), 0u);
    }
    ASSERT_EQ(p.events().size(), Param::max_events);
    EXPECT_EQ(pool.available(), 1u);  // the small block went back when the list outgrew it
    EXPECT_EQ(pool.large_available(), 0u);
    for (std::size_t i = 0; i < Param::max_events; ++i) {
        EXPECT_EQ(p.events()[i].time, static_cast<double>(i));
    }
    // The last event at or before 150.5 s is the one at 150 s, which holds 1023 - 150 = 873.
    EXPECT_EQ(p.at(150.5), static_cast<double>(Param::max_events - 1 - 150));
    // A second long list finds no large block: it stops at the small one's room.
    Param q(0.0);
    q.use_pool(&pool);
    std::size_t taken = 0;
    // With the large block taken, q fills its 64-event small block and every further event is
    // refused.
    for (int i = 0; i < 100; ++i) { taken += q.set_value_at(i, i) ? 1 : 0; }
    EXPECT_EQ(taken, EventPool::block_events);
    // Pruning gives the large block back.
    p.prune(static_cast<double>(Param::max_events));
    EXPECT_EQ(pool.large_available(), 1u);
    // The copy must read the same curve: at 63.5 s the last event, at 63 s, holds 63.
    Param copy = q;
    EXPECT_EQ(copy.at(63.5), 63.0);
}

// Without a pool (one offline run) the list grows on the heap, to the same most.
TEST(Param, without_a_pool_grows_on_the_heap_to_the_most) {
    Param p(0.0);
    std::size_t taken = 0;
    // 1034 attempts with only 1024 accepted; the refusals come from the count limit, not from a
    // pool.
    for (std::size_t i = 0; i < Param::max_events + 10; ++i) { taken += p.set_value_at(1.0, static_cast<double>(i)) ? 1 : 0; }
    EXPECT_EQ(taken, Param::max_events);
    // The moved-from parameter must be left empty.
    Param moved = std::move(p);
    EXPECT_EQ(moved.events().size(), Param::max_events);
    EXPECT_TRUE(p.empty());
}

TEST(Param, copies_of_a_pooled_list_do_not_share_the_block) {
    EventPool pool(1);
    Param p(0.0);
    p.use_pool(&pool);
    for (int i = 0; i < 10; ++i) p.set_value_at(i, i);
    Param copy = p;
    // Cancelling everything returns p's block, and the copy must still hold all 10 events
    // afterwards.
    p.cancel_from(0.0);
    EXPECT_EQ(pool.available(), 1u);
    ASSERT_EQ(copy.events().size(), 10u);
    EXPECT_EQ(copy.at(9.5), 9.0);
    Param moved = std::move(copy);
    EXPECT_EQ(moved.at(9.5), 9.0);
}

// With no events pending, "value" only moves the base, whatever the command time. With events
// pending it jumps at now = 3, landing between the set at 2 and the ramp at 4, which makes it
// index 1.
TEST(Param, command_operations_by_code) {
    Param p(0.0);
    apply(p, ParamOp::value, 0.4, 99.0, 0.0, 1.0);  // "value" ignores the command time
    EXPECT_EQ(p.base(), 0.4);
    EXPECT_TRUE(p.empty());
    apply(p, ParamOp::set, 0.2, 2.0, 0.0, 1.0);
    apply(p, ParamOp::ramp, 1.0, 4.0, 0.0, 1.0);
    apply(p, ParamOp::target, 0.0, 6.0, 0.5, 1.0);
    ASSERT_EQ(p.events().size(), 3u);
    EXPECT_EQ(p.events()[2].kind, EventKind::SetTarget);
    EXPECT_EQ(p.events()[2].tau, 0.5);
    apply(p, ParamOp::value, 0.9, 0.0, 0.0, 3.0);  // pending events: a jump at now
    EXPECT_EQ(p.events()[1].time, 3.0);
    EXPECT_EQ(p.at(3.0), 0.9);
    // Cancelling from 2.5 removes the jump at 3, the ramp at 4 and the target at 6, leaving the
    // set at 2.
    apply(p, ParamOp::cancel, 0.0, 2.5, 0.0, 3.0);
    EXPECT_EQ(p.events().size(), 1u);
    // Code 9 is no `ParamOp`, so nothing changes.
    apply(p, static_cast<ParamOp>(9), 5.0, 0.0, 0.0, 0.0);
    EXPECT_EQ(p.events().size(), 1u);
    EXPECT_EQ(p.base(), 0.9);
}
