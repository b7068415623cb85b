// auralith against a host that sends what it should not: gains that would drive the device past
// full scale or to infinity, trims far out of range, bytes that are not UTF-8 and payload sizes
// that cannot be met.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace auralith::harness {
namespace {

// One float sink at 48 kHz, the default.
testsupport::PulseServer::Options one_desk() {
    testsupport::PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}};
    o.default_sink = "desk";
    return o;
}

// Deck 0 with a loaded, patched sine of the given length, its gains open.
void load_sine(Engine& e, std::size_t frames = 192000) {
    e.send_json(Json{{"t", "param"}, {"node", "deckGain0"}, {"name", "gain"}, {"op", "value"}, {"value", 1.0}});
    e.send_json(Json{{"t", "param"}, {"node", "strip0"}, {"name", "fader"}, {"op", "value"}, {"value", 1.0}});
    e.send_json(Json{{"t", "alloc"}, {"deck", 0}, {"id", 5}, {"frames", frames}, {"rate", 48000}});
    ASSERT_TRUE(e.wait_for("loaded"));
    const std::vector<float> s = testsupport::sine(frames, 440.0, 48000.0, 0.5);
    ASSERT_TRUE(e.patch(0, 5, 0, {s, s}));
}

// A "hold" gain past unity is applied after the last limiter: whatever its value, the samples
// that leave for the device (the tap's mains columns) and the master columns stay finite and
// within full scale. Each gain gets an engine of its own, which plays the sine at unity and then
// at that gain for half a second of engine time; the check reads every frame the engine rendered
// (a clean end delivers them all), so neither a reader that lags nor an engine that stalls can
// hide the gain's effect.
TEST(HostileInput, device_samples_stay_finite_and_within_full_scale_whatever_the_hold_gain) {
    for (const double hold : {1e308, 1e30, 10.0}) {
        SCOPED_TRACE(hold);
        Engine e;
        load_sine(e);
        // Started now, from its first frame, so the record plays on past the half second.
        const std::optional<std::uint64_t> now = e.engine_frame();
        ASSERT_TRUE(now);
        e.send_json(Json{{"t", "transport"}, {"deck", 0}, {"pos", 0.0}, {"rate", 1.0}, {"playing", true},
                         {"at", static_cast<double>(*now) / 48000.0}});
        e.send_json(Json{{"t", "param"}, {"node", "hold"}, {"name", "gain"}, {"op", "value"}, {"value", hold}});
        const std::optional<std::uint64_t> held = e.engine_frame();
        ASSERT_TRUE(held);
        ASSERT_TRUE(e.wait_engine_frame(*held + 24000));
        const testsupport::ProcessResult r = e.finish();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_GE(e.tap_frames(), *held + 24000 - *now);
        std::uint64_t bad = 0;
        std::uint64_t full = 0;
        for (const float x : e.tap()) {
            bad += std::isfinite(x) && std::fabs(x) <= 1.0f ? 0 : 1;
            full += std::fabs(x) == 1.0f ? 1 : 0;
        }
        EXPECT_EQ(bad, 0u) << "samples not finite or past full scale";
        // 1e308 is past what a float holds: its samples are not finite before the last guard.
        if (hold < 1e300) { EXPECT_GT(full, 0u) << "a large finite gain clamps to full scale"; }
    }
}

