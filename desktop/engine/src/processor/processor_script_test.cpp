/*
 * Checks read_proc_script and valid_utf8 from the outside. Each test feeds JSON text or raw bytes
 * and compares the returned ScriptRead fields, or the exact fault string, with a table. The record
 * test sends one script through the same assertions in both the object form and the array form, so
 * the two forms must give identical ProcScript values. The fault tables fix every message word for
 * word, including the trailing place, so a change of wording or of how columns are counted fails
 * here.
 */
#include "processor/processor_script.h"

#include <gtest/gtest.h>

#include <string>

namespace auralith::main {
namespace {

// The object form mixes in an unknown key holding nested values, a grid whose keys come out of
// declaration order, an explicit null grid and an extra key. The array form spells the same three
// events by position, with arrays of two and one elements standing for events that have no grid or
// no params.
TEST(ProcScript, reads_both_record_forms) {
    const std::string object_form = R"({
      "processor": "master-limiter", "rate": 48000.0, "frames": 300, "input": "in.f32",
      "unknown": [1, {"deep": null}],
      "events": [
        {"frame": 0, "params": {"on": 0, "law": 1, "on": 1}},
        {"frame": 128, "grid": {"bps": 2, "phase": 0.5, "ctxTime": 1.25}},
        {"frame": 5, "grid": null, "extra": true}
      ]})";
    // Array fields follow declaration order: processor, rate, frames, input and events for the
    // script, then frame, params and grid for an event, then ctx_time, phase and bps for a grid.
    // So [1.25, 0.5, 2] reads as ctxTime 1.25, phase 0.5 and bps 2.
    const std::string array_form =
        R"(["master-limiter", 48000, 300, "in.f32",
            [[0, {"on": 0, "law": 1, "on": 1}], [128, {}, [1.25, 0.5, 2]], [5]]])";
    for (const std::string& text : {object_form, array_form}) {
        SCOPED_TRACE(text);
        const ScriptRead read = read_proc_script(text);
        ASSERT_TRUE(read.ok()) << read.error;
        const ProcScript& s = read.script;
        EXPECT_EQ(s.processor, "master-limiter");
        EXPECT_EQ(s.rate, 48000.0);
        EXPECT_EQ(s.frames, 300u);
        EXPECT_EQ(s.input, "in.f32");
        // Events keep list order rather than frame order, so the event at frame 5 stays third,
        // after the one at 128.
        ASSERT_EQ(s.events.size(), 3u);
        EXPECT_EQ(s.events[0].frame, 0u);
        // A name written twice keeps its later value.
        const std::vector<std::pair<std::string, double>> params{{"on", 1.0}, {"law", 1.0}};
        // "on" was written before "law", so it keeps first place but holds its later value of 1.
        EXPECT_EQ(s.events[0].params, params);
        // A missing grid key and an explicit null grid both leave grid empty.
        EXPECT_FALSE(s.events[0].grid);
        ASSERT_TRUE(s.events[1].grid);
        EXPECT_EQ(s.events[1].grid->bps, 2.0);
        EXPECT_EQ(s.events[1].grid->phase, 0.5);
        EXPECT_EQ(s.events[1].grid->ctx_time, 1.25);
        EXPECT_TRUE(s.events[1].params.empty());
        EXPECT_EQ(s.events[2].frame, 5u);
        EXPECT_FALSE(s.events[2].grid);
    }
}

TEST(ProcScript, text_values) {
    const ScriptRead read = read_proc_script(
        R"({"processor":"a\"b\\c\u00e9\ud83c\udfb5","rate":1e3,"frames":18446744073709551615,"input":"","events":[]})");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.script.processor, "a\"b\\c\xc3\xa9\xf0\x9f\x8e\xb5");
    // The exponent spelling 1e3 is accepted for the f64 rate, while the same spelling is refused
    // for frames in the fault table.
    EXPECT_EQ(read.script.rate, 1000.0);
    EXPECT_EQ(read.script.frames, 18446744073709551615u);
}

