/*
 * Tests quantum() through a fixture that builds a 48 kHz engine, applies commands through
 * engine::command, and steps 128-frame quanta into NaN-filled buffers, so any sample left
 * unwritten shows up. The host time passed with each step is the frame time plus 1000 ms plus an
 * optional offset; raising the offset simulates lost device time. The checks cover bypass summing,
 * the initial engine state, zero channels, mute, mixer records, the rate of position events, the
 * lost-time skip, and dip text formatting and truncation, all read back from a Collector sink.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/test_support.h"

using namespace auralith;
using namespace auralith::engine;
using namespace auralith::engine::test;

namespace {

constexpr double rate = 48000.0;

class QuantumTest : public ::testing::Test {
protected:
    QuantumTest() : engine_(make_engine(rate)) {}

    void apply(command::Cmd cmd) { engine::command(*engine_, std::move(cmd), out.sink(), now()); }
    // Seconds at the start of the next quantum.
    double now() const { return static_cast<double>(frame) / rate; }
    // One quantum of 128 frames; host time runs ahead of the frames by offset_ms.
    std::vector<float> step(std::uint64_t channels = 2, double offset_ms = 0.0) {
        // NaN fill: any sample quantum does not write stays NaN and fails the finiteness checks.
        std::vector<float> buf(128 * channels, std::numeric_limits<float>::quiet_NaN());
        // Host ms = 1000 + frame time in ms + offset; raising the offset from 0 to 50 makes host
        // time leap 50 ms past the frames.
        quantum(*engine_, buf, channels, frame, out.sink(), 1000.0 + now() * 1000.0 + offset_ms);
        frame += 128;
        return buf;
    }

    std::unique_ptr<Engine> engine_;
    Collector out;
    std::uint64_t frame = 0;
};

TEST_F(QuantumTest, a_bypassed_mixer_sums_the_decks_into_the_first_two_channels) {
    engine_->mixer_bypass = true;
    apply(install_cmd(0, tone_record(1, 48000, rate, true, 0.5f, 0.03)));
    apply(install_cmd(3, tone_record(2, 48000, rate, true, 0.25f, 0.11)));
    apply(play_cmd(0, 0.0, 1.0, 0.0));
    apply(play_cmd(3, 0.0, 1.0, 0.0));
    // One, two and three channels; the third must stay zero because bypass fills only the first
    // two.
    for (std::uint64_t channels : {1u, 2u, 3u}) {
        SCOPED_TRACE(channels);
        const std::vector<float> buf = step(channels);
        double energy = 0.0;
        for (std::size_t i = 0; i < 128; ++i) {
            float l = 0.0f, r = 0.0f;
            for (const dsp::Stereo& d : engine_->deck_outs) {
                l += d.left[i];
                r += d.right[i];
            }
            // Exact equality holds because quantum adds the deck buffers to a zeroed block in the
            // same order as this loop.
            EXPECT_EQ(buf[i * channels], l);
            if (channels > 1) { EXPECT_EQ(buf[i * channels + 1], r); }
            if (channels > 2) { EXPECT_EQ(buf[i * channels + 2], 0.0f); }
            energy += static_cast<double>(l) * l;
        }
        EXPECT_GT(energy, 0.0);
    }
    for (const Back& b : out.backs) { EXPECT_FALSE(is_mixer_tag(b.tag())); }
    // Bypass returns before the tap is written, so it stays at the zero set at the start of the
    // quantum.
    EXPECT_EQ(engine_->tap_frames, 0u);
}

TEST_F(QuantumTest, a_new_engine_is_idle_and_routes_deck_i_to_bus_i) {
    const Engine& e = *engine_;
    EXPECT_EQ(e.rate, rate);
    EXPECT_EQ(e.tap_frames, 0u);
    EXPECT_FALSE(e.cue_writer);
    EXPECT_FALSE(e.voices);
    EXPECT_FALSE(e.muted);
    EXPECT_FALSE(e.mixer_bypass);
    for (const deck::Deck& d : e.decks) {
        EXPECT_FALSE(d.record);
        EXPECT_FALSE(d.playing);
        EXPECT_TRUE(d.stretcher);
    }
    // Deck i is routed to mixer channel i.
    EXPECT_EQ(e.mixer.route.deck_channel, (std::array<std::uint64_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(e.mixer.route.out_channels, 2u);
    for (const dsp::Stereo& d : e.deck_outs) { EXPECT_EQ(d.frames(), quantum_frames); }
}

TEST_F(QuantumTest, zero_channels_render_nothing) {
    std::vector<float> buf(4, 1.0f);
    // With zero channels quantum returns before touching the buffer, so the ones survive.
    quantum(*engine_, buf, 0, 0, out.sink(), 0.0);
    EXPECT_EQ(buf, std::vector<float>(4, 1.0f));
}

TEST_F(QuantumTest, mute_silences_the_output_and_the_cue_but_not_the_tap) {
    int token = 0;
    // The fake writer sets cue_writer; cue_out is prefilled with ones so the check below shows the
    // zeros were written.
    apply(command::Cmd{command::Cmd::CueSwap{fake_writer(token, nullptr)}});
    engine_->cue_out.fill(1.0f);
    apply(command::Cmd{command::Cmd::Mute{true}});
    const std::vector<float> buf = step(4);
    for (float v : buf) { ASSERT_EQ(v, 0.0f); }
    for (float v : engine_->cue_out) { ASSERT_EQ(v, 0.0f); }
    // The tap is filled for the full quantum despite mute.
    EXPECT_EQ(engine_->tap_frames, 128u);
    // An empty CueSwap releases the fake writer before the fixture is torn down.
    apply(command::Cmd{command::Cmd::CueSwap{}});
}

TEST_F(QuantumTest, the_mixer_writes_every_sample_and_its_reports_leave_as_records) {
    apply(install_cmd(0, tone_record(1, 96000, rate)));
    apply(play_cmd(0, 0.0, 1.0, 0.0));
    for (int q = 0; q < 400; ++q) {
        const std::vector<float> buf = step(2);
        for (float v : buf) { ASSERT_FALSE(std::isnan(v)); }
    }
    EXPECT_EQ(engine_->tap_frames, 128u);
    // A level dip never travels as the mixer's own report.
    EXPECT_EQ(out.count(back_tag(graph::MixTag::dip)), 0u);
}

TEST_F(QuantumTest, a_playing_deck_reports_its_position_about_thirty_times_a_second) {
    apply(install_cmd(0, tone_record(1, 96000, rate)));
    apply(install_cmd(1, tone_record(2, 96000, rate)));
    apply(play_cmd(0, 0.0, 1.0, 0.0));
    // 375 × 128 = 48000 frames; with a Pos every 13th quantum that gives 28 events, inside the
    // checked 27..30.
    for (int q = 0; q < 375; ++q) { step(); }  // one second
    const auto pos = out.events_of<deck::DeckReport::Pos>(0);
    EXPECT_GE(pos.size(), 27u);
    EXPECT_LE(pos.size(), 30u);
    ASSERT_FALSE(pos.empty());
    EXPECT_TRUE(pos.back().playing);
    EXPECT_FALSE(pos.back().jog);
    EXPECT_NEAR(pos.back().pos, pos.back().ctxTime, 1e-9);  // playing from 0 at rate 1 since t = 0
    EXPECT_TRUE(out.events_of<deck::DeckReport::Pos>(1).empty());  // stopped, untouched
}

TEST_F(QuantumTest, lost_device_time_moves_playing_decks_ahead_once) {
    apply(install_cmd(0, tone_record(1, 480000, rate)));
    apply(install_cmd(1, tone_record(2, 480000, rate)));
    apply(play_cmd(0, 0.0, 1.0, 0.0));
    const deck::DeckOp trim{deck::DeckOp::Trim{1.0}};
    // An explicit trim of 1.0, so trim is a factor of one in the position check below.
    apply(deck_op_cmd(0, trim));
    // From quantum 302 onward, host time runs 50 ms ahead; the run lasts 1128 quanta, so the skip
    // must be reported once, not on every later step.
    const int skip_at = 3 * 94 + 20;
    for (int q = 0; q < 12 * 94; ++q) { step(2, q >= skip_at ? 50.0 : 0.0); }

    const auto lost = out.events_of<deck::DeckReport::Lost>(0);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NEAR(lost[0].ms, 50.0, 1e-6);
    EXPECT_EQ(lost[0].seq, 1u);
    EXPECT_TRUE(out.events_of<deck::DeckReport::Lost>(1).empty());  // not playing

    // The deck is 50 ms further than its frames alone would have taken it.
    const deck::Deck& d = engine_->decks[0];
    const double t = now();
    // The position extrapolated from the anchor must equal frame time plus the 0.05 s skip.
    EXPECT_NEAR(d.anchor_pos + (t - d.anchor_time) * d.rate * d.trim, t + 0.05, 1e-9);
}

TEST(DipText, lists_only_the_loaded_decks_in_order) {
    auto e = make_engine(rate);
    // Decks 0 and 2 are loaded; decks 1 and 3 have no record and must be left out of the text.
    e->decks[0].record = tone_record(1, 10, rate);
    e->decks[2].record = tone_record(2, 10, rate);
    deck::Deck& a = e->decks[0];
    a.playing = true, a.omega = 1.0, a.rate = 1.0, a.trim = 1.0;
    deck::Deck& c = e->decks[2];
    c.jog = true, c.scratch = true, c.omega = -0.5, c.rate = -1.25, c.trim = 1.01, c.studio = true, c.mt = true;
    c.w = 0.5, c.settling = true, c.looping = true;
    Dip dip;
    write_dip_text(e->decks, dip);
    EXPECT_EQ(dip.text_view(),
              "deck 1 [playing true jog false omega 1.000 rate 1.0000 trim 1.000000 studio false w 0.00 settling "
              "false loop false] "
              "deck 3 [playing false jog true/scratch omega -0.500 rate -1.2500 trim 1.010000 studio true/mt w 0.50 "
              "settling true loop true] ");

    // No loaded deck: empty. Numbers that would not fit are cut at the capacity, never past it.
    auto none = make_engine(rate);
    write_dip_text(none->decks, dip);
    EXPECT_EQ(dip.text_view(), "");
    for (auto& d : none->decks) {
        d.record = tone_record(3, 1, rate);
        // With these values every deck's text overflows the capacity: 1e300 in fixed notation
        // alone is over 300 characters.
        d.omega = 1e300;
        d.rate = std::nan("");
        d.trim = -std::numeric_limits<double>::infinity();
    }
    write_dip_text(none->decks, dip);
    // text_len stops at exactly the capacity; the last truncated number is cut off rather than
    // written past it.
    EXPECT_EQ(dip.text_len, Dip::text_capacity);
    EXPECT_NE(dip.text_view().find("rate NaN trim -inf"), std::string_view::npos);
}

}  // namespace
