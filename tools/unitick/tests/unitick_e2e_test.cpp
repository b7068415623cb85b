// unitick through its real command line against a private PulseAudio server: the replies, the
// aggregate's two halves, the defaults, and what happens when a member goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "testsupport/process.h"
#include "testsupport/pulse_server.h"

namespace {

using testsupport::ProcessResult;
using testsupport::PulseServer;

// This is the listed description of one sink. It carries the "Default - " prefix and the trailing
// vendor and product pair that norm strips, so typed names must match through norm.
const char* const deskbox = "Default - Deskbox 2x2 USB (0a1b:2C3d)";

class UnitickPulse : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp marks the test skipped, and its body does not run.
        if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
        PulseServer::Options o;
        // There are three two-channel sinks; two of them have descriptions that both contain
        // "Monitor", so the matching cases below can tell them apart.
        o.sinks = {{"deskbox", deskbox, "float32le", 48000, 2, "usb"},
                   {"studio", "Studio Monitor", "float32le", 48000, 2, ""},
                   {"monitor", "Monitor", "float32le", 48000, 2, ""}};
        // The studio sink is the default output before any run, which privateLeavesTheDefaults
        // checks is left alone.
        o.default_sink = "studio";
        o.sine_source = true;
        o.keep_alive = false;
        server_ = std::make_unique<PulseServer>(o);
        // Making the sine source the default input gives the tests a known input default to see
        // kept or given back.
        server_->pactl({"set-default-source", "mic"});
        // The microphone's description is not fixed by the options, so it is read from the
        // server's own listing.
        mic_ = server_->pactl({"list", "sources"}).out;
        // The sine source's description, as the server gives it.
        const std::size_t at = mic_.find("Name: mic");
        const std::size_t d = mic_.find("Description: ", at);
        // The value starts 13 characters after d, the length of "Description: ", and runs to the
        // end of that line.
        mic_ = mic_.substr(d + 13, mic_.find('\n', d) - d - 13);
    }

    // Runs the built tool with the given arguments against this test's private server, allowing up
    // to 30 seconds.
    ProcessResult unitick(std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::built("tools/unitick/unitick"));
        return testsupport::run_process(args, {}, std::chrono::seconds(30), server_->env());
    }
    // Returns pactl's output with trailing newlines dropped, so a one-line answer compares equal
    // to a bare name.
    std::string pactlLine(const std::vector<std::string>& args) {
        std::string out = server_->pactl(args).out;
        while (!out.empty() && out.back() == '\n') { out.pop_back(); }
        return out;
    }
    // Builds the three status lines shown while the aggregate is both defaults; only the third
    // line's text varies.
    std::string statusLines(const std::string& third) {
        return "default input : Skiv Unitick\ndefault output: Skiv Unitick\nunitick       : " + third + "\n";
    }

    std::unique_ptr<PulseServer> server_;
    std::string mic_;  // the microphone's name
};

TEST_F(UnitickPulse, listIsExact) {
    const ProcessResult r = unitick({"list", "--json"});
    EXPECT_EQ(r.exit_code, 0);
    // Each line holds the name, then "in N / out M", then the uid. The three sinks come before the
    // source.
    EXPECT_EQ(r.out, std::string(deskbox) + "\t in 0 / out 2\tsink:deskbox\n" +
                         "Studio Monitor\t in 0 / out 2\tsink:studio\n" + "Monitor\t in 0 / out 2\tsink:monitor\n" +
                         mic_ + "\t in 1 / out 0\tsource:mic\n");
    // The keys appear in bytewise order (in, name, out, uid) because Json::dump sorts them.
    EXPECT_EQ(unitick({"--json", "list"}).out,
              R"({"devices":[{"in":0,"name":")" + std::string(deskbox) +
                  R"(","out":2,"uid":"sink:deskbox"},{"in":0,"name":"Studio Monitor","out":2,"uid":"sink:studio"},)"
                  R"({"in":0,"name":"Monitor","out":2,"uid":"sink:monitor"},{"in":1,"name":")" +
                  mic_ + R"(","out":0,"uid":"source:mic"}],"ok":true})" "\n");
}

// One typed name and whether it names the microphone or the interface.
struct FindCase {
    const char* typed;
    bool input;
    std::string want;  // the matched name, or the failure
};