// A trim far out of range is held to [1/16, 16]: the deck's trim (on its position lines) never
// slews past those bounds.
TEST(HostileInput, trim_targets_are_clamped) {
    struct Case {
        double value;
        std::chrono::milliseconds watch;  // unclamped, the low one reaches 0.007 in 2.5 s; the
                                          // high ones jump past 16 in the first quantum
    };
    for (const Case c : {Case{1e-30, std::chrono::milliseconds(2500)}, Case{1e20, std::chrono::milliseconds(400)},
                         Case{1e308, std::chrono::milliseconds(400)}}) {
        SCOPED_TRACE(c.value);
        Engine e;
        load_sine(e, 960000);  // 20 s: still playing after a while at 16 times
        // Started now, from its first frame: without "at" the deck would catch up by the whole
        // engine time, which on a slow machine can use up most of the record before the trim.
        const std::optional<std::uint64_t> now = e.engine_frame();
        ASSERT_TRUE(now);
        e.send_json(Json{{"t", "transport"}, {"deck", 0}, {"pos", 0.0}, {"rate", 1.0}, {"playing", true},
                         {"at", static_cast<double>(*now) / 48000.0}});
        e.read_for(std::chrono::milliseconds(200));
        std::size_t from = e.events().size();
        e.send_json(Json{{"t", "trim"}, {"deck", 0}, {"value", c.value}});
        double low = 1e300;
        double high = 0.0;
        std::size_t seen = 0;
        // At least the watch, and on a busy machine until a position line came (3 s at most).
        for (auto waited = std::chrono::milliseconds(0);
             waited < c.watch || (seen == 0 && waited < std::chrono::seconds(3));
             waited += std::chrono::milliseconds(100)) {
            e.read_for(std::chrono::milliseconds(100));
            for (std::size_t i = from; i < e.events().size(); ++i) {
                const Json& j = e.events()[i].json;
                if (!j.contains("trim") || !j.at("trim").is_number()) { continue; }
                const double trim = j.at("trim").get<double>();
                low = std::min(low, trim);
                high = std::max(high, trim);
                ++seen;
            }
            from = e.events().size();
        }
        ASSERT_GT(seen, 0u) << "no position line";
        EXPECT_GE(low, 1.0 / 16.0 - 1e-9);
        EXPECT_LE(high, 16.0 + 1e-9);
        e.finish();
    }
}

