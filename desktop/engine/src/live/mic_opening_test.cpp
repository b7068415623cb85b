#include "live/mic_opening.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace auralith::live {
namespace {

using namespace std::chrono_literals;

// An opening that waits for the test to let it answer (a sound server that does not answer
// until then), counting the openings that started and keeping each Mic's stop flag, which is
// raised once the Mic is let go.
struct Server {
    std::promise<void> go;
    std::shared_future<void> answered = go.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::shared_ptr<std::atomic<bool>>> stops;

    MicOpenings::Open open(const char* name) {
        auto mic = std::make_shared<std::unique_ptr<voice::Mic>>(std::make_unique<voice::Mic>());
        (*mic)->name = name;
        stops.push_back((*mic)->stop);
        return [this, mic] {
            ++started;
            answered.wait();
            return voice::MicStart{std::move(*mic), {}};
        };
    }
    void answer() { go.set_value(); }
};

// Polls as the control loop does, every 5 ms, until an outcome or the wait runs out.
std::optional<voice::MicStart> poll_for(MicOpenings& openings, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (auto outcome = openings.poll()) { return outcome; }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

bool raised_within(const std::atomic<bool>& flag, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!flag.load() && std::chrono::steady_clock::now() < until) { std::this_thread::sleep_for(1ms); }
    return flag.load();
}

TEST(MicOpenings, an_answer_within_the_limit_is_handed_over_once) {
    Server server;
    MicOpenings openings(2000ms);
    openings.request(server.open("Desk Mic"));
    EXPECT_TRUE(openings.pending());
    EXPECT_FALSE(openings.poll().has_value()) << "the loop does not wait for the opener";
    server.answer();
    auto outcome = poll_for(openings, 1000ms);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->mic);
    EXPECT_EQ(outcome->mic->name, "Desk Mic");
    EXPECT_FALSE(openings.pending());
    EXPECT_FALSE(openings.poll().has_value());
}

// A server that does not answer: the opening is said as timed out at its limit; when the server
// answers later, what it opened is let go and never handed over.
TEST(MicOpenings, an_opening_past_the_limit_times_out_and_its_late_mic_is_let_go) {
    Server server;
    MicOpenings openings(200ms);
    const auto asked = std::chrono::steady_clock::now();
    openings.request(server.open("Desk Mic"));
    auto outcome = poll_for(openings, 2000ms);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->mic);
    EXPECT_EQ(outcome->error, "the device did not open in 200 ms");
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_FALSE(openings.pending());

    server.answer();
    EXPECT_TRUE(raised_within(*server.stops[0], 2000ms)) << "the late microphone is closed";
    EXPECT_FALSE(poll_for(openings, 100ms).has_value());
}

// One opener at a time: requests that come while it still runs wait for it, the latest
// replacing the earlier, and each keeps its own limit from its own line.
TEST(MicOpenings, requests_behind_a_running_opener_wait_and_the_latest_wins) {
    Server stuck;
    Server next;
    MicOpenings openings(300ms);
    openings.request(stuck.open("first"));
    openings.request(next.open("second"));  // replaces the first; waits for its opener
    openings.request(next.open("third"));   // replaces the second
    auto outcome = poll_for(openings, 2000ms);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, "the device did not open in 300 ms") << "the opener never freed";
    EXPECT_EQ(next.started.load(), 0);

    openings.request(next.open("fourth"));
    next.answer();
    stuck.answer();  // the first opener ends; the fourth starts and answers
    outcome = poll_for(openings, 2000ms);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->mic);
    EXPECT_EQ(outcome->mic->name, "fourth");
    EXPECT_EQ(next.started.load(), 1);
    EXPECT_TRUE(raised_within(*stuck.stops[0], 2000ms));
}

// A request that is given up (a later "mic" line) never answers; what it opened is let go.
TEST(MicOpenings, a_cancelled_opening_says_nothing_and_lets_its_mic_go) {
    Server server;
    MicOpenings openings(2000ms);
    openings.request(server.open("Desk Mic"));
    openings.cancel();
    EXPECT_FALSE(openings.pending());
    server.answer();
    EXPECT_TRUE(raised_within(*server.stops[0], 2000ms));
    EXPECT_FALSE(poll_for(openings, 100ms).has_value());
}

TEST(MicOpenings, the_time_out_names_its_limit) {
    EXPECT_EQ(not_open_in(mic_open_limit), "the device did not open in 4 s");
    EXPECT_EQ(not_open_in(1500ms), "the device did not open in 1500 ms");
}

}  // namespace
}  // namespace auralith::live
