#include "command/command.h"

#include <gtest/gtest.h>

#include <vector>

#include "testsupport/alloc_guard.h"

namespace auralith::command {
namespace {

// Commands that say which one they are: an unload whose deck is a sequence number.
Cmd numbered(std::uint64_t n) { return Cmd{Cmd::Unload{n}}; }

// Everything the consumer can take now, as sequence numbers (-1 for other commands).
std::vector<std::int64_t> drain(CmdConsumer& consumer) {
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
    for (std::uint64_t i = 0; i < cmd_ring_capacity; ++i) { ASSERT_TRUE(send_cmd(ring.producer, backlog, numbered(i))); }
    EXPECT_TRUE(backlog.empty());

    // Ring full: a param, then a mute, both wait, and keep waiting in order even when a slot
    // frees between them.
    Cmd::Param param;
    param.op = ParamOp::set;
    param.value = 0.5;
    ASSERT_TRUE(send_cmd(ring.producer, backlog, Cmd{param}));
    EXPECT_EQ(backlog.size(), 1u);
    Cmd first;
    ASSERT_TRUE(ring.consumer.try_pop(first));  // a slot frees
    ASSERT_TRUE(send_cmd(ring.producer, backlog, Cmd{Cmd::Mute{true}}));
    EXPECT_EQ(backlog.size(), 2u) << "a new command must not overtake the backlog";

    feed_cmds(ring.producer, backlog);
    EXPECT_EQ(backlog.size(), 1u);  // one slot was free: the param went in
    auto got = drain(ring.consumer);
    ASSERT_EQ(got.size(), cmd_ring_capacity);
    for (std::uint64_t i = 1; i < cmd_ring_capacity; ++i) { ASSERT_EQ(got[i - 1], static_cast<std::int64_t>(i)); }
    EXPECT_EQ(got.back(), -1);  // the param

    feed_cmds(ring.producer, backlog);
    EXPECT_TRUE(backlog.empty());
    Cmd mute;
    ASSERT_TRUE(ring.consumer.try_pop(mute));
    EXPECT_EQ(mute.tag(), 7u);
    ASSERT_TRUE(send_cmd(ring.producer, backlog, numbered(5000)));  // empty backlog: straight in
    EXPECT_TRUE(backlog.empty());
}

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
    WriterBox writer(reinterpret_cast<cue::Writer*>(&token), Dropper<cue::Writer>{&count_drop});
    EXPECT_FALSE(send_cmd(ring.producer, backlog, Cmd{Cmd::CueSwap{std::move(writer)}}));
    EXPECT_EQ(writers_dropped, 1);
    EXPECT_EQ(backlog.size(), cmd_backlog_limit);

    // Everything accepted arrives in order, the refused one never.
    std::uint64_t next = 0;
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

TEST(CmdRing, popping_a_command_frees_nothing_on_the_rendering_thread) {
    auto ends = make_cmd_ring();
    auto planes = std::make_unique<Planes>(2, deck::Plane(128, 0.5f));
    ASSERT_TRUE(ends.producer.try_push(Cmd{Cmd::Patch{1, 2, 3, std::move(planes)}}));
    Cmd taken;
    {
        testsupport::AllocGuard guard;
        ASSERT_TRUE(ends.consumer.try_pop(taken));
        EXPECT_EQ(guard.allocations(), 0u);
    }
    ASSERT_EQ(taken.tag(), 2u);
    EXPECT_EQ(std::get<Cmd::Patch>(taken.command).planes->at(1).at(127), 0.5f);
}

}  // namespace
}  // namespace auralith::command
