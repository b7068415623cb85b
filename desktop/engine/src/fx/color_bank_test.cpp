#include "fx/color_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "testsupport/alloc_guard.h"

using auralith::fx::ColorBank;
using auralith::fx::ColorFx;
using auralith::fx::ColorPoint;

namespace {

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;

struct Knobs {
    int model = 2;
    double type = -1.0;
    double on = 1.0;
    double color = 0.5;
    double param = 0.5;
};

// Drives a bank the way the strip does: apply_knobs, then per channel and sample the insertion
// points in chain order (point 2 only in model 2), then end_block. Keeps every output sample.
class Section {
public:
    explicit Section(double sample_rate = rate) : bank(sample_rate) {}

    void run_block(const Knobs& k, std::size_t n = block) {
        bank.apply_knobs(k.model, k.type, k.on, k.color, k.param);
        for (int ch = 0; ch < 2; ++ch) {
            for (std::size_t i = 0; i < n; ++i) {
                double x = input(ch, t + i);
                if (bank.uses(ColorPoint::after_compressor)) { x = bank.tick(ColorPoint::after_compressor, ch, i, x); }
                if (k.model == 2 && bank.uses(ColorPoint::after_eq)) { x = bank.tick(ColorPoint::after_eq, ch, i, x); }
                if (bank.uses(ColorPoint::after_fader)) { x = bank.tick(ColorPoint::after_fader, ch, i, x); }
                (ch == 0 ? left : right).push_back(x);
            }
        }
        bank.end_block(n);
        t += n;
    }
    void run(const Knobs& k, std::size_t blocks) {
        for (std::size_t b = 0; b < blocks; ++b) { run_block(k); }
    }

    double input(int, std::size_t n) const {
        return amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(n) / rate);
    }

    ColorBank bank;
    std::vector<double> left, right;
    std::size_t t = 0;
    double freq_hz = 1000.0;
    double amplitude = 0.8;
};

void expect_holders_in_bounds(const ColorBank& bank) {
    EXPECT_LE(bank.fading_count(), ColorBank::max_fading);
    EXPECT_EQ(bank.fading_count() + bank.pool_count() + 1, ColorBank::effect_count);
    for (std::size_t k = 0; k < bank.pool_count(); ++k) { EXPECT_EQ(bank.pooled(k).type(), -1) << k; }
}

TEST(ColorBank, starts_with_one_idle_effect_and_two_spares) {
    struct Case { double rate_hz; std::int64_t fade_len; };
    for (const Case& c : {Case{48000.0, 960}, Case{44100.0, 882}, Case{29761.0, 595}, Case{20.0, 1}}) {
        SCOPED_TRACE(c.rate_hz);
        const ColorBank bank(c.rate_hz);
        EXPECT_EQ(bank.current().type(), -1);
        EXPECT_EQ(bank.pool_count(), 2u);
        EXPECT_EQ(bank.fading_count(), 0u);
        EXPECT_EQ(bank.fade_len(), c.fade_len);
        EXPECT_EQ(bank.fade_in(), c.fade_len);
        EXPECT_EQ(bank.kinds(), 0u);
        EXPECT_FALSE(bank.active());
    }
}

TEST(ColorBank, wanted_type_and_insertion_points) {
    struct Case { const char* name; int model; double type; double on; std::int64_t want; };
    const double nan = std::nan("");
    const Case cases[] = {
        {"model 2, on", 2, 3.0, 1.0, 3},
        {"rounded half up", 2, 2.5, 1.0, 3},
        {"rounded down", 2, 2.49, 1.0, 2},
        {"NaN counts as 0", 2, nan, 1.0, 0},
        {"-0.4 rounds to 0", 2, -0.4, 1.0, 0},
        {"-0.6 rounds to -1: none", 2, -0.6, 1.0, -1},
        {"off below 0.5", 2, 3.0, 0.49, -1},
        {"on at exactly 0.5", 2, 3.0, 0.5, 3},
        {"NaN switch is off", 2, 3.0, nan, -1},
        {"model 0", 0, 3.0, 1.0, -1},
        {"model 3", 3, 1.0, 1.0, -1},
        {"beyond the types passes through", 2, 9.0, 1.0, 9},
        {"huge index stays representable", 2, 1e300, 1.0, 1000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ColorBank::wanted_type(c.model, c.type, c.on), c.want);
    }
    EXPECT_EQ(ColorBank::point_of(4), ColorPoint::after_compressor);
    EXPECT_EQ(ColorBank::point_of(1), ColorPoint::after_fader);
    for (std::int64_t type : {-1, 0, 2, 3, 5, 6}) { EXPECT_EQ(ColorBank::point_of(type), ColorPoint::after_eq); }
}