// Columns count the bytes consumed up to the fault, so empty text fails at column 0. A
// missing-field fault sits just past the record's closing brace: column 13 for the 13-byte
// {"events":[]}. Missing fields are named in declaration order, so processor is reported even
// though every other field is absent too.
TEST(ProcScript, faults_are_described_with_their_place) {
    struct Case { const char* name; std::string text; std::string error; };
    // The tail closes a script whose remaining fields are valid, so each row's fault comes only
    // from the field written before it.
    const std::string tail = R"("input":"x","events":[]})";
    const Case cases[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"trailing text", R"(["p",1,0,"x",[]] x)", "trailing characters at line 1 column 18"},
        {"missing processor first", R"({"events":[]})", "missing field `processor` at line 1 column 13"},
        {"missing rate", R"({"processor":"p","frames":0,"input":"x","events":[]})",
         "missing field `rate` at line 1 column 52"},
        {"duplicate known key", R"({"processor":"p","processor":"q"})", "duplicate field `processor` at line 1 column 28"},
        {"frames with a fraction", R"({"processor":"p","rate":1,"frames":1.0,)" + tail,
         "invalid type: floating point `1.0`, expected u64 at line 1 column 38"},
        {"frames with an exponent", R"({"processor":"p","rate":1,"frames":1e3,)" + tail,
         "invalid type: floating point `1e3`, expected u64 at line 1 column 38"},
        {"negative frames", R"({"processor":"p","rate":1,"frames":-1,)" + tail,
         "invalid value: integer `-1`, expected u64 at line 1 column 37"},
        {"frames past 64 bits", R"({"processor":"p","rate":1,"frames":18446744073709551616,)" + tail,
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 55"},
        {"rate as text", R"({"processor":"p","rate":"48000",)" + tail, "invalid type: string \"48000\", expected f64 at line 1 column 31"},
        {"rate out of range", R"({"processor":"p","rate":1e999,)", "number out of range at line 1 column 29"},
        {"params null", R"(["p",1,0,"x",[{"frame":0,"params":null}]])",
         "invalid type: null, expected a map at line 1 column 38"},
        {"param value text", R"(["p",1,0,"x",[{"frame":0,"params":{"on":"1"}}]])",
         "invalid type: string \"1\", expected f64 at line 1 column 43"},
        {"event without frame", R"(["p",1,0,"x",[{"params":{}}]])", "missing field `frame` at line 1 column 27"},
        {"short script array", R"(["p",1,0,"x"])", "invalid length 4, expected struct ProcScript with 5 elements at line 1 column 13"},
        {"empty event array", R"(["p",1,0,"x",[[]]])", "invalid length 0, expected struct ProcEvent with 3 elements at line 1 column 16"},
        {"short grid array", R"(["p",1,0,"x",[[0,{},[1,2]]]])", "invalid length 2, expected struct GridMsg with 3 elements at line 1 column 25"},
        {"grid missing ctxTime first", R"(["p",1,0,"x",[[0,{},{"bps":1}]]])", "missing field `ctxTime` at line 1 column 29"},
        {"grid missing phase", R"(["p",1,0,"x",[[0,{},{"bps":1,"ctxTime":0}]]])", "missing field `phase` at line 1 column 41"},
        {"script as text", R"("p")", "invalid type: string \"p\", expected struct ProcScript at line 1 column 3"},
        {"events as map", R"(["p",1,0,"x",{}])", "invalid type: map, expected a sequence at line 1 column 15"},
        {"multi-line place", "[\n\"p\",\n1,\n0,\n\"x\",\n[[0,{},[1,2,\"3\"]]]]",
         "invalid type: string \"3\", expected f64 at line 6 column 15"},
        {"bad escape", R"(["\q"])", "invalid escape at line 1 column 4"},
        {"lone surrogate", R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
        {"control character", "[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"leading zero", "[01]", "invalid number at line 1 column 3"},
        {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
        {"unterminated object", R"({"processor":"p")", "EOF while parsing an object at line 1 column 16"},
        {"bare word", "[nul]", "expected ident at line 1 column 5"},
        {"deep nesting", std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
    };
    // Every row must produce a failed read whose error equals the table text exactly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptRead read = read_proc_script(c.text);
        EXPECT_FALSE(read.ok());
        EXPECT_EQ(read.error, c.error);
    }
}

// Faults placed right after a line feed count it as consumed (line 2, column 0), and the
// escape faults keep their wording, including an escaped backslash that only looks like the
// start of a surrogate pair.
TEST(ProcScript, faults_after_line_feeds_and_in_surrogate_escapes) {
    struct Case { const char* name; std::string text; std::string error; };
    const Case cases[] = {
        {"list cut after a line feed", "[\n", "EOF while parsing a list at line 2 column 0"},
        {"list cut after its bracket", "[", "EOF while parsing a list at line 1 column 1"},
        {"value cut after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"object cut after a line feed", "{\"processor\":\"p\"\n", "EOF while parsing an object at line 2 column 0"},
        {"line feed inside a string", "[\"a\nb\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"bare word cut by a line feed", "[nul\n]", "expected ident at line 2 column 0"},
        {"leading surrogate alone", R"(["\ud800x"])", "unexpected end of hex escape at line 1 column 8"},
        {"leading surrogate then another escape", R"(["\ud800\x"])", "unexpected end of hex escape at line 1 column 10"},
        {"leading surrogate then the end", R"(["\ud800\)", "unexpected end of hex escape at line 1 column 9"},
        {"leading surrogate twice", R"(["\ud800\ud800x"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {"leading surrogate then a plain letter", R"(["\ud800\u0041"])",
         "lone leading surrogate in hex escape at line 1 column 14"},
        {"escaped backslash before a leading surrogate", R"(["\\ud800\ud800x"])",
         "unexpected end of hex escape at line 1 column 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptRead read = read_proc_script(c.text);
        EXPECT_FALSE(read.ok());
        EXPECT_EQ(read.error, c.error);
    }
}

// -0 is taken as an integer whose value is zero, unlike -1, which is refused as negative.
TEST(ProcScript, minus_zero_frames_is_zero) {
    const ScriptRead read = read_proc_script(R"(["p",1,-0,"x",[]])");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.script.frames, 0u);
}

// The rows cover the three kinds the header refuses: an overlong pair, an encoded surrogate, and a
// value above U+10FFFF. They also cover structural faults: a continuation byte with no lead, a
// sequence cut before its last byte, and a Latin-1 byte that starts a sequence with nothing after
// it.
TEST(Utf8, validation) {
    struct Case { const char* name; std::string bytes; bool valid; };
    const Case cases[] = {
        {"ascii", "abc", true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", true},
        {"stray continuation", "\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut short", "\xe2\x82", false},
        {"latin-1", "caf\xe9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8(c.bytes), c.valid);
    }
}

}  // namespace
}  // namespace auralith::main
