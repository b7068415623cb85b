// unitick's commands over the fake device layer: the steps and waits of create and undo, the
// failures that only a scripted backend gives, and the reachability rule. The real command line
// on a real audio server is in tests/.
#include "unitick/unitick.h"

#include <gtest/gtest.h>

#include "platform/audio/fake_host.h"
#include "unitick/devices.h"

namespace unitick {
namespace {

using platform::audio::DeviceInfo;
using platform::audio::FakeHost;
using platform::audio::StreamConfig;

// code stays -1 unless run returns. waits_ms collects every requested sleep in order, because the
// test's Io records waits instead of sleeping.
struct Outcome {
    int code = -1;
    std::string out, err;
    std::vector<int> waits_ms;
};

class UnitickFake : public ::testing::Test {
protected:
    // The two Deskbox devices share card 7, which is what the one-device-for-both test relies on.
    // The defaults start on Studio Monitor and Desk Mic.
    void SetUp() override {
        add("sink:box", "Default - Deskbox 2x2 USB (0a1b:2C3d)", true, 2, 7);
        add("sink:studio", "Studio Monitor", true, 2);
        add("source:mic", "Desk Mic", false, 1);
        add("source:box-in", "Deskbox 2x2 USB", false, 2, 7);
        host.set_default_output("sink:studio");
        host.set_default_input("source:mic");
    }

    // A device of one direction with ch channels.
    void add(const std::string& id, const std::string& name, bool output, std::uint16_t ch,
             std::optional<std::uint32_t> card = std::nullopt) {
        FakeHost::Device d;
        d.info = DeviceInfo{id, name, output, !output};
        d.card = card;
        (output ? d.output_config : d.input_config) = StreamConfig{48000, ch};
        host.add_device(d);
    }

    Outcome invoke(std::vector<std::string> args) {
        // run expects the program path first, so one is prepended to every call.
        args.insert(args.begin(), "unitick");
        Outcome r;
        const Io io{[&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; },
                    [&](int ms) { r.waits_ms.push_back(ms); }};
        r.code = unitick::run(args, host, io);
        return r;
    }

    FakeHost host;
};

// Lower-case partial names are expected to match. The recorded calls show the default output set
// before the default input, and the waits are 700 after building and 300 after the defaults.
TEST_F(UnitickFake, createSwitchesOutputBeforeInputAndWaits) {
    const Outcome r = invoke({"create", "desk mic", "deskbox"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "built Skiv Unitick: mic \"Desk Mic\" (drift-corrected, input 1) + \"Default - Deskbox 2x2 USB "
              "(0a1b:2C3d)\" (clock)\nin 1 / out 2 channels; the default input and output\n"
              "quit and reopen the app, then TALK.\n");
    EXPECT_EQ(r.waits_ms, (std::vector<int>{700, 300}));
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"create skiv-unitick", "default output sink:skiv-unitick",
                                                      "default input source:skiv-unitick.in"}));
}

// The first private create builds (700, 300). The identical second one keeps and waits never. The
// third changes the output, so it destroys (300), builds (700) and moves the defaults (300).
TEST_F(UnitickFake, rebuildWaitsAfterDestroyAndKeepWaitsNever) {
    ASSERT_EQ(invoke({"create", "--private", "desk mic", "deskbox"}).waits_ms, (std::vector<int>{700, 300}));
    const Outcome kept = invoke({"create", "--private", "desk mic", "deskbox"});
    EXPECT_TRUE(kept.waits_ms.empty());
    EXPECT_EQ(kept.out.substr(0, 4), "kept");
    const Outcome other = invoke({"--json", "create", "desk mic", "studio"});
    EXPECT_EQ(other.waits_ms, (std::vector<int>{300, 700, 300}));
    EXPECT_EQ(other.out,
              R"({"changed":true,"clock":"Studio Monitor","in":1,"mic":"Desk Mic","name":"Skiv Unitick","ok":true,)"
              R"("out":2,"private":false,"uid":"skiv-unitick"})"
              "\n");
    // Index 1 is the destroy because the private creates before it made only one call, their
    // create.
    EXPECT_EQ(host.calls().at(1), "destroy skiv-unitick");
}