// A match is more than equality: "monitor" picks "Monitor" over "Studio Monitor", while "the
// studio monitor rack" still finds "Studio Monitor". A name made of white space normalises to
// empty and matches nothing.
TEST_F(UnitickPulse, typedNamesFindDevices) {
    const FindCase cases[] = {
        {"deskbox 2x2 usb", false, deskbox},
        {"DESKBOX 2x2 USB (0A1B:2c3d)", false, deskbox},
        {"default - deskbox 2x2 usb", false, deskbox},
        {"deskbox", false, deskbox},
        {"monitor", false, "Monitor"},
        {"studio", false, "Studio Monitor"},
        {"the studio monitor rack", false, "Studio Monitor"},
        {"Studio Monitor", true, "no microphone matches \"Studio Monitor\""},
        {"nothing like it", false, "no output matches \"nothing like it\""},
        {"   ", false, "no output matches \"   \""},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.typed);
        // An input case pairs the typed name with "studio" as interface; an output case pairs mic_
        // with the typed name. Every run is --private.
        const ProcessResult r = c.input ? unitick({"create", "--private", c.typed, "studio"})
                                        : unitick({"create", "--private", mic_, c.typed});
        // Failures are told apart by their "no " start: exit 1 and the message on stderr.
        if (c.want.starts_with("no ")) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, c.want + "\n");
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // Success is read from the "(clock)" part of the reply, which carries the device's
            // listed name, not the typed one.
            EXPECT_NE(r.out.find("+ \"" + c.want + "\" (clock)"), std::string::npos) << r.out;
        }
    }
}

TEST_F(UnitickPulse, createMakesOneDeviceAndTheDefaults) {
    const ProcessResult built = unitick({"--json", "create", mic_, "deskbox"});
    EXPECT_EQ(built.exit_code, 0) << built.err;
    // "in":1 and "out":2 are the sine source's single channel and the deskbox sink's two;
    // "private" is false because --private was not given.
    EXPECT_EQ(built.out, R"({"changed":true,"clock":")" + std::string(deskbox) + R"(","in":1,"mic":")" + mic_ +
                             R"(","name":"Skiv Unitick","ok":true,"out":2,"private":false,"uid":"skiv-unitick"})" "\n");
    // The aggregate's output half is the sink named after its uid, and its input half is the
    // source with ".in" added.
    EXPECT_EQ(pactlLine({"get-default-sink"}), "skiv-unitick");
    EXPECT_EQ(pactlLine({"get-default-source"}), "skiv-unitick.in");
    EXPECT_EQ(unitick({"status"}).out, statusLines("built and in use"));
    const ProcessResult list = unitick({"list"});
    // The aggregate is listed once under its own uid with both halves' counts, never as a separate
    // "sink:" entry.
    EXPECT_NE(list.out.find("Skiv Unitick\t in 1 / out 2\tskiv-unitick\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("sink:skiv"), std::string::npos) << list.out;

    // Nothing to change means no wait at all: the run takes about as long as a plain "status"
    // (measured alongside, so a busy machine slows both), far from the shortest wait (300 ms).
    // The best of three of each, as any one run may be stalled on a busy machine.
    const auto wall = [&](const std::vector<std::string>& args) {
        // Starting at the largest duration makes the first run always the best so far.
        auto best = std::chrono::steady_clock::duration::max();
        ProcessResult last;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            last = unitick(args);
            best = std::min(best, std::chrono::steady_clock::now() - start);
        }
        return std::make_pair(best, last);
    };
    const auto plain = wall({"status"}).first;
    // The same create again is expected to answer "kept" and change nothing.
    const auto [took, kept] = wall({"create", mic_, "deskbox"});
    EXPECT_EQ(kept.out, "kept Skiv Unitick: mic \"" + mic_ + "\" (drift-corrected, input 1) + \"" + deskbox +
                            "\" (clock)\nin 1 / out 2 channels; the default input and output\n");
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds slow every query far more than a plain run; the fake layer's test counts
    // the waits exactly in every build.
    EXPECT_LT(took, plain + std::chrono::milliseconds(250));
#else
    (void)took;
    (void)plain;
#endif
    // A repeated create reports "changed":false in JSON.
    EXPECT_NE(unitick({"--json", "create", mic_, "deskbox"}).out.find(R"("changed":false)"), std::string::npos);

    // Naming the aggregate itself as both the microphone and the interface keeps it instead of
    // failing.
    const ProcessResult own = unitick({"create", "Skiv Unitick", "skiv unitick"});
    EXPECT_EQ(own.out.substr(0, 4), "kept") << own.out << own.err;

    const ProcessResult rebuilt = unitick({"create", mic_, "studio"});
    EXPECT_EQ(rebuilt.out.substr(0, 5), "built") << rebuilt.err;
    EXPECT_NE(rebuilt.out.find("quit and reopen the app, then TALK.\n"), std::string::npos);
    EXPECT_EQ(unitick({"status"}).out, statusLines("built and in use"));
    EXPECT_NE(server_->pactl({"list", "sinks"}).out.find("aggregate.clock = \"sink:studio\""), std::string::npos);
}

