// "outputs" on a live engine against a private PulseAudio server: a burst of requests at once
// each gets the real list (the server takes a bounded number of clients, so listers that each
// opened a connection of their own were refused and answered an empty list), and a server that
// is gone, or does not answer, gets an error line with its reason, never an empty list.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "testsupport/pulse_server.h"

using auralith::harness::Engine;
using testsupport::PulseServer;
using namespace std::chrono_literals;

namespace {

PulseServer::Options two_sinks() {
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}, {"hall", "Hall", "s16le", 44100, 2, ""}};
    o.default_sink = "desk";
    return o;
}

std::vector<std::string> names_of(const auralith::harness::Event& outputs) {
    std::vector<std::string> names;
    for (const auto& d : outputs.json["list"]) { names.push_back(d.value("name", "")); }
    return names;
}

TEST(LiveOutputs, every_request_of_a_burst_gets_the_whole_list) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(two_sinks());
    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");

    constexpr std::size_t burst = 100;
    std::string lines;
    for (std::size_t i = 0; i < burst; ++i) { lines += "{\"t\":\"outputs\"}\n"; }
    ASSERT_TRUE(engine.send_raw(lines));
    ASSERT_TRUE(engine.read_until([&] { return engine.events_of("outputs").size() >= burst; }, 60s))
        << engine.events_of("outputs").size() << " answers";
    const std::vector<std::string> expected{"Desk", "Hall"};
    for (const auto& outputs : engine.events_of("outputs")) { EXPECT_EQ(names_of(outputs), expected) << outputs.line; }
    EXPECT_TRUE(engine.events_of("error").empty()) << engine.events_of("error").front().line;
    const auto end = engine.finish();
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

TEST(LiveOutputs, a_server_that_is_gone_gets_an_error_line_not_an_empty_list) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    auto server = std::make_unique<PulseServer>(two_sinks());
    Engine engine({"--device", "Desk"}, server->env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    // One listing over a healthy server first, so that the listers' connection is open when the
    // server goes away.
    engine.send(R"({"t":"outputs"})");
    const auto before = engine.wait_for("outputs", 20s);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(names_of(*before), (std::vector<std::string>{"Desk", "Hall"}));

    server.reset();
    for (int round = 0; round < 2; ++round) {  // over the dead connection, then over none
        SCOPED_TRACE(round);
        const std::size_t errors = engine.events_of("error").size();
        engine.send(R"({"t":"outputs"})");
        std::optional<auralith::harness::Event> said;
        ASSERT_TRUE(engine.read_until(
            [&] {
                const auto all = engine.events_of("error");
                for (std::size_t k = errors; k < all.size(); ++k) {
                    if (all[k].json.value("what", "").rfind("output devices: ", 0) == 0) { said = all[k]; }
                }
                return said.has_value();
            },
            20s));
        EXPECT_GT(said->json.value("what", "").size(), std::string("output devices: ").size()) << "with the reason";
    }
    engine.read_for(500ms);
    EXPECT_EQ(engine.events_of("outputs").size(), 1u) << "no list once the server is gone";
    const auto end = engine.finish();
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

// A stopped server takes the connection's requests and answers none: libpulse would end the
// listing after its own 30 s as a failed one, which read as an empty list. The listing gives up
// after 5 s and says so; once the server runs again the list comes back.
TEST(LiveOutputs, a_server_that_does_not_answer_gets_an_error_line_within_seconds) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(two_sinks());
    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    engine.send(R"({"t":"outputs"})");
    ASSERT_TRUE(engine.wait_for("outputs", 20s).has_value());

    server.pause();
    const auto asked = std::chrono::steady_clock::now();
    engine.send(R"({"t":"outputs"})");
    std::optional<auralith::harness::Event> said;
    ASSERT_TRUE(engine.read_until(
        [&] {
            for (const auto& e : engine.events_of("error")) {
                if (e.json.value("what", "").rfind("output devices: ", 0) == 0) { said = e; }
            }
            return said.has_value();
        },
        20s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_EQ(said->json.value("what", ""), "output devices: the audio service did not answer in 5 s");
    EXPECT_EQ(engine.events_of("outputs").size(), 1u) << "no list while the server does not answer";

    server.resume();
    engine.send(R"({"t":"outputs"})");
    ASSERT_TRUE(engine.read_until([&] { return engine.events_of("outputs").size() >= 2; }, 20s));
    EXPECT_EQ(names_of(engine.events_of("outputs").back()), (std::vector<std::string>{"Desk", "Hall"}));
    const auto end = engine.finish();
    EXPECT_EQ(end.exit_code, 0) << end.err;
}

}  // namespace