// A line that is not UTF-8 (a file name in another encoding) is refused like any bad line and
// reading goes on.
TEST(HostileInput, a_line_that_is_not_utf8_is_refused_and_reading_goes_on) {
    Engine e;
    const struct {
        const char* name;
        std::string line;
        std::size_t column;
    } cases[] = {
        {"a Latin-1 name", "{\"t\":\"load\",\"deck\":0,\"id\":3,\"path\":\"caf\xe9.flac\"}", 40},
        {"a stray byte outside strings", "\xff{\"t\":\"time\",\"id\":1}", 1},
        {"a cut sequence at the end", "{\"t\":\"time\",\"id\":1}\xe2\x82", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.send(c.line);
        const std::optional<Event> error = e.wait_for("error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->json.at("what"), "bad command: line is not valid UTF-8 at line 1 column " + std::to_string(c.column));
        e.send(R"({"t":"time","id":9})");
        EXPECT_TRUE(e.wait_for("time")) << "reading went on";
    }
    const testsupport::ProcessResult r = e.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The bulk lane refuses such a line the same way and serves the rest of the connection, the
// payload of a refused patch line skipped.
TEST(HostileInput, the_bulk_lane_refuses_a_line_that_is_not_utf8_and_reads_on) {
    Engine e;
    BulkLane bulk(e.hello().json.at("bulk_port").get<std::uint16_t>());
    ASSERT_TRUE(bulk.connected());
    const std::string payload(8, '\x7f');  // two mono frames of a patch line that is refused
    ASSERT_TRUE(bulk.send_raw("\xff{\"t\":\"time\",\"id\":1}\n"));
    ASSERT_TRUE(bulk.send_raw("{\"t\":\"patch\",\"deck\":0,\"tid\":1,\"off\":0,\"frames\":2,\"channels\":1,\"n\":\"\xe9\"}\n" +
                              payload));
    ASSERT_TRUE(bulk.patch(6, 1, 0, {{0.5f}}));
    ASSERT_TRUE(e.read_until([&] { return e.events_of("error").size() >= 3; }));
    e.read_for(100ms);
    std::vector<std::string> said;
    for (const Event& ev : e.events_of("error")) { said.push_back(ev.json.at("what").get<std::string>()); }
    EXPECT_EQ(said, (std::vector<std::string>{"bulk lane: bad line: line is not valid UTF-8 at line 1 column 1",
                                              "bulk lane: bad line: line is not valid UTF-8 at line 1 column 68",
                                              "patch deck 6: no such deck"}));
    EXPECT_EQ(e.finish().exit_code, 0);
}

// Live mode reads the same way: the odd line is refused and the music plays on.
TEST(HostileInput, live_mode_refuses_a_line_that_is_not_utf8_and_reads_on) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    testsupport::PulseServer server(one_desk());
    Engine e({"--device", "Desk"}, server.env());
    ASSERT_EQ(e.hello().json.value("device", ""), "Desk");
    e.send("{\"t\":\"load\",\"deck\":0,\"id\":3,\"path\":\"caf\xe9.flac\"}");
    const std::optional<Event> error = e.wait_for("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->json.at("what"), "bad command: line is not valid UTF-8 at line 1 column 40");
    e.send(R"({"t":"time","id":9})");
    EXPECT_TRUE(e.wait_for("time")) << "reading went on";
    for (const Event& ev : e.events()) { EXPECT_NE(ev.word(), "bye") << ev.line; }
    e.finish();
}

// Live start-up without an output: an audio service that cannot be reached says its own error
// (a server that died leaves its socket behind); a reachable one without a sink is the plain
// case. Both end with status 2 after the error and bye.
TEST(HostileInput, live_start_up_tells_an_unreachable_audio_service_from_one_without_outputs) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    testsupport::TempDir dir;
    const std::string dead = dir.file("native");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(dead.size(), sizeof addr.sun_path);
        std::copy(dead.begin(), dead.end(), addr.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // bound, never listening: what a crashed server leaves
    }
    testsupport::PulseServer empty(testsupport::PulseServer::Options{});
    const struct {
        const char* name;
        testsupport::Env env;
        const char* error;
    } cases[] = {
        {"a dead socket", {{"PULSE_SERVER", "unix:" + dead}},
         "no output device: audio service unreachable: Connection refused"},
        {"a server without sinks", empty.env(), "no output device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::ProcessResult r =
            testsupport::run_process({testsupport::built("bin/auralith")}, {}, std::chrono::seconds(60), c.env);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "{\"t\":\"error\",\"what\":\"" + std::string(c.error) +
                             "\"}\n{\"t\":\"bye\",\"why\":\"device: none\"}\n");
    }
}

// A patch past the frame cap is refused at once, before its payload is skipped; one whose size
// cannot even be formed gets a refusal of its own that says the input ends there, and it does.
TEST(HostileInput, an_oversized_patch_says_its_refusal_before_skipping) {
    {
        Engine e;
        e.send(R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":1099511627776,"channels":2})");
        const std::optional<Event> error = e.wait_for("error", std::chrono::seconds(3));
        ASSERT_TRUE(error) << "no refusal while 8 TiB are skipped";
        EXPECT_EQ(error->json.at("what"), "patch of 1099511627776 frames refused: past 518400000");
        EXPECT_EQ(e.finish().exit_code, 0);
    }
    {
        Engine e;
        e.send(R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":4611686018427387904,"channels":2})");
        const std::optional<Event> error = e.wait_for("error", std::chrono::seconds(3));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->json.at("what"), "patch of 4611686018427387904 frames refused: at 2 planes its payload size "
                                          "cannot be formed (past 2^62 - 1 samples); the input is read no further");
        // The framing is lost: what follows is not read as commands, and the engine ends as at
        // the end of its input, without being told.
        e.send(R"({"t":"time","id":4})");
        EXPECT_FALSE(e.wait_for("time", std::chrono::seconds(1)));
        EXPECT_EQ(e.finish(std::chrono::seconds(10), true).exit_code, 0);
    }
}

// Live mode ends the same way, and says bye: the host is never left without a word.
TEST(HostileInput, live_mode_says_bye_after_a_patch_whose_size_cannot_be_formed) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    testsupport::PulseServer server(one_desk());
    Engine e({"--device", "Desk"}, server.env());
    e.send(R"({"t":"patch","deck":1,"tid":1,"off":0,"frames":18446744073709551615,"channels":1})");
    ASSERT_TRUE(e.wait_for("bye", std::chrono::seconds(10)));
    const std::vector<Event> errors = e.events_of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].json.at("what"), "patch of 18446744073709551615 frames refused: at 1 plane its payload size "
                                         "cannot be formed (past 2^62 - 1 samples); the input is read no further");
    EXPECT_EQ(e.events_of("bye").at(0).json.at("why"), "stdin closed");
    EXPECT_EQ(e.finish(std::chrono::seconds(10), true).exit_code, 0);
}

