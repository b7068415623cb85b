/*
 * Tests the script reader in both forms, the defaulted fields, fault messages with their
 * positions, and the limits check. Expected faults are matched as substrings with find, so a
 * message may carry more text around the fragment.
 */
#include "offline/offline_script.h"

#include <gtest/gtest.h>

#include <string>

namespace auralith::main {
namespace {

// The object text lists members out of order and nests an unknown member. The array text is
// positional, and at each level its records and events mix the two forms.
TEST(OfflineScript, object_and_array_forms_read_the_same_script) {
    const char* object_form = R"({
        "events": [{"frame": 256, "cmd": {"t": "transport", "deck": 1, "pos": 0.5, "rate": -1, "playing": true}},
                   [0, {"t": "load", "deck": 0, "id": 7}]],
        "rate": 44100, "frames": 1000, "block": 100, "unknown": {"deep": [1, [2]]},
        "records": [{"id": 7, "rate": 48000.5, "frames": 3, "channels": 1, "pcm": "a b.f32", "extra": null},
                    [8, 22050, 4, 2, "/x/y.f32"]],
        "channels": 6, "mixer": true})";
    const char* array_form = R"([44100, 1000, 100,
        [[7, 48000.5, 3, 1, "a b.f32"], {"pcm": "/x/y.f32", "channels": 2, "frames": 4, "rate": 22050, "id": 8}],
        [[256, {"t": "transport", "deck": 1, "pos": 0.5, "rate": -1, "playing": true}],
         {"cmd": {"t": "load", "deck": 0, "id": 7}, "frame": 0}],
        6, true])";
    // Both texts go through the same assertions, which shows the two forms give one script.
    for (const char* text : {object_form, array_form}) {
        SCOPED_TRACE(text);
        const OfflineScriptRead read = read_offline_script(text);
        ASSERT_TRUE(read.ok()) << read.error;
        const OfflineScript& s = read.script;
        EXPECT_EQ(s.rate, 44100.0);
        EXPECT_EQ(s.frames, 1000u);
        EXPECT_EQ(s.block, 100u);
        EXPECT_EQ(s.channels, 6u);
        EXPECT_TRUE(s.mixer);
        ASSERT_EQ(s.records.size(), 2u);
        EXPECT_EQ(s.records[0].id, 7u);
        EXPECT_EQ(s.records[0].rate, 48000.5);
        EXPECT_EQ(s.records[0].frames, 3u);
        EXPECT_EQ(s.records[0].channels, 1u);
        EXPECT_EQ(s.records[0].pcm, "a b.f32");
        EXPECT_EQ(s.records[1].pcm, "/x/y.f32");
        ASSERT_EQ(s.events.size(), 2u);  // file order, not sorted
        EXPECT_EQ(s.events[0].frame, 256u);
        const auto* transport = s.events[0].cmd.get_if<pipe::In::Transport>();
        ASSERT_NE(transport, nullptr);
        // The command's integer -1 arrives as the double -1.0.
        EXPECT_EQ(transport->rate, -1.0);
        EXPECT_EQ(s.events[1].frame, 0u);
        EXPECT_EQ(s.events[1].cmd.word(), "load");
    }
}

// The third text adds leading and trailing white space, including a newline, which the reader
// allows around the value.
TEST(OfflineScript, fields_with_defaults_may_be_left_out) {
    for (const char* text : {R"({"rate": 48000, "frames": 0, "records": [], "events": []})",
                             R"([48000, 0, 0, [], []])", " [48000,0,0,[],[]] \n"}) {
        SCOPED_TRACE(text);
        const OfflineScriptRead read = read_offline_script(text);
        ASSERT_TRUE(read.ok()) << read.error;
        // Left-out fields keep the defaults of the struct's members.
        EXPECT_EQ(read.script.block, 0u);
        EXPECT_EQ(read.script.channels, 0u);
        EXPECT_FALSE(read.script.mixer);
    }
}

// A script text and a fragment its fault text must contain.
struct Bad {
    const char* text;
    const char* error;
};

