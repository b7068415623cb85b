/*
 * Checks make_deck at 48000 Hz: nonzero stretcher latencies, every plane sized, and the
 * rate-derived constants. Also checks that DeckEvents keeps push order and counts what overflows.
 */
#include "deck/deck.h"

#include <gtest/gtest.h>

#include <cmath>

namespace auralith::deck {
namespace {

TEST(MakeDeck, builds_initial_state_and_stretcher_planes) {
    const Deck deck = make_deck(48000.0);
    EXPECT_NE(deck.stretcher, nullptr);
    EXPECT_GT(deck.input_latency, 0);
    EXPECT_GT(deck.output_latency, 0);
    EXPECT_EQ(deck.latency_sum, deck.input_latency + deck.output_latency);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(deck.seek_planes[c].size(), static_cast<std::size_t>(deck.latency_sum));
        EXPECT_EQ(deck.studio_planes[c].size(), quantum_frames);
        EXPECT_EQ(deck.work_out[c].size(), work_frames);
    }
    EXPECT_EQ(deck.work_zero.size(), work_frames);
    EXPECT_EQ(deck.preview_interval, 8333);  // round(0.1736 x 48000)
    // round(0.015 x 48000) = 720 frames.
    EXPECT_EQ(deck.jog_window, 720);
    // 0.0015 x 48000 = 72, so the fade coefficient is exp(-1/72).
    EXPECT_DOUBLE_EQ(deck.declick_coef, std::exp(-1.0 / 72.0));
    EXPECT_EQ(deck.rate, 1.0);
    EXPECT_EQ(deck.rate_since, -10.0);
    EXPECT_TRUE(deck.jump);
    EXPECT_TRUE(deck.studio_allowed);
    EXPECT_EQ(deck.bend_counter, 7u);
}

TEST(DeckEvents, keeps_order_and_counts_what_a_full_list_drops) {
    DeckEvents events;
    for (std::size_t i = 0; i < DeckEvents::capacity + 3; ++i) {
        events.push({deck::DeckReport::Launch{static_cast<double>(i)}});
    }
    ASSERT_EQ(events.span().size(), DeckEvents::capacity);
    // 67 pushes: the 64th (i = 63) is the last kept, and the remaining three are dropped.
    EXPECT_EQ(std::get<deck::DeckReport::Launch>(events.span().back().event).shortfall, 63.0);
    EXPECT_EQ(events.dropped(), 3u);
    events.clear();
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace auralith::deck