std::uint64_t resident(Engine& e) {
    const std::uint64_t bytes = e.resident_bytes();
    EXPECT_NE(bytes, 0u) << "the engine is gone";
    return bytes;
}

// How long an empty three-hour record may take to build. An optimised build builds it at once;
// an unoptimised one still passes over each of its samples once, one call each, without writing.
#ifdef NDEBUG
constexpr auto three_hours_build = 3s;
#else
constexpr auto three_hours_build = 120s;
#endif

// A patch line announcing three hours of stereo takes no memory for its samples before they
// arrive, and its payload never lies in memory whole: it is read and handed on in pieces, and
// the reader reads no further while the pieces in flight reach their limit. Here no record
// takes the pieces, so what arrives is let go of as it arrives.
TEST(HostileInput, a_patch_payload_is_never_held_whole) {
    Engine e;
    // Past the engine's start, whose threads still take memory.
    ASSERT_TRUE(e.wait_engine_frame(48000));
    const std::uint64_t base = resident(e);
    e.send(R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":518400000,"channels":2})");
    e.read_for(500ms);
    const std::uint64_t announced = resident(e);
    if (memory_figures) { EXPECT_LT(announced, base + slack) << "memory taken before any sample arrived"; }
    // Large enough that holding it would stand out from what other threads take meanwhile.
    const std::string payload(192 * mib, '\0');
    ASSERT_TRUE(e.send_raw(payload));
    e.read_for(200ms);
    if (memory_figures) { EXPECT_LT(e.peak_resident_bytes(), base + slack) << "the payload was held"; }
    // The payload never completes: the input ends with it, and the engine with the input.
    EXPECT_EQ(e.finish().exit_code, 0);
    // One refusal for the whole patch, however many pieces it came in.
    std::size_t refusals = 0;
    for (const Event& ev : e.events_of("error")) {
        refusals += ev.line.find("no record on the deck") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refusals, 1u);
}