// Each duplex device has both directions. id[7] is the letter after "duplex:", so the names become
// "Duplex a" and "Duplex b".
TEST_F(UnitickFake, swappedMembersAreRebuilt) {
    for (const char* id : {"duplex:a", "duplex:b"}) {
        FakeHost::Device d;
        d.info = DeviceInfo{id, std::string("Duplex ") + id[7], true, true};
        d.output_config = StreamConfig{48000, 2};
        d.input_config = StreamConfig{48000, 2};
        host.add_device(d);
    }
    ASSERT_EQ(invoke({"create", "--private", "duplex a", "duplex b"}).code, 0);
    const Outcome swapped = invoke({"create", "--private", "duplex b", "duplex a"});
    EXPECT_EQ(swapped.out.substr(0, 5), "built");
    EXPECT_EQ(host.aggregates().at(0).members, (std::vector<std::string>{"duplex:b", "duplex:a"}));
    // Repeating the swapped order now matches the member list exactly and is kept.
    EXPECT_EQ(invoke({"create", "--private", "duplex b", "duplex a"}).out.substr(0, 4), "kept");
}

// The shared card makes both names resolve to one device, so the run fails before any call reaches
// the host.
TEST_F(UnitickFake, oneCardIsOneDeviceForBoth) {
    const Outcome r = invoke({"create", "deskbox", "deskbox"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "\"Deskbox 2x2 USB\" is already one device for both\n");
    EXPECT_TRUE(host.calls().empty());
}

// Undo returns the output to the clock member and the input to the mic member, then removes the
// aggregate, with waits of 300 before removal and 200 after.
TEST_F(UnitickFake, undoGivesDefaultsBackThenRemoves) {
    ASSERT_EQ(invoke({"create", "desk mic", "deskbox"}).code, 0);
    const Outcome r = invoke({"--json", "undo"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              R"x({"changed":true,"ok":true,"restored":{"input":"Desk Mic","output":"Default - Deskbox 2x2 USB (0a1b:2C3d)"}})x"
              "\n");
    EXPECT_EQ(r.waits_ms, (std::vector<int>{300, 200}));
    const std::vector<std::string> calls = host.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"default output sink:box", "default input source:mic", "destroy skiv-unitick"}));
}

// A private create never moved the defaults, so giveBack finds neither default on the aggregate
// and "restored" is empty.
TEST_F(UnitickFake, undoRestoresNothingWhenDefaultsMovedOn) {
    ASSERT_EQ(invoke({"create", "--private", "desk mic", "deskbox"}).code, 0);
    const Outcome r = invoke({"--json", "undo"});
    EXPECT_EQ(r.out, "{\"changed\":true,\"ok\":true,\"restored\":{}}\n");
}

// One scripted backend failure, the command to run under it, and the message expected in both
// modes.
struct FailCase {
    const char* name;
    FakeHost::AggregateScript script;
    std::vector<std::string> args;  // after a successful private create
    std::string text;
};