TEST_F(UnitickPulse, privateLeavesTheDefaults) {
    // --private may stand between the two names, and a trailing extra argument still lets the
    // command succeed.
    const ProcessResult r = unitick({"create", mic_, "--private", "deskbox", "extra"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "built Skiv Unitick: mic \"" + mic_ + "\" (drift-corrected, input 1) + \"" + deskbox +
                         "\" (clock)\nin 1 / out 2 channels; the system's defaults untouched\n");
    // Both defaults are still the ones set in SetUp.
    EXPECT_EQ(pactlLine({"get-default-sink"}), "studio");
    EXPECT_EQ(pactlLine({"get-default-source"}), "mic");
    // The aggregate exists even though it is not the default.
    EXPECT_NE(pactlLine({"list", "short", "sinks"}).find("skiv-unitick"), std::string::npos);
    EXPECT_EQ(unitick({"status"}).out, "default input : " + mic_ +
                                           "\ndefault output: Studio Monitor\nunitick       : built, not the default -- " +
                                           mic_ + " + " + deskbox + " (clock)\n");
}

TEST_F(UnitickPulse, aLostMemberShowsMissing) {
    ASSERT_EQ(unitick({"create", mic_, "deskbox"}).exit_code, 0);
    // Unloading the module that provides the sine source removes the microphone, while the
    // aggregate sink stays.
    const int sine = server_->module_named("module-sine-source");
    ASSERT_GE(sine, 0);
    ASSERT_EQ(server_->pactl({"unload-module", std::to_string(sine)}).exit_code, 0);
    const ProcessResult text = unitick({"status"});
    // rfind takes the last status line, the aggregate's own.
    const std::string third = text.out.substr(text.out.rfind("unitick       : "));
    EXPECT_EQ(third, "unitick       : built, not the default -- MISSING source:mic + " + std::string(deskbox) +
                         " (clock)\n");
    const ProcessResult json = unitick({"--json", "status"});
    // The lost member keeps its uid but shows an empty name and "present":false.
    EXPECT_NE(json.out.find(R"("mic":{"name":"","present":false,"uid":"source:mic"})"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("built":true)"), std::string::npos);
    // Half an aggregate is rebuilt, not kept: with the microphone gone there is nothing to build with.
    EXPECT_EQ(unitick({"create", "Skiv Unitick", "deskbox"}).err, "no microphone matches \"Skiv Unitick\"\n");
}

// Undo gives back the input and output defaults, removes the aggregate, and is harmless when
// repeated.
TEST_F(UnitickPulse, undoGivesTheDefaultsBack) {
    ASSERT_EQ(unitick({"create", mic_, "deskbox"}).exit_code, 0);
    const ProcessResult r = unitick({"undo"});
    EXPECT_EQ(r.exit_code, 0);
    // The restored output is the deskbox, the aggregate's interface, not the studio sink that was
    // the default before create.
    EXPECT_EQ(r.out, "removed Skiv Unitick\ndefault input : " + mic_ + "\ndefault output: " + deskbox +
                         "\nunitick       : not built\n");
    EXPECT_EQ(pactlLine({"list", "short", "sinks"}).find("skiv-unitick"), std::string::npos);
    // A second undo still exits 0 and only reports that there is nothing to undo.
    const ProcessResult again = unitick({"undo"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "nothing to undo: Skiv Unitick is not built\n");
    EXPECT_EQ(unitick({"--json", "undo"}).out, "{\"changed\":false,\"ok\":true}\n");

    ASSERT_EQ(unitick({"create", mic_, "deskbox"}).exit_code, 0);
    EXPECT_EQ(unitick({"--json", "undo"}).out,
              R"({"changed":true,"ok":true,"restored":{"input":")" + mic_ + R"(","output":")" + deskbox + "\"}}\n");
}

// Runs started together: one builds, the others find it and keep it, and there is only ever one
// aggregate; undone together, one removes it and the others find nothing to undo.
TEST_F(UnitickPulse, concurrentRunsLeaveOneAggregate) {
    // All three processes start before any is waited on, so they run together. Their first output
    // words are sorted, so the check does not depend on which run won.
    const auto together = [&](const std::vector<std::string>& args) {
        std::vector<std::unique_ptr<testsupport::Child>> runs;
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> argv{testsupport::built("tools/unitick/unitick")};
            argv.insert(argv.end(), args.begin(), args.end());
            runs.push_back(std::make_unique<testsupport::Child>(argv, server_->env()));
        }
        std::vector<std::string> firstWords;
        for (auto& run : runs) {
            const ProcessResult r = run->wait(std::chrono::seconds(30));
            EXPECT_EQ(r.exit_code, 0) << r.err;
            firstWords.push_back(r.out.substr(0, r.out.find(' ')));
        }
        std::sort(firstWords.begin(), firstWords.end());
        return firstWords;
    };
    // Counts every occurrence of "skiv-unitick" in a short listing, so a name like
    // "skiv-unitick.in" counts as well.
    const auto count = [&](const char* kind) {
        const std::string list = server_->pactl({"list", "short", kind}).out;
        int n = 0;
        for (std::size_t at = list.find("skiv-unitick"); at != std::string::npos; at = list.find("skiv-unitick", at + 1)) {
            ++n;
        }
        return n;
    };
    // Eight rounds give the races several chances to show.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // After sorting, "built" comes before "kept": exactly one run builds.
        EXPECT_EQ(together({"create", mic_, "deskbox"}), (std::vector<std::string>{"built", "kept", "kept"}));
        EXPECT_EQ(count("sinks"), 1);
        EXPECT_EQ(count("sources"), 2);  // the microphone half and the output half's monitor
        EXPECT_EQ(pactlLine({"get-default-sink"}), "skiv-unitick");
        // Sorted, "nothing" comes before "removed": exactly one run removes.
        EXPECT_EQ(together({"undo"}), (std::vector<std::string>{"nothing", "nothing", "removed"}));
        EXPECT_EQ(count("sinks"), 0);
        EXPECT_EQ(count("sources"), 0);
    }
}

struct CliFailure {
    std::vector<std::string> args;
    std::string text;
    std::string json;  // the text as a JSON string
};

// Each failure must give exit 1, the message on stderr and nothing on stdout. With a leading
// --json, the same text comes on stdout as a JSON error.
TEST_F(UnitickPulse, failuresOnStderrOrAsJson) {
    const std::string usage = "usage: [--json] list | status | create [--private] <mic> <interface> | undo";
    // The json column differs from the text only by escaped quotes. The missing-argument case
    // names its own usage line.
    const CliFailure cases[] = {
        {{}, usage, usage},
        {{"List"}, "unknown command \"List\"", R"(unknown command \"List\")"},
        {{"create", "--private", "mic"}, "create [--private] <mic name> <interface name>",
         "create [--private] <mic name> <interface name>"},
        {{"create", "nothing", "deskbox"}, "no microphone matches \"nothing\"", R"(no microphone matches \"nothing\")"},
        {{"create", mic_, "nothing"}, "no output matches \"nothing\"", R"(no output matches \"nothing\")"},
    };
    for (const CliFailure& c : cases) {
        SCOPED_TRACE(c.text);
        const ProcessResult text = unitick(c.args);
        EXPECT_EQ(text.exit_code, 1);
        EXPECT_EQ(text.err, c.text + "\n");
        EXPECT_EQ(text.out, "");
        // --json is put first, where it is read as the output form.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        const ProcessResult json = unitick(args);
        EXPECT_EQ(json.exit_code, 1);
        EXPECT_EQ(json.out, "{\"error\":\"" + c.json + "\",\"ok\":false}\n");
    }
}

TEST(UnitickNoServer, everyCommandSaysTheServiceIsUnreachable) {
    // PULSE_SERVER points at a socket path that does not exist, so connecting fails.
    const testsupport::Env env{{"PULSE_SERVER", "unix:/nonexistent/pulse/native"}};
    // create is left out; list, status and undo each have to report the unreachable service.
    for (const std::string cmd : {"list", "status", "undo"}) {
        SCOPED_TRACE(cmd);
        const std::string path = testsupport::built("tools/unitick/unitick");
        const ProcessResult text = testsupport::run_process({path, cmd}, {}, std::chrono::seconds(10), env);
        EXPECT_EQ(text.exit_code, 1);
        EXPECT_EQ(text.err, "the audio service is not reachable\n");
        const ProcessResult json = testsupport::run_process({path, "--json", cmd}, {}, std::chrono::seconds(10), env);
        EXPECT_EQ(json.out, "{\"error\":\"the audio service is not reachable\",\"ok\":false}\n");
    }
}

}  // namespace