// An "alloc" of three hours answers at once and holds no memory for its silent planes; a
// patch at its very end plays, and the record is let go of without a fault.
TEST(HostileInput, a_three_hour_alloc_answers_at_once_and_costs_memory_only_where_patched) {
    Engine e;
    const std::uint64_t base = resident(e);
    constexpr std::uint64_t frames = 518400000;
    e.send_json(Json{{"t", "param"}, {"node", "deckGain0"}, {"name", "gain"}, {"op", "value"}, {"value", 1.0}});
    e.send_json(Json{{"t", "param"}, {"node", "strip0"}, {"name", "fader"}, {"op", "value"}, {"value", 1.0}});
    e.send_json(Json{{"t", "alloc"}, {"deck", 0}, {"id", 5}, {"frames", frames}, {"rate", 48000}});
    e.send(R"({"t":"time","id":1})");
    // Filling 4 GiB of zeros took many seconds and held every later command.
    const std::optional<Event> loaded = e.wait_for("loaded", three_hours_build);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->json.at("frames"), frames);
    ASSERT_TRUE(e.wait_for("time", 3s));
    if (memory_figures) { EXPECT_LT(resident(e), base + slack) << "silent planes hold memory"; }

    constexpr std::uint64_t tail = 96000;
    const std::vector<float> s = testsupport::sine(tail, 440.0, 48000.0, 0.5);
    ASSERT_TRUE(e.patch(0, 5, frames - tail, {s, s}));
    // Started from the patched part now: "at" is the engine time of a time reply.
    const std::optional<std::uint64_t> now = e.engine_frame();
    ASSERT_TRUE(now);
    e.send_json(Json{{"t", "transport"}, {"deck", 0}, {"pos", static_cast<double>(frames - tail) / 48000.0},
                     {"rate", 1.0}, {"playing", true}, {"at", static_cast<double>(*now) / 48000.0}});
    // Half a second of engine time after the start, and the tap up to it (the tap's frames count
    // from the engine's first; before the start the deck was silent).
    ASSERT_TRUE(e.wait_engine_frame(*now + 24000));
    ASSERT_TRUE(e.wait_tap_frames(*now + 24000));
    float peak = 0.0f;
    for (std::uint64_t i = 0; i < e.tap().size(); i += 4) { peak = std::max(peak, std::fabs(e.tap()[i])); }
    EXPECT_GT(peak, 0.05f) << "the patched end of the record plays";
    if (memory_figures) { EXPECT_LT(resident(e), base + slack); }

    e.send(R"({"t":"unload","deck":0})");
    e.send(R"({"t":"time","id":2})");
    ASSERT_TRUE(e.wait_for("time"));
    const testsupport::ProcessResult r = e.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A patch that cannot land (no record on the deck, a tid that is not the deck's record, an
// offset at or past the record's end) says one line, on standard input and on the bulk lane; a
// patch that lands says nothing.
TEST(HostileInput, a_patch_that_cannot_land_says_why) {
    Engine e;
    e.send_json(Json{{"t", "alloc"}, {"deck", 0}, {"id", 5}, {"frames", 1000}, {"rate", 48000}});
    ASSERT_TRUE(e.wait_for("loaded"));
    BulkLane bulk(e.hello().json.at("bulk_port").get<std::uint16_t>());
    ASSERT_TRUE(bulk.connected());
    const struct {
        const char* name;
        bool on_bulk_lane;
        std::uint64_t deck, tid, off;
        const char* error;  // empty: nothing is said
    } cases[] = {
        {"a patch that lands", false, 0, 5, 990, ""},
        {"a stale tid", false, 0, 4, 0, "patch deck 0: tid 4 is not the deck's record (id 5)"},
        {"an offset at the end", false, 0, 5, 1000, "patch deck 0: offset 1000 is past the record's end (1000 frames)"},
        {"an offset far past the end", false, 0, 5, 1u << 31,
         "patch deck 0: offset 2147483648 is past the record's end (1000 frames)"},
        {"an empty deck", false, 2, 5, 0, "patch deck 2: no record on the deck"},
        {"a stale tid on the bulk lane", true, 0, 9, 0, "patch deck 0: tid 9 is not the deck's record (id 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = e.events().size();
        const std::vector<float> samples(16, 0.25f);
        ASSERT_TRUE(c.on_bulk_lane ? bulk.patch(c.deck, c.tid, c.off, {samples, samples})
                                   : e.patch(c.deck, c.tid, c.off, {samples, samples}));
        // The patch reaches the rendering thread a pass or two later: wait for its answer, or
        // for a while when none is due.
        const auto errors_since = [&] {
            std::vector<std::string> said;
            for (std::size_t i = before; i < e.events().size(); ++i) {
                if (e.events()[i].word() == "error") { said.push_back(e.events()[i].json.at("what").get<std::string>()); }
            }
            return said;
        };
        if (std::string_view(c.error).empty()) {
            e.read_for(300ms);
            EXPECT_EQ(errors_since(), std::vector<std::string>{});
        } else {
            ASSERT_TRUE(e.read_until([&] { return !errors_since().empty(); }));
            e.read_for(100ms);
            EXPECT_EQ(errors_since(), std::vector<std::string>{c.error});
        }
    }
    EXPECT_EQ(e.finish().exit_code, 0);
}

// A "mic" line naming a rate that no device or host runs at is refused with a line, before any
// ring is sized from it; the engine plays on and a rate inside the span opens the microphone.
TEST(HostileInput, mic_rates_outside_the_span_are_refused_and_the_engine_plays_on) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    testsupport::PulseServer server(one_desk());
    Engine e({"--device", "Desk"}, server.env());
    for (const std::uint64_t rate : {std::uint64_t{4294967295}, std::uint64_t{3000000000}, std::uint64_t{768001},
                                     std::uint64_t{999}, std::uint64_t{1}}) {
        SCOPED_TRACE(rate);
        const std::size_t before = e.events_of("error").size();
        for (const bool fed : {true, false}) {
            e.send_json(Json{{"t", "mic"}, {"on", true}, {"fed", fed}, {"rate", rate}});
        }
        ASSERT_TRUE(e.read_until([&] { return e.events_of("error").size() >= before + 2; }, 10s));
        for (std::size_t i = before; i < before + 2; ++i) {
            EXPECT_EQ(e.events_of("error")[i].json.at("what"),
                      "mic: rate " + std::to_string(rate) + " Hz refused: outside 1000 to 768000");
        }
    }
    EXPECT_TRUE(e.events_of("micup").empty());
    // The engine plays on: its output keeps coming, and the span's ends are taken.
    const std::uint64_t tapped = e.tap_frames();
    ASSERT_TRUE(e.wait_tap_frames(tapped + 24000, 20s)) << "the output stopped";
    for (const std::uint64_t rate : {768000, 1000}) {
        e.send_json(Json{{"t", "mic"}, {"on", true}, {"fed", true}, {"rate", rate}});
        const std::optional<Event> up = e.wait_for("micup");
        ASSERT_TRUE(up);
        EXPECT_EQ(up->json.at("rate"), std::max<std::uint64_t>(rate, 8000));
    }
    for (const Event& ev : e.events()) { EXPECT_NE(ev.word(), "bye") << ev.line; }
    const testsupport::ProcessResult r = e.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(e.events_of("bye").size(), 1u);
}

// A WAV whose header declares 0xFFFFFFF0 bytes of data at the head of an 8 GiB file (sparse: it
// costs no disk) is refused at once, and a small FLAC sent 0.2 s later on another deck loads
// meanwhile. The header used to hold the loader for half a minute while the decoder looked for
// chunks through the zeros past the declared end, and every other load waited behind it.
TEST(HostileInput, a_huge_wav_header_holds_up_no_load) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    const std::string ffmpeg = testsupport::program_path("ffmpeg");
    if (ffmpeg.empty()) { GTEST_SKIP() << "ffmpeg is not installed"; }
    testsupport::TempDir dir;
    // 16-bit stereo at 44.1 kHz: 0xFFFFFFF0 bytes are 1073741820 frames, past the three hours.
    const std::string header("RIFF\xff\xff\xff\xff" "WAVEfmt \x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0"
                             "data\xf0\xff\xff\xff", 44);
    const std::string wav = dir.write("huge.wav", header);
    std::filesystem::resize_file(wav, std::uintmax_t{8} << 30);
    const std::string flac = dir.file("short.flac");
    const testsupport::ProcessResult made = testsupport::run_process(
        {ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3",
         "-ac", "2", "-c:a", "flac", flac});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    testsupport::PulseServer server(one_desk());
    Engine e({"--device", "Desk"}, server.env());
    const auto start = std::chrono::steady_clock::now();
    e.send_json(Json{{"t", "load"}, {"deck", 0}, {"id", 1}, {"path", wav}});
    e.read_for(200ms);
    e.send_json(Json{{"t", "load"}, {"deck", 1}, {"id", 2}, {"path", flac}});
    const std::optional<Event> loaded = e.wait_for("loaded", 10s);
    ASSERT_TRUE(loaded) << "the FLAC waited";
    const auto flac_at = loaded->seen - start;
    EXPECT_EQ(loaded->json.at("deck"), 1);
    EXPECT_EQ(loaded->json.at("frames"), 3 * 44100);
    ASSERT_TRUE(e.read_until([&] { return !e.events_of("error").empty(); }, 10s)) << "the WAV held the loader";
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.events_of("error")[0].json.at("what").get<std::string>().rfind("load deck 0: too long: ", 0), 0u)
        << e.events_of("error")[0].line;
    // The fault took 30 s and more; a loaded machine answers both well within this.
    EXPECT_LT(took, 10s);
    std::printf("huge WAV refused after %lld ms, FLAC on deck 1 loaded %lld ms after the first load line\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flac_at).count()));
    const testsupport::ProcessResult r = e.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// 200 "cueout" lines in a burst are answered truthfully: the device is there, and the one answer
// (for the last line, which replaces every earlier one) says it plays. The burst used to open
// 200 connections to the audio service at once; those past its limit were refused, and the
// device looked missing.
TEST(HostileInput, a_burst_of_cueout_lines_is_answered_for_the_last_truthfully) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    testsupport::PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}, {"stage", "Stage", "float32le", 48000, 2, ""},
               {"booth", "Booth", "float32le", 48000, 2, ""}};
    o.default_sink = "desk";
    testsupport::PulseServer server(o);
    Engine e({"--device", "Desk"}, server.env());
    std::string burst;
    for (int i = 0; i < 199; ++i) { burst += std::string(R"({"t":"cueout","device":")") + (i % 2 ? "Booth" : "Stage") + "\"}\n"; }
    burst += R"({"t":"cueout","device":"Stage","pair":0})" "\n";
    ASSERT_TRUE(e.send_raw(burst));
    const auto answered = [&] { return e.events_of("cueup").size() + e.events_of("cuefail").size(); };
    ASSERT_TRUE(e.read_until([&] { return answered() >= 1; }, 30s));
    e.read_for(1500ms);  // an answer to an earlier line would have come by now
    ASSERT_EQ(answered(), 1u) << (e.events_of("cuefail").empty() ? "" : e.events_of("cuefail")[0].line);
    ASSERT_EQ(e.events_of("cueup").size(), 1u);
    EXPECT_EQ(e.events_of("cueup")[0].json.at("device"), "Stage");
    const testsupport::ProcessResult r = e.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A bulk client that trickles a byte at a time, or three that connect and say nothing, keep no
