/*
 * Checks the command pipe end to end. send_cmd must keep order across the backlog and the ring
 * and, when the backlog is full, refuse a command while releasing what it owns. mixer_cmd and
 * deck_cmd must turn input messages into commands, with names cut to fixed length, times resolved
 * against the published clock pair and route values clamped. The remaining tests cover HostClock
 * edge cases, untorn ClockPair reads under a concurrent writer, Channel delivery, time-out and
 * disconnect, and a ring pop that allocates nothing.
 */
#include "pipe/cmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pipe/channel.h"
#include "testsupport/alloc_guard.h"

namespace auralith::pipe {
namespace {

// Commands that say which one they are: an unload whose deck is a sequence number.
Cmd numbered(std::uint64_t n) { return Cmd{Cmd::Unload{n}}; }

// Everything the consumer can take now, as sequence numbers (-1 for other commands).
std::vector<std::int64_t> drain(CmdConsumer& consumer) {
    // Pops until the ring is empty; an unload yields its deck number, any other command -1.
    std::vector<std::int64_t> out;
    Cmd c;
    while (consumer.try_pop(c)) {
        const auto* u = std::get_if<Cmd::Unload>(&c.command);
        out.push_back(u != nullptr ? static_cast<std::int64_t>(u->deck) : -1);
    }
    return out;
}

TEST(SendCmd, commands_keep_their_order_across_the_backlog_and_the_ring) {
    auto ring = make_cmd_ring();
    CmdBacklog backlog;
    // Exactly capacity commands fit the ring, so none reaches the backlog.
    for (std::uint64_t i = 0; i < cmd_ring_capacity; ++i) { ASSERT_TRUE(send_cmd(ring.producer, backlog, numbered(i))); }
    EXPECT_TRUE(backlog.empty());

    // Ring full: a param, then a mute, both wait, and keep waiting in order even when a slot
    // frees between them.
    In param{In::Param{"iso", "lo", "set", 0.5, 0, 1.0, 0.0}};
    rt::ClockPair pair;
    rt::HostClock clock(pair, 48000.0);
    auto param_cmd = mixer_cmd(param, clock, 0.0);
    ASSERT_TRUE(param_cmd);
    // The ring is full, so the param goes to the backlog, yet the send still reports success.
    ASSERT_TRUE(send_cmd(ring.producer, backlog, std::move(*param_cmd)));
    EXPECT_EQ(backlog.size(), 1u);
    Cmd first;
    ASSERT_TRUE(ring.consumer.try_pop(first));  // a slot frees
    // A slot is free, but the mute still queues behind the param.
    ASSERT_TRUE(send_cmd(ring.producer, backlog, Cmd{Cmd::Mute{true}}));
    EXPECT_EQ(backlog.size(), 2u) << "a new command must not overtake the backlog";

    // Moves backlog commands into the ring while room lasts: one slot, so only the param goes in.
    feed_cmds(ring.producer, backlog);
    EXPECT_EQ(backlog.size(), 1u);  // one slot was free: the param went in
    auto got = drain(ring.consumer);
    ASSERT_EQ(got.size(), cmd_ring_capacity);
    // got starts at 1 because command 0 was taken as `first`.
    for (std::uint64_t i = 1; i < cmd_ring_capacity; ++i) { ASSERT_EQ(got[i - 1], static_cast<std::int64_t>(i)); }
    EXPECT_EQ(got.back(), -1);  // the param

    feed_cmds(ring.producer, backlog);
    EXPECT_TRUE(backlog.empty());
    // The mute comes out next, after the param.
    Cmd mute;
    ASSERT_TRUE(ring.consumer.try_pop(mute));
    EXPECT_EQ(mute.tag(), 7u);
    // With the backlog empty, a send goes straight into the ring.
    ASSERT_TRUE(send_cmd(ring.producer, backlog, numbered(5000)));  // empty backlog: straight in
    EXPECT_TRUE(backlog.empty());
}

// Counts releases made through count_drop.
int writers_dropped = 0;
void count_drop(cue::Writer*) noexcept { ++writers_dropped; }

TEST(SendCmd, a_full_backlog_refuses_and_releases_the_command) {
    auto ring = make_cmd_ring();
    CmdBacklog backlog;
    const std::uint64_t accepted = cmd_ring_capacity + cmd_backlog_limit;
    for (std::uint64_t i = 0; i < accepted; ++i) { ASSERT_TRUE(send_cmd(ring.producer, backlog, numbered(i))); }
    EXPECT_EQ(backlog.size(), cmd_backlog_limit);

    // The refused command owns a cue writer; refusing it releases the writer at once.
    writers_dropped = 0;
    static int token = 0;
    // count_drop never reads the pointer; it only counts the release.
    WriterBox writer(reinterpret_cast<cue::Writer*>(&token), Dropper<cue::Writer>{&count_drop});
    // The refusal returns false and releases the writer right away, not later.
    EXPECT_FALSE(send_cmd(ring.producer, backlog, Cmd{Cmd::CueSwap{std::move(writer)}}));
    EXPECT_EQ(writers_dropped, 1);
    EXPECT_EQ(backlog.size(), cmd_backlog_limit);

    // Everything accepted arrives in order, the refused one never.
    std::uint64_t next = 0;
    // Each pass lets feed_cmds fill whatever the previous drain freed, until all accepted commands
    // have arrived in order.
    while (next < accepted) {
        feed_cmds(ring.producer, backlog);
        for (std::int64_t n : drain(ring.consumer)) {
            ASSERT_EQ(n, static_cast<std::int64_t>(next));
            ++next;
        }
    }
    EXPECT_TRUE(backlog.empty());
    EXPECT_TRUE(drain(ring.consumer).empty());
    EXPECT_EQ(writers_dropped, 1);
}

// The published instant: frame 48000 at 2 s on the engine clock, at 48 kHz.
struct TimedFixture {
    rt::ClockPair pair;
    rt::HostClock clock{pair, 48000.0};
    // Host 2e9 ns maps to frame 48000, which is 1 s of engine time at 48 kHz, so at_ns 1.99e9
    // resolves to 0.99 s.
    TimedFixture() { pair.publish(2'000'000'000, 48000); }
};

// Builds a param command against a fresh fixture, with `now` as the fallback time.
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
    // An explicit at wins over at_ns, at_ns 0 means now (7.0), and other at_ns values are offsets
    // from the published instant: +0.5 s gives 1.5 and -3 s gives -2.0.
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
    // 2 + 30 = 32 bytes, so the 31-byte cut drops the last 'x'.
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
    // Every byte after a short name is zero.
    for (std::size_t i = 3; i < cmd_name_bytes; ++i) { EXPECT_EQ(short_one.node[i], 0); }
    // A cut inside a multi-byte character keeps the first byte of it.
    const std::string split = std::string(30, 'a') + "\xc3\xa9";
    // 30 + 2 = 32 bytes; the cut at 31 keeps only the first byte of the final pair.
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
    // Pairs past 31 become 0 (31 stays), deck channels 6 and 7 become 0 (5 stays), and phones that
    // land on the mains pair move to 1, or to 0 when the mains are 1.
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
    // at_ns 10 ms before the published instant gives 0.99 s.
    auto grid = mixer_cmd(In{In::Grid{1'990'000'000, std::nullopt, 0.5, 2.0}}, t.clock, 9.0);
    ASSERT_TRUE(grid);
    EXPECT_DOUBLE_EQ(std::get<Cmd::Grid>(grid->command).at, 0.99);
    EXPECT_EQ(std::get<Cmd::Grid>(grid->command).phase, 0.5);
    EXPECT_EQ(std::get<Cmd::Grid>(grid->command).bps, 2.0);
    // at_ns 0 with no at falls back to now, 9.0.
    auto grid_now = mixer_cmd(In{In::Grid{0, std::nullopt, 0, 0}}, t.clock, 9.0);
    EXPECT_EQ(std::get<Cmd::Grid>(grid_now->command).at, 9.0);
    auto mute = mixer_cmd(In{In::Mute{true}}, t.clock, 0.0);
    ASSERT_TRUE(mute);
    EXPECT_TRUE(std::get<Cmd::Mute>(mute->command).on);
    // Quit and Gain make no mixer command.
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
    // Without at_ns or at, a transport time is 0.0, while a loop time stays unset.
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
    // The published instant itself gives 1.0 s.
    EXPECT_DOUBLE_EQ(*loop_time(2'000'000'000, std::nullopt), 1.0);

    auto jog = deck_cmd(In{In::Jog{3, true, false, std::nullopt, true}}, t.clock);
    const auto& j = std::get<DeckOp::Jog>(std::get<Cmd::Deck>(jog->command).op.op);
    EXPECT_TRUE(j.active && j.deadStop);
    EXPECT_EQ(j.scratch, false);
    EXPECT_EQ(j.hand, std::nullopt);
    auto key = deck_cmd(In{In::Key{7, -3}}, t.clock);
    EXPECT_EQ(std::get<Cmd::Deck>(key->command).deck, 7u);  // refusing decks past 3 is the caller's
    EXPECT_EQ(std::get<DeckOp::Key>(std::get<Cmd::Deck>(key->command).op.op).semis, -3);
    EXPECT_EQ(std::get<Cmd::Deck>(deck_cmd(In{In::JogMode{0, true}}, t.clock)->command).op.op.index(), 9u);
    EXPECT_FALSE(deck_cmd(In{In::Param{}}, t.clock));
    EXPECT_FALSE(deck_cmd(In{In::Unload{0}}, t.clock));
}

TEST(HostClock, no_time_and_exact_differences) {
    rt::ClockPair pair;
    // Largest host time paired with frame 0.
    pair.publish(std::numeric_limits<std::uint64_t>::max(), 0);
    rt::HostClock clock(pair, 48000.0);
    // Host time 0 gives no engine time.
    EXPECT_EQ(clock.engine_seconds(0), std::nullopt);
    // The difference is taken without overflow even against the largest host time.
    const auto far = clock.engine_seconds(std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(far);
    // -(2^64 - 1) - 2^63 ns is taken exactly, which is about -2.77e10 s.
    EXPECT_NEAR(*far, -(1.8446744073709552e19 + 9.223372036854775808e18) / 1e9, 1.0);
    rt::ClockPair zero_rate_pair;
    // A rate of 0 gives no engine time.
    EXPECT_EQ(rt::HostClock(zero_rate_pair, 0.0).engine_seconds(5), std::nullopt);
}

TEST(ClockPair, a_reader_always_sees_a_pair_from_one_publication) {
    rt::ClockPair pair;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Each publication keeps frame = 2*host_ns, so any torn read would break the check below.
        for (std::uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) { pair.publish(k, 2 * k); }
    });
    for (int i = 0; i < 200000; ++i) {
        const rt::ClockPair::Value v = pair.read();
        ASSERT_EQ(v.frame, 2 * v.host_ns);
    }
    stop = true;
    writer.join();
}

TEST(Channel, many_senders_one_receiver_with_a_time_out) {
    Channel channel = make_channel();
    std::optional<Msg> msg;
    const auto start = std::chrono::steady_clock::now();
    // With the sender still alive and nothing queued, receive waits at least the full 20 ms.
    EXPECT_EQ(channel.receiver.receive(msg, std::chrono::milliseconds(20)), Recv::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    constexpr int senders = 4;
    constexpr int each = 500;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([sender = channel.sender, s]() mutable {
            for (int k = 0; k < each; ++k) {
                ASSERT_TRUE(sender.send(Msg{In{In::Time{static_cast<std::uint64_t>(s * 10000 + k)}}}));
            }
        });
    }
    // Once every thread finishes and drops its copy, receive reports disconnected and ends the
    // loop.
    channel.sender = Sender();  // only the threads' copies remain
    int last[senders] = {-1, -1, -1, -1};
    int received = 0;
    for (;;) {
        const Recv r = channel.receiver.receive(msg, std::chrono::seconds(5));
        if (r == Recv::disconnected) { break; }
        ASSERT_EQ(r, Recv::message);
        ASSERT_TRUE(msg && std::holds_alternative<In>(*msg));
        // id = sender*10000 + k splits back into the sender and its count.
        const auto id = std::get<In>(*msg).get_if<In::Time>()->id;
        const int s = static_cast<int>(id / 10000);
        const int k = static_cast<int>(id % 10000);
        // Senders may interleave, but each sender's own sequence must arrive without gaps.
        EXPECT_EQ(k, last[s] + 1) << "one sender's messages arrive in order";
        last[s] = k;
        ++received;
    }
    for (auto& t : threads) { t.join(); }
    EXPECT_EQ(received, senders * each);
}

TEST(Channel, sending_fails_once_the_receiver_has_gone) {
    Channel channel = make_channel();
    Sender sender = channel.sender;
    // An empty message is accepted while the receiver exists.
    EXPECT_TRUE(sender.send(std::nullopt));
    // Replacing the receiver drops the old one, so the next send fails.
    channel.receiver = Receiver();
    EXPECT_FALSE(sender.send(Msg{In{In::Quit{}}}));
}

TEST(CmdRing, popping_a_command_frees_nothing_on_the_rendering_thread) {
    auto ends = make_cmd_ring();
    auto planes = std::make_unique<Planes>(2, deck::Plane(128, 0.5f));
    ASSERT_TRUE(ends.producer.try_push(Cmd{Cmd::Patch{1, 2, 3, std::move(planes)}}));
    Cmd taken;
    {
        testsupport::AllocGuard guard;
        // The guard counts allocations during the pop, and the test expects none.
        ASSERT_TRUE(ends.consumer.try_pop(taken));
        EXPECT_EQ(guard.allocations(), 0u);
    }
    ASSERT_EQ(taken.tag(), 2u);
    // The moved planes arrive intact: plane 1, sample 127 still holds 0.5.
    EXPECT_EQ(std::get<Cmd::Patch>(taken.command).planes->at(1).at(127), 0.5f);
}

}  // namespace
}  // namespace auralith::pipe
