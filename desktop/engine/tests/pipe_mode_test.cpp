// auralith --pipe end to end: hello, time replies, refusals, the endings, records patched on
// standard input and on the bulk lane and started at a scheduled instant, the pace and
// continuity of the tap stream, and what a host that stops reading loses.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "testsupport/signals.h"

namespace auralith::harness {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The engine ended with status 0 and no sanitizer report on its standard error.
void expect_clean_end(Engine& e, const testsupport::ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_TRUE(e.stray().empty());
}

// Above what a decaying filter tail leaves (-60 dBFS), well below the burst.
constexpr float loud = 1e-3f;

bool loud_frame(const Engine& e, std::uint64_t f) {
    return std::fabs(e.tap()[4 * f]) > loud || std::fabs(e.tap()[4 * f + 1]) > loud;
}

// Frames of the tap stream in [begin, end) whose master tap is loud.
std::uint64_t loud_frames(const Engine& e, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t n = 0;
    for (std::uint64_t f = begin; f < end && f < e.tap_frames(); ++f) { n += loud_frame(e, f) ? 1 : 0; }
    return n;
}

std::uint64_t first_loud_frame(const Engine& e, std::uint64_t from) {
    for (std::uint64_t f = from; f < e.tap_frames(); ++f) {
        if (loud_frame(e, f)) { return f; }
    }
    return UINT64_MAX;
}

TEST(PipeMode, hello_time_and_refusals) {
    Engine e;
    const Json& hello = e.hello().json;
    const std::uint64_t port = hello.at("bulk_port").get<std::uint64_t>();
    EXPECT_GT(port, 0u);
    EXPECT_EQ(e.hello().line, R"x({"t":"hello","device":"none (pipe)","rate":48000,"channels":2,"buffer_frames":256,)x"
                              R"("voice":false,"micin":false,"bulk_port":)" +
                                  std::to_string(port) +
                                  R"(,"mode":"pipe","period_frames":0,"latency_ms":0.0,"jogmode":true,"cue_pre":true,)"
                                  R"("cue_dev":false})");

    e.send(R"({"t":"time","id":1})");
    const std::optional<Event> first = e.wait_for("time");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->json.at("id"), 1);
    EXPECT_LT(first->json.at("host_ns").get<std::uint64_t>(), 5'000'000'000u);
    EXPECT_EQ(first->json.at("frame").get<std::uint64_t>() % 256, 0u);
    e.read_for(50ms);
    e.send(R"({"t":"time","id":2})");
    const std::optional<Event> second = e.wait_for("time");
    ASSERT_TRUE(second);
    EXPECT_GT(second->json.at("host_ns").get<std::uint64_t>(), first->json.at("host_ns").get<std::uint64_t>());
    EXPECT_GE(second->json.at("frame").get<std::uint64_t>(), first->json.at("frame").get<std::uint64_t>());

    // Refused words answer with their exact errors; the silent ones say nothing at all.
    e.send(R"({"t":"load","deck":2,"id":1,"path":"/tmp/x.wav"})");
    e.send(R"({"t":"mic","on":false})");
    e.send(R"({"t":"cueout","device":"x","pair":1})");
    e.send(R"({"t":"outputs"})");
    e.send(R"({"t":"stall","ms":100})");
    e.send(R"({"t":"mic","on":true})");
    e.send(R"({"t":"alloc","deck":0,"id":1,"frames":518400001,"rate":48000})");
    e.send(R"({"t":"time","id":3})");
    ASSERT_TRUE(e.wait_for("time"));
    std::vector<std::string> said;
    for (const Event& ev : e.events()) {
        if (ev.word() == "error") { said.push_back(ev.line); }
    }
    EXPECT_EQ(said, (std::vector<std::string>{
                        R"({"t":"error","what":"load deck 2: this engine has no disk to read; records arrive as samples"})",
                        R"({"t":"error","what":"mic: this engine has no mic"})",
                        R"({"t":"error","what":"alloc of 518400001 frames refused: past 518400000"})"}));
    EXPECT_TRUE(e.events_of("loaded").empty());
    EXPECT_TRUE(e.events_of("bye").empty());
    expect_clean_end(e, e.finish());
}

// Commands refused for a deck that does not exist or a rate that is no rate say one line each;
// a "param" for an unknown node stays silent, and a line that is no object names what it wanted.
TEST(PipeMode, every_refused_command_says_one_line) {
    Engine e;
    struct Case {
        const char* line;
        const char* error;  // empty: nothing is said
    };
    const Case cases[] = {
        {R"({"t":"transport","deck":99,"pos":0,"rate":1,"playing":true})", "transport deck 99: no such deck"},
        {R"({"t":"unload","deck":99})", "unload deck 99: no such deck"},
        {R"({"t":"gain","deck":4,"value":1})", "gain deck 4: no such deck"},
        {R"({"t":"alloc","deck":9,"id":1,"frames":10,"rate":48000})", "alloc deck 9: no such deck"},
        {R"({"t":"alloc","deck":0,"id":1,"frames":10,"rate":1e-320})",
         "alloc deck 0: rate must be a finite number of at least 1 Hz"},
        {R"({"t":"alloc","deck":0,"id":1,"frames":10,"rate":0.5})",
         "alloc deck 0: rate must be a finite number of at least 1 Hz"},
        {R"({"t":"alloc","deck":0,"id":1,"frames":10,"rate":-48000})",
         "alloc deck 0: rate must be a finite number of at least 1 Hz"},
        {R"({"t":"alloc","deck":0,"id":1,"frames":0,"rate":48000})", "alloc deck 0: no frames"},
        {R"({"t":"param","node":"nowhere","name":"gain","op":"value","value":1})", ""},
        {"12", "bad command: invalid type: integer 12, expected a command object at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::size_t before = e.events().size();
        e.send(c.line);
        e.send(R"({"t":"time","id":5})");
        ASSERT_TRUE(e.wait_for("time"));
        std::vector<std::string> said;
        for (std::size_t i = before; i < e.events().size(); ++i) {
            if (e.events()[i].word() == "error") { said.push_back(e.events()[i].json.at("what").get<std::string>()); }
        }
        EXPECT_EQ(said, std::string_view(c.error).empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{c.error});
    }
    // A patch for no deck, on standard input and on the bulk lane.
    e.patch(99, 1, 0, {{0.5f, 0.5f}});
    BulkLane bulk(e.hello().json.at("bulk_port").get<std::uint16_t>());
    ASSERT_TRUE(bulk.connected());
    ASSERT_TRUE(bulk.patch(7, 1, 0, {{0.5f}}));
    ASSERT_TRUE(e.read_until([&] {
        std::size_t n = 0;
        for (const Event& ev : e.events_of("error")) {
            const std::string what = ev.json.at("what").get<std::string>();
            n += what == "patch deck 99: no such deck" || what == "patch deck 7: no such deck" ? 1 : 0;
        }
        return n == 2;
    }));
    EXPECT_TRUE(e.events_of("loaded").empty());
    expect_clean_end(e, e.finish());
}

// 300 clients connecting at once each deliver their patch: none is lost in the listener's queue.
TEST(PipeMode, a_burst_of_bulk_clients_loses_no_patch) {
    Engine e;
    const std::uint16_t port = e.hello().json.at("bulk_port").get<std::uint16_t>();
    constexpr int clients = 300;
    std::vector<std::unique_ptr<BulkLane>> lanes;
    for (int i = 0; i < clients; ++i) { lanes.push_back(std::make_unique<BulkLane>(port)); }
    for (auto& lane : lanes) {
        ASSERT_TRUE(lane->connected());
        lane->patch(5, 1, 0, {{0.25f}});  // deck 5 does not exist: each patch is answered
    }
    for (auto& lane : lanes) { lane->close(); }
    const auto answered = [&] { return e.events_of("error").size(); };
    e.read_until([&] { return answered() >= clients; }, 30s);
    e.read_for(200ms);
    EXPECT_EQ(answered(), static_cast<std::size_t>(clients));
    for (const Event& ev : e.events_of("error")) { EXPECT_EQ(ev.json.at("what"), "patch deck 5: no such deck"); }
    expect_clean_end(e, e.finish());
}

// A client that stops in the middle of a line is closed after ten seconds with a line naming
// the lane; the next client is served meanwhile.
TEST(PipeMode, a_stalled_bulk_client_is_closed_and_the_lane_goes_on) {
    Engine e;
    const std::uint16_t port = e.hello().json.at("bulk_port").get<std::uint16_t>();
    BulkLane stalled(port);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send_raw(R"({"t":"patch","deck":6,)"));
    BulkLane next(port);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.patch(6, 1, 0, {{0.5f}}));
    const auto start = std::chrono::steady_clock::now();
    // The next client is served at once, side by side with the stalled one, which is closed at
    // its time-out.
    ASSERT_TRUE(e.read_until([&] { return e.events_of("error").size() >= 2; }, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
    const std::vector<Event> errors = e.events_of("error");
    EXPECT_EQ(errors[0].json.at("what"), "patch deck 6: no such deck");
    EXPECT_LT(errors[0].seen - start, 5s);
    EXPECT_EQ(errors[1].json.at("what"), "bulk lane: connection closed: nothing arrived for 10000 ms");
    EXPECT_EQ(e.events_of("error").size(), 2u);
    expect_clean_end(e, e.finish());
}

TEST(PipeMode, endings) {
    struct Case {
        const char* name;
        bool quit;
    };
    for (const Case c : {Case{"quit", true}, Case{"end of input", false}}) {
        SCOPED_TRACE(c.name);
        Engine e;
        ASSERT_TRUE(e.wait_tap_frames(2400));
        if (c.quit) { e.send(R"({"t":"quit"})"); }
        const testsupport::ProcessResult r = e.finish(30s, /*keep_stdin=*/c.quit);
        expect_clean_end(e, r);
        EXPECT_TRUE(e.events_of("bye").empty());
        EXPECT_TRUE(e.tap_continuous());
        // Every frame rendered before the end reached the tap stream, in whole blocks.
        const std::vector<Event> pos = e.events_of("pos");
        ASSERT_FALSE(pos.empty());
        EXPECT_GE(e.tap_frames(), pos.back().json.at("frame").get<std::uint64_t>());
        EXPECT_EQ(e.tap_frames() % 256, 0u);
    }
}

// A record allocated, patched with a sine burst and started with "at_ns" plays from the
// scheduled quantum on: silence before, the burst after.
TEST(PipeMode, patched_burst_starts_at_the_scheduled_quantum) {
    Engine e;
    const std::uint16_t port = e.hello().json.at("bulk_port").get<std::uint16_t>();
    const std::vector<float> burst = testsupport::sine(4800, 1000.0, 48000.0, 0.5);

    struct Lane {
        const char* name;
        std::uint64_t deck;
        bool bulk;
    };
    for (const Lane lane : {Lane{"standard input", 0, false}, Lane{"bulk lane", 1, true}}) {
        SCOPED_TRACE(lane.name);
        const std::uint64_t id = 10 + lane.deck;
        // The deck's channel gain and its strip's fader start closed.
        e.send_json(Json{{"t", "param"}, {"node", "deckGain" + std::to_string(lane.deck)}, {"name", "gain"}, {"op", "value"}, {"value", 1.0}});
        e.send_json(Json{{"t", "param"}, {"node", "strip" + std::to_string(lane.deck)}, {"name", "fader"}, {"op", "value"}, {"value", 1.0}});
        e.send_json(Json{{"t", "alloc"}, {"deck", lane.deck}, {"id", id}, {"frames", 48000}, {"rate", 48000}});
        const std::optional<Event> loaded = e.wait_for("loaded");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->line, R"({"t":"loaded","deck":)" + std::to_string(lane.deck) + R"(,"id":)" + std::to_string(id) +
                                    R"(,"frames":48000,"rate":48000.0,"seconds":1.0,"decode_ms":0})");
        if (lane.bulk) {
            BulkLane bulk(port);
            ASSERT_TRUE(bulk.connected());
            ASSERT_TRUE(bulk.patch(lane.deck, id, 0, {burst, burst}));
        } else {
            ASSERT_TRUE(e.patch(lane.deck, id, 0, {burst, burst}));
        }

        // Schedule the start 1.5 s ahead (room for a busy machine to deliver the line in
        // time), on a frame that is a whole quantum and a whole number of nanoseconds.
        e.send(R"({"t":"time","id":7})");
        const std::optional<Event> now = e.wait_for("time");
        ASSERT_TRUE(now);
        const std::uint64_t frame_now = now->json.at("frame").get<std::uint64_t>();
        const std::uint64_t start = (frame_now + 72000) / 384 * 384 + 384;
        const std::uint64_t at_ns = start * 125000 / 6;
        e.send_json(Json{{"t", "transport"}, {"deck", lane.deck}, {"pos", 0.0}, {"rate", 1.0}, {"playing", true}, {"at_ns", at_ns}, {"seamless", true}});
        ASSERT_TRUE(e.wait_tap_frames(start + 48000, 20s));

        EXPECT_EQ(loud_frames(e, frame_now, start), 0u) << "sound before the scheduled frame";
        const std::uint64_t first = first_loud_frame(e, frame_now);
        EXPECT_GE(first, start);
        EXPECT_LT(first, start + 128) << "the burst starts in the scheduled quantum";
        EXPECT_GT(loud_frames(e, start, start + 4800), 4000u) << "the burst plays";
        EXPECT_EQ(loud_frames(e, start + 4800 + 2400, start + 48000), 0u) << "silence after the burst";
        EXPECT_EQ(e.tap()[4 * (start + 12)], burst[12]) << "the record's own samples, from its first frame";
        e.send_json(Json{{"t", "transport"}, {"deck", lane.deck}, {"pos", 0.0}, {"rate", 1.0}, {"playing", false}});
    }
    EXPECT_TRUE(e.tap_continuous());
    expect_clean_end(e, e.finish());
}

// Over 10 s the tap stream keeps the clock's pace, its "at" never jumps, and position lines
// come at most every 20 ms.
TEST(PipeMode, ten_seconds_of_tap_at_the_clock_pace) {
    Engine e;
    // Past the start-up, when the render thread catches up with the clock back to back.
    ASSERT_TRUE(e.wait_tap_frames(96000, 15s));
    // Least-squares slope of frames received over time read, one point per block.
    double n = 0, st = 0, sf = 0, stt = 0, stf = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t pos_before = e.events_of("pos").size();
    std::uint64_t blocks = e.tap_blocks();
    e.read_until(
        [&] {
            if (e.tap_blocks() != blocks) {
                blocks = e.tap_blocks();
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                const double f = static_cast<double>(e.tap_frames());
                n += 1, st += t, sf += f, stt += t * t, stf += t * f;
            }
            return std::chrono::steady_clock::now() - t0 >= 10s;
        },
        15s);
    const double slope = (n * stf - st * sf) / (n * stt - st * st);
    // A sanitized engine renders several times slower and may not keep up with the clock; the
    // pace is checked where it runs at its own speed.
    if (!sanitized) { EXPECT_NEAR(slope, 48000.0, 48.0); }
    EXPECT_TRUE(e.tap_continuous());

    const std::vector<Event> pos = e.events_of("pos");
    const std::size_t lines = pos.size() - pos_before;
    EXPECT_LE(lines, 10'000u / 20 + 1) << "pos lines closer than 20 ms";
    EXPECT_GE(lines, 10'000u / 30) << "pos lines too rare";
    const Json& last = pos.back().json;
    EXPECT_EQ(last.at("cb_frames"), 256);
    EXPECT_EQ(last.at("cb_first"), 256);
    EXPECT_EQ(last.at("decks").size(), 4u);
    EXPECT_EQ(last.at("frame").get<std::uint64_t>() % 256, 0u);
    EXPECT_EQ(last.at("host_ns").get<std::uint64_t>(), last.at("frame").get<std::uint64_t>() * 125000 / 6);
    expect_clean_end(e, e.finish());
}

// A host that stops reading: the engine never waits for it. Tap blocks that find no room
// before the host are dropped whole, their frames still counted in "at" (so every frame the
// host does get sits at its engine frame), nothing is dropped at the tap ring ("gaps" stays 0),
// and once the host reads again one note line says what it lost.
TEST(PipeMode, a_host_that_stops_reading_loses_whole_blocks_and_is_told) {
    Engine e;
    ASSERT_TRUE(e.wait_tap_frames(4800));
    std::this_thread::sleep_for(8s);  // past the pipe and the engine's queue (about five seconds)
    e.read_for(500ms);
    const std::optional<std::uint64_t> now = e.engine_frame();
    ASSERT_TRUE(now);
    ASSERT_TRUE(e.wait_tap_frames(*now));
    const testsupport::ProcessResult r = e.finish();
    expect_clean_end(e, r);
    EXPECT_GT(e.tap_missing(), 0u);
    EXPECT_EQ(e.events_of("pos").back().json.at("gaps").get<std::uint64_t>(), 0u);
    const std::vector<Event> notes = e.events_of("note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].line.rfind(R"({"t":"note","what":"standard output was not read: )", 0), 0u) << notes[0].line;
    EXPECT_NE(notes[0].line.find(" sample blocks dropped"), std::string::npos) << notes[0].line;
}

}  // namespace
}  // namespace auralith::harness