// At exactly the centre no input reaches the effect; turning the colour to 0.7 opens it with a
// 20 ms linear fade-in of the wet signal.
TEST(ColorBank, opening_at_the_centre_fades_the_effect_in_over_20_ms) {
    Section s;
    Knobs k{.model = 2, .type = 3.0, .on = 1.0, .color = 0.5, .param = 0.5};
    s.run(k, 4);
    EXPECT_FALSE(s.bank.active());
    EXPECT_EQ(s.bank.kinds(), 0u);
    for (std::size_t i = 0; i < s.left.size(); ++i) { ASSERT_EQ(s.left[i], s.input(0, i)) << i; }

    // A separate effect given the same preparations gives the fully wet signal.
    ColorFx reference(rate);
    for (int b = 0; b < 4; ++b) { reference.apply_knobs(3, false, 0.5, 0.5); }
    k.color = 0.7;
    const std::size_t start = s.t;
    for (int b = 0; b < 10; ++b) {
        s.run_block(k);
        reference.apply_knobs(3, true, 0.7, 0.5);
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t n = b * block + i;
            const double x = s.input(0, start + n);
            const double wet = reference.tick(0, x);
            const double q = static_cast<double>(n + 1);
            const double want = q < 960.0 ? x + (wet - x) * q / 960.0 : wet;
            ASSERT_NEAR(s.left[start + n], want, 1e-15) << n;
        }
        for (std::size_t i = 0; i < block; ++i) { reference.tick(1, s.input(1, start + b * block + i)); }
    }
    EXPECT_TRUE(s.bank.active());
    EXPECT_EQ(s.bank.kinds(), 2u);
    EXPECT_EQ(s.bank.fade_in(), 960);
}

// Switching 2 to 3 while open: the type-2 effect fades from full to dry over 20 ms, in series
// before the type-3 effect, which fades in over the same 20 ms.
TEST(ColorBank, switching_types_crossfades_old_and_new_in_series) {
    Section s;
    Knobs k{.model = 2, .type = 2.0, .on = 1.0, .color = 0.2, .param = 0.5};
    ColorFx old_ref(rate);
    ColorFx new_ref(rate);
    for (int b = 0; b < 20; ++b) {
        s.run_block(k);
        old_ref.apply_knobs(2, true, 0.2, 0.5);
        for (std::size_t i = 0; i < block; ++i) { old_ref.tick(0, s.input(0, b * block + i)); }
        for (std::size_t i = 0; i < block; ++i) { old_ref.tick(1, s.input(1, b * block + i)); }
    }
    k.type = 3.0;
    const std::size_t start = s.t;
    for (int b = 0; b < 10; ++b) {
        s.run_block(k);
        old_ref.apply_knobs(2, true, 0.2, 0.5);
        new_ref.apply_knobs(3, true, 0.2, 0.5);
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t n = b * block + i;
            const double x = s.input(0, start + n);
            const double countdown = 960.0 - static_cast<double>(b * block);
            const double x1 = x + (old_ref.tick(0, x) - x) * std::max((countdown - (i + 1.0)) / 960.0, 0.0);
            const double y2 = new_ref.tick(0, x1);
            const double q = static_cast<double>(n + 1);
            const double want = q < 960.0 ? x1 + (y2 - x1) * q / 960.0 : y2;
            ASSERT_NEAR(s.left[start + n], want, 1e-15) << n;
        }
        for (std::size_t i = 0; i < block; ++i) {  // keep the references in step
            const double x = s.input(1, start + b * block + i);
            const double countdown = 960.0 - static_cast<double>(b * block);
            new_ref.tick(1, x + (old_ref.tick(1, x) - x) * std::max((countdown - (i + 1.0)) / 960.0, 0.0));
        }
        // 960 samples: the entry lives through 7.5 blocks and leaves at the end of the 8th.
        EXPECT_EQ(s.bank.fading_count(), b < 7 ? 1u : 0u) << b;
        expect_holders_in_bounds(s.bank);
    }
    EXPECT_EQ(s.bank.current().type(), 3);
}

