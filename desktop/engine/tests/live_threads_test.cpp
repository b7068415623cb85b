// The threads of a live engine with every part running (the bulk lane with a client, a
// microphone, a cue output, a key change, an outputs listing), read from its task list: each
// carries its name from rt/threads.h. A thread started without one shows up under its
// starter's name, as a second of the program's own or a second of a thread that is one of a kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "rt/threads.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"

using auralith::harness::BulkLane;
using auralith::harness::Engine;
using testsupport::PulseServer;
using namespace std::chrono_literals;
namespace thread_name = auralith::rt::thread_name;

namespace {

// The audio layer's own loop threads (one per connection to the sound server), which the
// engine does not start.
constexpr const char* audio_loop = "threaded-ml";
// The thread sanitizer's runtime starts a thread of its own, which takes the name of whichever
// thread it was started from (the main thread's, or another's).
#if defined(__SANITIZE_THREAD__)
constexpr int sanitizer_threads = 1;
#else
constexpr int sanitizer_threads = 0;
#endif

TEST(LiveThreads, every_thread_the_engine_starts_is_named_as_listed) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}, {"phones", "Phones", "float32le", 48000, 2, ""}};
    o.default_sink = "desk";
    o.sine_source = true;
    o.sine_name = "Mic";
    PulseServer server(o);
    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");

    BulkLane client(engine.hello().json.value("bulk_port", std::uint16_t{0}));
    ASSERT_TRUE(client.connected());
    engine.send(R"({"t":"mic","on":true,"device":"Mic","ns":"off"})");
    ASSERT_TRUE(engine.wait_for("micup").has_value());
    engine.send(R"({"t":"cueout","device":"Phones","pair":0})");
    ASSERT_TRUE(engine.wait_for("cueup").has_value());
    engine.send(R"({"t":"key","deck":0,"semis":3})");
    engine.send(R"({"t":"outputs"})");
    ASSERT_TRUE(engine.wait_for("outputs").has_value());
    engine.read_for(300ms);

    const std::vector<std::string> names = testsupport::thread_names(engine.child().pid());
    ASSERT_FALSE(names.empty());
    const std::string program = names.front();  // the main thread's, which no spawn names
    std::map<std::string, int> count;
    for (const std::string& name : names) { ++count[name]; }
    std::string listing;
    for (const auto& [name, n] : count) { listing += name + " x" + std::to_string(n) + "\n"; }
    SCOPED_TRACE(listing);

    EXPECT_GE(count[program], 1);
    int twins = count[program] - 1;  // threads beyond one of each name checked below
    for (const auto& [name, n] : count) {
        const bool listed = std::any_of(thread_name::every.begin(), thread_name::every.end(),
                                        [&](const char* t) { return name == t; });
        EXPECT_TRUE(listed || name == program || name == audio_loop) << name;
    }
    // Running now, one of each.
    for (const char* name : {thread_name::reports, thread_name::sample_writer, thread_name::command_reader,
                             thread_name::bulk_lane, thread_name::bulk_client, thread_name::loader_lane[0],
                             thread_name::loader_lane[1], thread_name::loader_lane[2], thread_name::loader_lane[3],
                             thread_name::key_prep, thread_name::cue_road, thread_name::voice_processor}) {
        EXPECT_GE(count[name], 1) << name;
        twins += std::max(count[name] - 1, 0);
    }
    EXPECT_LE(twins, sanitizer_threads) << "the main thread alone keeps the program's name, and each of these runs once";
    EXPECT_GE(count[thread_name::stretcher], 1) << "the decks' stretchers run their vocoders on workers";
}

}  // namespace