// Each case runs in text and JSON. Before each run the script is cleared, any old aggregate
// undone, and a private Deskbox aggregate built. The create cases name studio, so they must
// rebuild and reach the create step. The default cases keep the aggregate and reach the default
// step, because the private create left the defaults alone.
TEST_F(UnitickFake, scriptedFailuresAsTextAndJson) {
    FakeHost::AggregateScript create_fails;
    create_fails.create_status = 14;
    FakeHost::AggregateScript create_empty;
    create_empty.create_gives_nothing = true;
    FakeHost::AggregateScript output_fails;
    output_fails.set_output_status = 1;
    FakeHost::AggregateScript input_fails;
    input_fails.set_input_status = 3;
    FakeHost::AggregateScript remove_fails;
    remove_fails.destroy_status = 10;
    const FailCase cases[] = {
        {"create refused", create_fails, {"create", "desk mic", "studio"},
         "AudioHardwareCreateAggregateDevice failed: 14"},
        {"create gives no device", create_empty, {"create", "desk mic", "studio"},
         "AudioHardwareCreateAggregateDevice failed: 0"},
        {"default output refused", output_fails, {"create", "desk mic", "deskbox"},
         "built Skiv Unitick but could not make it the default output (1)"},
        {"default input refused", input_fails, {"create", "desk mic", "deskbox"},
         "built Skiv Unitick but could not make it the default input (3)"},
        {"remove refused", remove_fails, {"undo"}, "could not remove Skiv Unitick: 10"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool json : {false, true}) {
            FakeHost::AggregateScript clean;
            host.script_aggregates(clean);
            (void)invoke({"undo"});
            ASSERT_EQ(invoke({"create", "--private", "desk mic", "deskbox"}).code, 0);
            host.script_aggregates(c.script);
            std::vector<std::string> args = c.args;
            if (json) { args.insert(args.begin(), "--json"); }
            const Outcome r = invoke(args);
            EXPECT_EQ(r.code, 1);
            if (json) {
                // The expected JSON embeds the message without escaping, so these messages must
                // contain no quotes.
                EXPECT_EQ(r.out, "{\"error\":\"" + c.text + "\",\"ok\":false}\n");
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.err, c.text + "\n");
                EXPECT_EQ(r.out, "");
            }
        }
    }
}

// After the output step fails, the input step is never attempted and the built aggregate is left
// in place.
TEST_F(UnitickFake, outputFailureLeavesTheBuiltDeviceAndSkipsTheInput) {
    FakeHost::AggregateScript output_fails;
    output_fails.set_output_status = 1;
    host.script_aggregates(output_fails);
    EXPECT_EQ(invoke({"create", "desk mic", "deskbox"}).code, 1);
    EXPECT_EQ(host.calls(), (std::vector<std::string>{"create skiv-unitick", "default output sink:skiv-unitick"}));
    EXPECT_EQ(host.aggregates().size(), 1u);
}

// "create a b" passes argument parsing, so every command reaches the reachability check. Text-mode
// failures leave standard output empty.
TEST_F(UnitickFake, unreachableServiceFailsEveryCommand) {
    host.fail_device_list(true);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"status"}, {"undo"}, {"create", "a", "b"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome r = invoke(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "the audio service is not reachable\n");
        EXPECT_EQ(r.out, "");
    }
}

// With no default input, the text line ends right after the colon and JSON gives null.
TEST_F(UnitickFake, statusWithoutDefaultInput) {
    host.set_default_input("");
    const Outcome text = invoke({"status"});
    EXPECT_EQ(text.out, "default input : \ndefault output: Studio Monitor\nunitick       : not built\n");
    const Outcome json = invoke({"--json", "status"});
    EXPECT_EQ(json.out,
              R"({"aggregate":null,"built":false,"defaultInput":null,)"
              R"("defaultOutput":{"in":0,"name":"Studio Monitor","out":2,"uid":"sink:studio"},"inUse":false,)"
              R"("ok":true,"supported":true})"
              "\n");
}

// The member that is not the main one is the mic. With no main, the last member is the clock and
// the first is the mic. No members gives no clock, and a single member that is the main gives no
// mic.
TEST(Members, rule) {
    EXPECT_EQ(membersOf({"a", "b"}, "b").mic, "a");
    EXPECT_EQ(membersOf({"b", "a"}, "b").mic, "a");
    EXPECT_EQ(membersOf({"a", "b"}, "").clock, "b");
    EXPECT_EQ(membersOf({"a", "b"}, "").mic, "a");
    EXPECT_FALSE(membersOf({}, "").clock.has_value());
    EXPECT_FALSE(membersOf({"b"}, "b").mic.has_value());
}

}  // namespace
}  // namespace unitick