// Switching from the reverb to another type: the reverb tail keeps ringing at full level until
// its level has fallen to 0 (101 blocks of the 29 ms decay at 48 kHz), then returns to the pool.
TEST(ColorBank, reverb_tail_rings_out_fully_wet_then_returns_to_the_pool) {
    Section s;
    Knobs k{.model = 2, .type = 0.0, .on = 1.0, .color = 1.0, .param = 0.5};
    s.run(k, 40);
    k.type = 3.0;
    for (int b = 0; b < 100; ++b) {
        s.run_block(k);
        ASSERT_EQ(s.bank.fading_count(), 1u) << b;
        EXPECT_EQ(s.bank.fading(0).type(), 0);
        EXPECT_EQ(s.bank.fading_countdown(0), -1);
    }
    s.run_block(k);
    EXPECT_EQ(s.bank.fading_count(), 0u);
    EXPECT_EQ(s.bank.pool_count(), 2u);
    expect_holders_in_bounds(s.bank);
}

// Three switches inside 20 ms: the oldest fading effect is recycled at once, so there are never
// more than two fading and never more than three effects.
TEST(ColorBank, rapid_switches_recycle_the_oldest_fading_effect) {
    Section s;
    Knobs k{.model = 2, .type = 2.0, .on = 1.0, .color = 0.8, .param = 0.5};
    s.run(k, 4);
    struct Step { double type; std::vector<std::int64_t> fading; std::size_t pool; };
    const Step steps[] = {
        {3.0, {2}, 1},
        {5.0, {2, 3}, 0},
        {2.0, {3, 5}, 0},
        {4.0, {5, 2}, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.type);
        k.type = step.type;
        s.run_block(k);
        ASSERT_EQ(s.bank.fading_count(), step.fading.size());
        for (std::size_t j = 0; j < step.fading.size(); ++j) { EXPECT_EQ(s.bank.fading(j).type(), step.fading[j]); }
        EXPECT_EQ(s.bank.pool_count(), step.pool);
        EXPECT_EQ(s.bank.current().type(), static_cast<std::int64_t>(step.type));
        expect_holders_in_bounds(s.bank);
    }
    s.run(k, 8);
    EXPECT_EQ(s.bank.fading_count(), 0u);
    EXPECT_EQ(s.bank.pool_count(), 2u);
    for (double v : s.left) { ASSERT_TRUE(std::isfinite(v)); }
}

// Leaving model 2 with an echo running: it keeps sounding after the fader in model 0.
TEST(ColorBank, echo_tail_continues_after_the_fader_when_leaving_model_2) {
    Section s;
    Knobs k{.model = 2, .type = 1.0, .on = 1.0, .color = 0.2, .param = 0.5};
    s.run(k, 100);
    EXPECT_EQ(s.bank.kinds(), 4u);
    k.model = 0;
    const std::size_t start = s.left.size();
    s.run(k, 20);
    ASSERT_EQ(s.bank.fading_count(), 1u);
    EXPECT_EQ(s.bank.fading(0).type(), 1);
    EXPECT_TRUE(s.bank.uses(ColorPoint::after_fader));
    EXPECT_FALSE(s.bank.active());
    double wet = 0.0;
    for (std::size_t i = start; i < s.left.size(); ++i) {
        wet = std::max(wet, std::fabs(s.left[i] - s.input(0, i)));
    }
    EXPECT_GT(wet, 0.01);
}