// other client waiting: the next one is served within a few seconds.
TEST(HostileInput, a_trickling_bulk_client_keeps_no_other_waiting) {
    Engine e;
    const std::uint16_t port = e.hello().json.at("bulk_port").get<std::uint16_t>();
    BulkLane trickle(port);
    ASSERT_TRUE(trickle.connected());
    std::vector<std::unique_ptr<BulkLane>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<BulkLane>(port));
        ASSERT_TRUE(silent.back()->connected());
    }
    // The trickling client stops one byte into its patch's four bytes of payload.
    ASSERT_TRUE(trickle.send_raw(R"({"t":"patch","deck":6,"tid":1,"off":0,"frames":1,"channels":1})" "\n"));
    ASSERT_TRUE(trickle.send_raw(std::string(1, '\0')));
    BulkLane next(port);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.patch(7, 1, 0, {{0.5f}}));
    ASSERT_TRUE(e.read_until([&] { return !e.events_of("error").empty(); }, 3s)) << "the next client waited";
    EXPECT_EQ(e.events_of("error")[0].json.at("what"), "patch deck 7: no such deck");
    ASSERT_TRUE(trickle.send_raw(std::string(3, '\0')));
    // The trickled patch is whole now and answered too.
    ASSERT_TRUE(e.read_until([&] { return e.events_of("error").size() >= 2; }, 5s));
    EXPECT_EQ(e.events_of("error")[1].json.at("what"), "patch deck 6: no such deck");
    const testsupport::ProcessResult r = e.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace auralith::harness
