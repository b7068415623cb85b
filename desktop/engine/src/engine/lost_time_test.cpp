#include "engine/lost_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using auralith::engine::LostTime;

namespace {

constexpr double rate = 48000.0;
constexpr std::uint64_t quantum = 128;
constexpr double quantum_ms = quantum / rate * 1000.0;

struct Loss {
    std::size_t quantum;
    double ms;
    std::uint64_t seq;
};

// Renders `count` quanta whose host time runs ahead of their frames by offset(q) ms and returns
// every quantum that reported a loss.
std::vector<Loss> run(LostTime& lt, std::size_t count, const std::function<double(std::size_t)>& offset) {
    std::vector<Loss> losses;
    for (std::size_t q = 0; q < count; ++q) {
        const double now_ms = 5000.0 + static_cast<double>(q) * quantum_ms + offset(q);
        const double lost = lt.measure(q * quantum, now_ms, rate);
        if (lost != 0.0) { losses.push_back({q, lost, lt.seq()}); }
    }
    return losses;
}

// Quanta in one 250 ms window.
constexpr std::size_t window = 94;

TEST(LostTime, a_device_that_skips_50_ms_once_gives_one_loss_within_two_windows) {
    LostTime lt;
    const std::size_t skip = 10 * window + 40;  // mid-window
    const auto losses = run(lt, 20 * window, [&](std::size_t q) { return q >= skip ? 50.0 : 0.0; });
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_NEAR(losses[0].ms, 50.0, 1e-6);
    EXPECT_EQ(losses[0].seq, 1u);
    // The window with the skip still has its old minimum; the next two rise and confirm.
    EXPECT_GT(losses[0].quantum, skip);
    EXPECT_LE(losses[0].quantum, skip + 3 * window);
    EXPECT_EQ(lt.seq(), 1u);
}

TEST(LostTime, lags_that_do_not_stay_risen_are_not_losses) {
    struct Case {
        const char* name;
        std::function<double(std::size_t)> offset;
    };
    const Case cases[] = {
        {"steady clock", [](std::size_t) { return 0.0; }},
        {"one callback 30 ms late", [](std::size_t q) { return q == 10 * window ? 30.0 : 0.0; }},
        {"a whole window 30 ms late, then back",
         [](std::size_t q) { return q >= 10 * window && q < 11 * window + 10 ? 30.0 : 0.0; }},
        {"jitter below 12 ms", [](std::size_t q) { return static_cast<double>(q % 7); }},
        {"a 2 s jump is a resynchronisation", [](std::size_t q) { return q >= 10 * window ? 2000.0 : 0.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LostTime lt;
        EXPECT_TRUE(run(lt, 20 * window, c.offset).empty());
        EXPECT_EQ(lt.seq(), 0u);
    }
}

TEST(LostTime, a_2_s_gap_clears_the_history) {
    LostTime lt;
    run(lt, 10 * window, [](std::size_t) { return 0.0; });
    EXPECT_EQ(lt.history_size(), LostTime::history_limit);
    // The jump lands at the start of a window, so the next window ends on it.
    std::size_t q0 = 10 * window;
    bool cleared = false;
    for (std::size_t q = q0; q < q0 + 3 * window; ++q) {
        lt.measure(q * quantum, 5000.0 + static_cast<double>(q) * quantum_ms + 2000.0, rate);
        cleared = cleared || lt.history_size() == 1;
    }
    EXPECT_TRUE(cleared);
    EXPECT_EQ(lt.seq(), 0u);
}

TEST(LostTime, the_same_frame_twice_repeats_its_answer_without_counting_again) {
    LostTime lt;
    const std::size_t skip = 5 * window;
    std::size_t confirmed_at = 0;
    double confirmed_ms = 0.0;
    for (std::size_t q = 0; q < 12 * window && confirmed_at == 0; ++q) {
        const double now = 5000.0 + static_cast<double>(q) * quantum_ms + (q >= skip ? 40.0 : 0.0);
        const double lost = lt.measure(q * quantum, now, rate);
        if (lost != 0.0) {
            confirmed_at = q;
            confirmed_ms = lost;
            // Rendered again (an offline rerun), even with another host time.
            EXPECT_EQ(lt.measure(q * quantum, now + 100.0, rate), lost);
            EXPECT_EQ(lt.measure(q * quantum, now, rate), lost);
        }
    }
    ASSERT_NE(confirmed_at, 0u);
    EXPECT_NEAR(confirmed_ms, 40.0, 1e-6);
    EXPECT_EQ(lt.seq(), 1u);
    // A quantum that found nothing repeats its zero too.
    const std::uint64_t f = (confirmed_at + 1) * quantum;
    const double now = 5000.0 + static_cast<double>(confirmed_at + 1) * quantum_ms + 40.0;
    EXPECT_EQ(lt.measure(f, now, rate), 0.0);
    EXPECT_EQ(lt.measure(f, now + 500.0, rate), 0.0);
}

TEST(LostTime, two_losses_count_up_and_each_is_measured_from_the_new_level) {
    LostTime lt;
    const auto losses = run(lt, 30 * window, [](std::size_t q) {
        return (q >= 5 * window + 3 ? 50.0 : 0.0) + (q >= 15 * window + 3 ? 20.0 : 0.0);
    });
    ASSERT_EQ(losses.size(), 2u);
    EXPECT_NEAR(losses[0].ms, 50.0, 1e-6);
    EXPECT_NEAR(losses[1].ms, 20.0, 1e-6);
    EXPECT_EQ(losses[1].seq, 2u);
}

}  // namespace