struct SwitchCase {
    const char* name;
    Knobs before;
    Knobs after;
    bool hard_switch_clicks;  // an instant switch would step well beyond the bound
};

// The largest sample-to-sample step of a channel between two indices.
double largest_step(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double step = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i) { step = std::max(step, std::fabs(v[i] - v[i - 1])); }
    return step;
}

// A switch mid-signal never steps further than the signal itself does: the largest step from
// the switch on is at most the largest step of the steady output of either setting.
TEST(ColorBank, switching_mid_signal_makes_no_step_larger_than_the_signal_own) {
    const SwitchCase cases[] = {
        {"swept high-pass to resonant band-pass", {2, 5.0, 1.0, 0.9, 0.5}, {2, 3.0, 1.0, 0.9, 0.5}, true},
        {"resonant band-pass to swept high-pass", {2, 3.0, 1.0, 0.9, 0.5}, {2, 5.0, 1.0, 0.9, 0.5}, true},
        {"swept low-pass to resonant notch", {2, 5.0, 1.0, 0.15, 0.5}, {2, 3.0, 1.0, 0.15, 0.5}, false},
        {"crusher to swept", {2, 2.0, 1.0, 0.3, 0.0}, {2, 5.0, 1.0, 0.3, 0.0}, false},
        {"swept to crusher", {2, 5.0, 1.0, 0.1, 0.0}, {2, 2.0, 1.0, 0.1, 0.0}, false},
        {"reverb to resonant", {2, 0.0, 1.0, 0.9, 0.5}, {2, 3.0, 1.0, 0.9, 0.5}, false},
        {"resonant to reverb", {2, 3.0, 1.0, 0.1, 0.5}, {2, 0.0, 1.0, 0.1, 0.5}, true},
        {"echo to swept", {2, 1.0, 1.0, 0.8, 0.5}, {2, 5.0, 1.0, 0.8, 0.5}, false},
        {"switched on", {2, 5.0, 0.0, 0.1, 0.5}, {2, 5.0, 1.0, 0.1, 0.5}, true},
        {"switched off", {2, 5.0, 1.0, 0.1, 0.5}, {2, 5.0, 0.0, 0.1, 0.5}, true},
        {"swept to none", {2, 5.0, 1.0, 0.1, 0.5}, {2, -1.0, 1.0, 0.1, 0.5}, true},
    };
    constexpr std::size_t settle_blocks = 60;
    constexpr std::size_t after_blocks = 60;
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Steady outputs of both settings, each from a bank that never switched.
        Section steady_a;
        steady_a.run(c.before, settle_blocks + after_blocks);
        Section steady_b;
        steady_b.run(c.after, settle_blocks + after_blocks);
        const std::size_t switch_at = settle_blocks * block;
        const std::size_t end = (settle_blocks + after_blocks) * block;
        // The input's own largest step: a series crossfade passes some dry signal midway.
        const double input_step = 0.8 * 2.0 * std::sin(std::numbers::pi * 1000.0 / rate);
        const double own = std::max({input_step,
                                     largest_step(steady_a.left, switch_at / 2, end),
                                     largest_step(steady_b.left, switch_at / 2, end),
                                     largest_step(steady_a.right, switch_at / 2, end),
                                     largest_step(steady_b.right, switch_at / 2, end)});

        Section s;
        s.run(c.before, settle_blocks);
        s.run(c.after, after_blocks);
        const double worst = std::max(largest_step(s.left, switch_at - 1, end), largest_step(s.right, switch_at - 1, end));
        EXPECT_LE(worst, own * 1.02 + 1e-9);
        if (c.hard_switch_clicks) {
            // Without a fade the output would jump from one steady output to the other.
            double jump = 0.0;
            for (std::size_t i = switch_at; i < switch_at + 48; ++i) {
                jump = std::max(jump, std::fabs(steady_a.left[i] - steady_b.left[i]));
            }
            EXPECT_GT(jump, 1.5 * own);
        }
        expect_holders_in_bounds(s.bank);
    }
}