// Most fragments carry "at line L column C"; faults from the command reader are matched without a
// position. For the missing "events" case, column 43 is the length of the text, just past the
// closing brace.
TEST(OfflineScript, faults_name_what_and_where) {
    const Bad cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"rate": 48000, "rate": 44100, "frames": 0, "records": [], "events": []})",
         "duplicate member \"rate\" at line 1 column 23"},
        {R"({"rate": 48000, "frames": 0, "records": [{"id": 1, "id": 2, "rate": 1, "frames": 1, "channels": 1,
            "pcm": ""}], "events": []})",
         "duplicate member \"id\" at line 1 column 56"},
        {R"({"rate": 48000, "frames": 0, "records": [], "events": [{"frame": 0, "frame": 1}]})",
         "duplicate member \"frame\" at line 1 column 76"},
        {R"({"rate": 48000, "frames": 0, "records": []})", "missing member \"events\" in Script at line 1 column 43"},
        {R"({"rate": 48000, "frames": -1, "records": [], "events": []})",
         "invalid value for \"frames\": integer -1, expected an unsigned 64-bit integer at line 1 column 28"},
        {R"({"rate": "fast", "frames": 0, "records": [], "events": []})",
         "invalid type for \"rate\": string \"fast\", expected a number at line 1 column 15"},
        {R"({"rate": 48000, "frames": 0, "records": {}, "events": []})",
         "invalid type for \"records\": object, expected an array at line 1 column 42"},
        {R"({"rate": 48000, "frames": 0, "records": [], "events": [[0, {"t": "dance"}]]})",
         "unknown command word \"dance\""},
        {R"({"rate": 48000, "frames": 0, "records": [], "events": [[0, {"t": "gain", "deck": 0}]]})",
         "missing member \"value\""},
        {R"({"rate": 48000, "frames": 0, "records": [], "events": []} x)", "trailing characters at line 1 column 59"},
        {R"([48000, 0, 0, [], [], 0, false, 1])", "invalid length, expected Script with at most 7 elements"},
        {R"([48000, 0, 0, []])", "invalid length 4, expected Script with \"events\" at element 4"},
        {R"([48000, 0, 0, [[1, 48000, 1, 1]], []])", "invalid length 4, expected ScriptRecord with \"pcm\""},
        {R"([48000, 0, 0, [], [,]])", "expected value at line 1 column 20"},
        {R"([48000, 0, 0, [], [[0, {"t":"quit"}],]])", "trailing comma"},
        {R"(7)", "invalid type: integer 7, expected Script at line 1 column 1"},
    };
    // Each text must fail to read; the fragment is then looked for in the fault.
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        const OfflineScriptRead read = read_offline_script(c.text);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    }
}

// Every text here reads without fault, so each message can only come from check_offline_script.
TEST(OfflineScript, limits_refuse_what_cannot_run) {
    const Bad cases[] = {
        {R"([0, 0, 0, [], []])", "rate 0.0 Hz is outside 1000 to 768000 Hz"},
        {R"([1e12, 0, 0, [], []])", "rate 1000000000000.0 Hz is outside"},
        {R"([48000, 0, 0, [], [], 1000000000])", "channels 1000000000 is more than 64"},
        {R"([48000, 0, 0, [[3, 48000, 10, 0, "x"]], []])", "record 3: channels must be at least 1"},
        {R"([48000, 0, 0, [[3, -44100, 10, 1, "x"]], []])", "record 3: rate must be a positive number of Hz"},
        {R"([48000, 0, 0, [], [[0, {"t": "mute", "on": true}], [0, {"t": "transport", "deck": 4, "pos": 0,
            "rate": 1, "playing": true}]]])",
         "event 1: \"transport\" names deck 4, decks are 0 to 3"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        const OfflineScriptRead read = read_offline_script(c.text);
        ASSERT_TRUE(read.ok()) << read.error;
        const std::string fault = check_offline_script(read.script);
        EXPECT_NE(fault.find(c.error), std::string::npos) << fault;
    }
    // Channels 64 equals the limit, and deck 3 is the highest deck allowed, so this script passes.
    const OfflineScriptRead fine = read_offline_script(
        R"([48000, 0, 0, [[3, 44100, 10, 1, "x"]], [[0, {"t": "unload", "deck": 3}]], 64])");
    ASSERT_TRUE(fine.ok());
    EXPECT_EQ(check_offline_script(fine.script), "");
}

}  // namespace
}  // namespace auralith::main
