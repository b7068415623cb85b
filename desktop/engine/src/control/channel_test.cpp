/*
 * Tests the control channel. A receive with nothing queued times out after at least its timeout.
 * Four threads sending 500 messages each deliver all of them, with each sender's own order kept.
 * Sends fail once the receiver is replaced.
 */
#include "control/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace auralith::control {
namespace {

using pipe::In;

TEST(Channel, many_senders_one_receiver_with_a_time_out) {
    Channel channel = make_channel();
    std::optional<Msg> msg;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.receiver.receive(msg, std::chrono::milliseconds(20)), Recv::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    constexpr int senders = 4;
    constexpr int each = 500;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([sender = channel.sender, s]() mutable {
            for (int k = 0; k < each; ++k) {
                // Each id packs sender s and count k as s*10000+k: sender 2's message 7 is 20007,
                // which the receiver splits back with / and %.
                ASSERT_TRUE(sender.send(Msg{In{In::Time{static_cast<std::uint64_t>(s * 10000 + k)}}}));
            }
        });
    }
    // Only the thread copies remain as senders, so the loop ends with disconnected once every
    // thread has finished.
    channel.sender = Sender();  // only the threads' copies remain
    int last[senders] = {-1, -1, -1, -1};
    int received = 0;
    for (;;) {
        const Recv r = channel.receiver.receive(msg, std::chrono::seconds(5));
        if (r == Recv::disconnected) { break; }
        ASSERT_EQ(r, Recv::message);
        ASSERT_TRUE(msg && std::holds_alternative<In>(*msg));
        const auto id = std::get<In>(*msg).get_if<In::Time>()->id;
        const int s = static_cast<int>(id / 10000);
        const int k = static_cast<int>(id % 10000);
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
    EXPECT_TRUE(sender.send(std::nullopt));
    // Move-assigning an empty receiver closes the old one, which marks the receiver gone.
    channel.receiver = Receiver();
    EXPECT_FALSE(sender.send(Msg{In{In::Quit{}}}));
}

}  // namespace
}  // namespace auralith::control