TEST(ColorBank, reset_returns_every_fading_effect_to_the_pool) {
    Section s;
    Knobs k{.model = 2, .type = 2.0, .on = 1.0, .color = 0.8, .param = 0.5};
    s.run(k, 4);
    k.type = 3.0;
    s.run_block(k);
    k.type = 5.0;
    s.run_block(k);
    ASSERT_EQ(s.bank.fading_count(), 2u);
    s.bank.reset();
    EXPECT_EQ(s.bank.fading_count(), 0u);
    EXPECT_EQ(s.bank.pool_count(), 2u);
    expect_holders_in_bounds(s.bank);  // the pooled effects are marked unused
    EXPECT_EQ(s.bank.kinds(), 0u);
    EXPECT_FALSE(s.bank.active());
    EXPECT_EQ(s.bank.fade_in(), s.bank.fade_len());
    EXPECT_EQ(s.bank.current().type(), 5);  // the current effect keeps its type
    // The next block carries on with the current effect; nothing is left ringing.
    s.run_block(k);
    EXPECT_TRUE(s.bank.active());
    EXPECT_EQ(s.bank.fading_count(), 0u);
}

// A long random walk over the knobs, as a performer might turn them: the three holders keep
// their bounds, the output stays finite and the rendering path never allocates.
TEST(ColorBank, random_switching_keeps_three_effects_and_never_allocates) {
    Section s;
    s.left.reserve(4000 * block);
    s.right.reserve(4000 * block);
    std::uint32_t seed = 2024;
    auto next = [&seed](std::uint32_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed % n;
    };
    Knobs k{.model = 2, .type = 0.0, .on = 1.0, .color = 0.8, .param = 0.5};
    testsupport::AllocGuard guard;
    for (int b = 0; b < 4000; ++b) {
        switch (next(8)) {
            case 0: k.type = static_cast<double>(next(8)) - 1.0; break;
            case 1: k.on = next(4) == 0 ? 0.0 : 1.0; break;
            case 2: k.model = next(3) == 0 ? static_cast<int>(next(4)) : 2; break;
            case 3: k.color = next(11) / 10.0; break;
            case 4: k.param = next(11) / 10.0; break;
            default: break;
        }
        s.run_block(k);
        ASSERT_LE(s.bank.fading_count(), ColorBank::max_fading);
        ASSERT_EQ(s.bank.fading_count() + s.bank.pool_count() + 1, ColorBank::effect_count);
        for (std::size_t j = 0; j < s.bank.pool_count(); ++j) { ASSERT_EQ(s.bank.pooled(j).type(), -1); }
        if (b % 500 == 250) { s.bank.reset(); }
    }
    EXPECT_EQ(guard.allocations(), 0u);
    for (std::size_t i = 0; i < s.left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(s.left[i]) && std::isfinite(s.right[i])) << i;
    }
}

}  // namespace

namespace {

// Knob values no host should send (NaN, infinities, huge numbers) reach the section as they
// are; it must stay well-defined: no crash, bounded holders, and a usable bank afterwards.
TEST(ColorBank, absurd_knob_values_leave_the_bank_usable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const double values[] = {nan, inf, -inf, 1e300, -1e300, 0.7};
    Section s;
    for (double type : values) {
        for (double on : values) {
            for (double color : values) {
                for (double param : values) {
                    s.run_block(Knobs{.model = 2, .type = type, .on = on, .color = color, .param = param}, 16);
                    ASSERT_LE(s.bank.fading_count(), ColorBank::max_fading);
                    ASSERT_EQ(s.bank.fading_count() + s.bank.pool_count() + 1, ColorBank::effect_count);
                }
            }
        }
    }
    // After a reset, sane knobs give sane sound again.
    s.bank.reset();
    const std::size_t start = s.left.size();
    s.run(Knobs{.model = 2, .type = 3.0, .on = 1.0, .color = 0.8, .param = 0.5}, 40);
    for (std::size_t i = start; i < s.left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(s.left[i]) && std::isfinite(s.right[i])) << i;
    }
}

}  // namespace
