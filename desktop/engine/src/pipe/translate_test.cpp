/*
 * Tests for the translation of command lines and for the clock types it relies on. TimedFixture
 * publishes one clock instant, so every "at_ns" in these cases resolves to a known engine time.
 * The mixer and deck cases check ops, name cutting, route clamping and time precedence. The
 * dispatch cases parse real lines and record which handler each word reaches and which command
 * case it made. The last tests cover HostClock's edge values and check that a ClockPair read is
 * never torn while a thread writes.
 */
#include "pipe/translate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace auralith::pipe {
namespace {

using command::Cmd;
using command::cmd_name_bytes;
using command::DeckOp;
using command::ParamOp;

// The published instant pairs host 2'000'000'000 ns with frame 48000 at 48000 Hz, so it is engine
// second 1.0. An "at_ns" d ns away resolves to 1.0 + d / 1e9.
struct TimedFixture {
    rt::ClockPair pair;
    rt::HostClock clock{pair, 48000.0};
    TimedFixture() { pair.publish(2'000'000'000, 48000); }
};

// Each call gets a fresh fixture. On a missing command it records a failure but returns an empty
// Param, so the caller's checks still run.
Cmd::Param param_of(const In& in, double now = 7.0) {
    TimedFixture t;
    auto cmd = mixer_cmd(in, t.clock, now);
    EXPECT_TRUE(cmd);
    return cmd ? std::get<Cmd::Param>(cmd->command) : Cmd::Param{};
}

TEST(MixerCmd, param_ops_names_and_times) {
    struct Case {
        const char* name;
        In::Param in;
        std::optional<ParamOp> op;  // none: no command
        double at;
    };
    // Times traced through the fixture: 1'990'000'000 is 10 ms before the instant, giving 0.99;
    // 2'500'000'000 gives 1.5; -1'000'000'000 is 3 s before it, giving -2.0. An "at_ns" of 0 has
    // no engine time, so the case uses now, 7.0.
    const Case cases[] = {
        {"value", {"n", "p", "value", 1, 0, std::nullopt, 0}, ParamOp::value, 7.0},
        {"set", {"n", "p", "set", 1, 0, std::nullopt, 0}, ParamOp::set, 7.0},
        {"ramp", {"n", "p", "ramp", 1, 0, std::nullopt, 0}, ParamOp::ramp, 7.0},
        {"target", {"n", "p", "target", 1, 0, std::nullopt, 0}, ParamOp::target, 7.0},
        {"cancel", {"n", "p", "cancel", 1, 0, std::nullopt, 0}, ParamOp::cancel, 7.0},
        {"op words are exact", {"n", "p", "Set", 1, 0, std::nullopt, 0}, std::nullopt, 0.0},
        {"unknown op", {"n", "p", "jump", 1, 0, std::nullopt, 0}, std::nullopt, 0.0},
        {"at wins over at_ns", {"n", "p", "set", 1, 1'990'000'000, 3.5, 0}, ParamOp::set, 3.5},
        {"at_ns 0 without at is now", {"n", "p", "set", 1, 0, std::nullopt, 0}, ParamOp::set, 7.0},
        {"at_ns 10 ms before the published instant", {"n", "p", "set", 1, 1'990'000'000, std::nullopt, 0},
         ParamOp::set, 0.99},
        {"at_ns after the published instant", {"n", "p", "set", 1, 2'500'000'000, std::nullopt, 0}, ParamOp::set, 1.5},
        {"negative at_ns", {"n", "p", "set", 1, -1'000'000'000, std::nullopt, 0}, ParamOp::set, -2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedFixture t;
        auto cmd = mixer_cmd(In{c.in}, t.clock, 7.0);
        // A case expecting no op must yield no command; the loop then skips the field checks.
        ASSERT_EQ(cmd.has_value(), c.op.has_value());
        if (!cmd) { continue; }
        const auto& p = std::get<Cmd::Param>(cmd->command);
        EXPECT_EQ(p.op, *c.op);
        EXPECT_DOUBLE_EQ(p.at, c.at);
        EXPECT_EQ(p.value, 1.0);
    }
}

TEST(MixerCmd, names_are_cut_to_31_bytes_with_zeros_after) {
    const std::string forty(40, 'n');
    const std::string name = "\xc3\xa9" + std::string(30, 'x');  // 32 bytes; the cut splits nothing here
    const Cmd::Param p = param_of(In{In::Param{forty, name, "target", 0.25, 0, std::nullopt, 0.05}});
    EXPECT_EQ(p.node_len, 31);
    EXPECT_EQ(p.node_view(), forty.substr(0, 31));
    EXPECT_EQ(p.name_len, 31);
    EXPECT_EQ(p.name_view(), name.substr(0, 31));
    EXPECT_EQ(p.tau, 0.05);
    EXPECT_EQ(p.value, 0.25);
    const Cmd::Param short_one = param_of(In{In::Param{"iso", "lo", "set", 0, 0, std::nullopt, 0}});
    EXPECT_EQ(short_one.node_view(), "iso");
    // Bytes past the copied length are checked to stay zero, not just hidden by node_len.
    for (std::size_t i = 3; i < cmd_name_bytes; ++i) { EXPECT_EQ(short_one.node[i], 0); }
    // A cut inside a multi-byte character keeps the first byte of it.
    const std::string split = std::string(30, 'a') + "\xc3\xa9";
    EXPECT_EQ(param_of(In{In::Param{split, "x", "set", 0, 0, std::nullopt, 0}}).node_view(), split.substr(0, 31));
}

TEST(MixerCmd, route_values_are_clamped_never_refused) {
    struct Case {
        const char* name;
        std::array<std::uint64_t, 4> channels;
        std::uint64_t phones, mains;
        std::array<std::uint64_t, 4> want_channels;
        std::uint64_t want_phones, want_mains;
    };
    const Case cases[] = {
        {"phones on the mains pair moves to 1", {0, 1, 2, 3}, 5, 5, {0, 1, 2, 3}, 1, 5},
        {"both on 1: phones to 0", {0, 1, 2, 3}, 1, 1, {0, 1, 2, 3}, 0, 1},
        {"phones 40 becomes 1, which is the mains: 0", {0, 1, 2, 3}, 40, 1, {0, 1, 2, 3}, 0, 1},
        {"deck channels 6 and 7 become 0", {6, 7, 5, 1}, 1, 0, {0, 0, 5, 1}, 1, 0},
        {"mains 32 becomes 0", {0, 0, 0, 0}, 31, 32, {0, 0, 0, 0}, 31, 0},
        {"mains past 31 becomes 0, the phones then move off it", {0, 0, 0, 0}, 0, 99, {0, 0, 0, 0}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        In::Route r;
        r.deck_channel = c.channels;
        r.phones_pair = c.phones;
        r.mains_pair = c.mains;
        // out_channels and a9 are not clamped; setting them shows that they survive the copy, and
        // m1 shows that an untouched flag keeps its default.
        r.out_channels = 4;
        r.a9 = true;
        TimedFixture t;
        auto cmd = mixer_cmd(In{r}, t.clock, 0.0);
        ASSERT_TRUE(cmd);
        const auto& got = std::get<Cmd::Route>(cmd->command);
        EXPECT_EQ(got.deck_channel, c.want_channels);
        EXPECT_EQ(got.phones_pair, c.want_phones);
        EXPECT_EQ(got.mains_pair, c.want_mains);
        EXPECT_EQ(got.out_channels, 4u);
        EXPECT_TRUE(got.a9);
        EXPECT_FALSE(got.m1);
    }
}

TEST(MixerCmd, grid_mute_and_other_words) {
    TimedFixture t;
    // Fields in order are at_ns, at, phase, bps: 1'990'000'000 ns resolves to 0.99 s.
    auto grid = mixer_cmd(In{In::Grid{1'990'000'000, std::nullopt, 0.5, 2.0}}, t.clock, 9.0);
    ASSERT_TRUE(grid);
    EXPECT_DOUBLE_EQ(std::get<Cmd::Grid>(grid->command).at, 0.99);
    EXPECT_EQ(std::get<Cmd::Grid>(grid->command).phase, 0.5);
    EXPECT_EQ(std::get<Cmd::Grid>(grid->command).bps, 2.0);
    // With at_ns 0 and no "at", the grid time is the now passed in, 9.0.
    auto grid_now = mixer_cmd(In{In::Grid{0, std::nullopt, 0, 0}}, t.clock, 9.0);
    EXPECT_EQ(std::get<Cmd::Grid>(grid_now->command).at, 9.0);
    auto mute = mixer_cmd(In{In::Mute{true}}, t.clock, 0.0);
    ASSERT_TRUE(mute);
    EXPECT_TRUE(std::get<Cmd::Mute>(mute->command).on);
    // Quit is a non-command word and Gain is a deck word: neither yields a mixer command.
    EXPECT_FALSE(mixer_cmd(In{In::Quit{}}, t.clock, 0.0));
    EXPECT_FALSE(mixer_cmd(In{In::Gain{0, 1.0}}, t.clock, 0.0));
}

TEST(DeckCmd, fields_and_resolved_times) {
    TimedFixture t;
    const auto transport = [&](std::int64_t at_ns, std::optional<double> at) {
        auto c = deck_cmd(In{In::Transport{2, 1.5, -1.0, true, at_ns, at, true, false, true, false}}, t.clock);
        EXPECT_TRUE(c);
        const auto& d = std::get<Cmd::Deck>(c->command);
        EXPECT_EQ(d.deck, 2u);
        const auto& op = std::get<DeckOp::Transport>(d.op.op);
        EXPECT_EQ(op.pos, 1.5);
        EXPECT_EQ(op.rate, -1.0);
        EXPECT_TRUE(op.playing && op.immediate && op.ramp && !op.seamless && !op.releaseJog);
        return op.time;
    };
    // Transport with neither time gives 0.0, whereas a mixer word would use now.
    EXPECT_EQ(transport(0, std::nullopt), 0.0);
    EXPECT_EQ(transport(0, 4.0), 4.0);
    EXPECT_EQ(transport(1'990'000'000, 4.0), 4.0);
    EXPECT_DOUBLE_EQ(transport(1'990'000'000, std::nullopt), 0.99);

    const auto loop_time = [&](std::int64_t at_ns, std::optional<double> at) {
        auto c = deck_cmd(In{In::Loop{1, true, 10.0, 12.0, at_ns, at}}, t.clock);
        return std::get<DeckOp::Loop>(std::get<Cmd::Deck>(c->command).op.op).time;
    };
    EXPECT_EQ(loop_time(0, std::nullopt), std::nullopt);
    EXPECT_EQ(loop_time(0, 3.0), 3.0);
    // 2'000'000'000 ns is exactly the published instant, engine second 1.0.
    EXPECT_DOUBLE_EQ(*loop_time(2'000'000'000, std::nullopt), 1.0);

    auto jog = deck_cmd(In{In::Jog{3, true, false, std::nullopt, true}}, t.clock);
    const auto& j = std::get<DeckOp::Jog>(std::get<Cmd::Deck>(jog->command).op.op);
    EXPECT_TRUE(j.active && j.deadStop);
    EXPECT_EQ(j.scratch, false);
    EXPECT_EQ(j.hand, std::nullopt);
    auto key = deck_cmd(In{In::Key{7, -3}}, t.clock);
    EXPECT_EQ(std::get<Cmd::Deck>(key->command).deck, 7u);  // refusing decks past 3 is the caller's
    EXPECT_EQ(std::get<DeckOp::Key>(std::get<Cmd::Deck>(key->command).op.op).semis, -3);
    // JogMode is expected as case 9 of DeckOp's variant.
    EXPECT_EQ(std::get<Cmd::Deck>(deck_cmd(In{In::JogMode{0, true}}, t.clock)->command).op.op.index(), 9u);
    // A mixer word and a non-command word both give no deck command.
    EXPECT_FALSE(deck_cmd(In{In::Param{}}, t.clock));
    EXPECT_FALSE(deck_cmd(In{In::Unload{0}}, t.clock));
}

// Records where dispatch sent a line: every word reaches exactly one handler, deck and mixer
// words as their commands.
struct Recorder {
    std::string where;
    std::optional<Cmd> cmd;

    // The handlers return the handler name, so dispatch's return value shows the route taken, and
    // cmd keeps what was handed over.
    std::string deck(Cmd c, std::string_view word) {
        cmd = std::move(c);
        return where = "deck " + std::string(word);
    }
    std::string mixer(std::optional<Cmd> c) {
        cmd = std::move(c);
        return where = "mixer";
    }
    // One template covers every non-command word, meeting dispatch's need for a handler per case.
    template <class Word>
    std::string operator()(const Word&) {
        return where = "line";
    }
};

TEST(Dispatch, every_word_reaches_one_handler) {
    struct Case {
        const char* line;
        const char* where;
        // Expected tags: 3 for deck, 4 param, 5 grid, 6 route, 7 mute, as indices into Cmd's
        // variant.
        std::optional<std::size_t> tag;  // the command's case, when one is made
    };
    // Deck 5 still reaches the deck handler, since the deck number is unchecked, and the "bend"
    // param reaches the mixer handler with no command.
    const Case cases[] = {
        {R"({"t":"transport","deck":5,"pos":1,"rate":1,"playing":true})", "deck transport", 3},
        {R"({"t":"key","deck":1,"semis":2})", "deck key", 3},
        {R"({"t":"jogmode","deck":0,"cdj":true})", "deck jogmode", 3},
        {R"({"t":"param","node":"n","name":"p","op":"set","value":1})", "mixer", 4},
        {R"({"t":"param","node":"n","name":"p","op":"bend","value":1})", "mixer", std::nullopt},
        {R"({"t":"grid","phase":0,"bps":2})", "mixer", 5},
        {R"({"t":"route","deckChannel":[0,1,2,3]})", "mixer", 6},
        {R"({"t":"mute","on":true})", "mixer", 7},
        {R"({"t":"unload","deck":0})", "line", std::nullopt},
        {R"({"t":"stall","ms":5})", "line", std::nullopt},
        {R"({"t":"quit"})", "line", std::nullopt},
    };
    TimedFixture t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const InResult r = parse_line(c.line);
        ASSERT_TRUE(r.ok()) << r.error;
        Recorder rec;
        EXPECT_EQ(dispatch(*r.in, t.clock, 7.0, rec), c.where);
        EXPECT_EQ(rec.cmd ? std::optional<std::size_t>(rec.cmd->tag()) : std::nullopt, c.tag);
    }
}

TEST(HostClock, no_time_and_exact_differences) {
    rt::ClockPair pair;
    // The instant is the largest host time paired with frame 0, so an engine time is just the host
    // difference in seconds.
    pair.publish(std::numeric_limits<std::uint64_t>::max(), 0);
    rt::HostClock clock(pair, 48000.0);
    // An "at_ns" of 0 always means no time, whatever the published pair.
    EXPECT_EQ(clock.engine_seconds(0), std::nullopt);
    // The difference is taken without overflow even against the largest host time.
    const auto far = clock.engine_seconds(std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(far);
    // From the int64 minimum to the uint64 maximum is about 2.77e19 ns, or about -2.77e10 s,
    // checked to within 1 s.
    EXPECT_NEAR(*far, -(1.8446744073709552e19 + 9.223372036854775808e18) / 1e9, 1.0);
    rt::ClockPair zero_rate_pair;
    // A rate of 0 gives no engine time even for a nonzero "at_ns".
    EXPECT_EQ(rt::HostClock(zero_rate_pair, 0.0).engine_seconds(5), std::nullopt);
}

TEST(ClockPair, a_reader_always_sees_a_pair_from_one_publication) {
    rt::ClockPair pair;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Each publication pairs k with 2k, so any read mixing two publications breaks frame == 2
        // * host_ns.
        for (std::uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) { pair.publish(k, 2 * k); }
    });
    for (int i = 0; i < 200000; ++i) {
        const rt::ClockPair::Value v = pair.read();
        ASSERT_EQ(v.frame, 2 * v.host_ns);
    }
    // The stop flag is read relaxed; the join orders everything after the loop.
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace auralith::pipe
