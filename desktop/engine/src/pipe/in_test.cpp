/*
 * Tests parse_line and In::deserialize, which turn one line of JSON into a command of In or into
 * an exact error text. Table-driven cases list accepted lines with the whole In each must equal,
 * and refused lines with the full reason each must give, line and column included. Further tests
 * tie the order of command words to the order of In::Command, bound the nesting depth, read a
 * command at an offset inside a larger text, and check how large or signed numbers round to
 * double.
 */
#include "pipe/in.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace auralith::pipe {
namespace {

using json_text::JsonReader;

// One accepted line: name labels the case in failure output through SCOPED_TRACE, and want is the
// whole command the line must parse to, compared with operator== so defaulted and absent optional
// members must match too.
struct Accepted {
    const char* name;
    std::string line;
    In want;
};

// Builds a route command with only deck_channel set, so every other member keeps its default,
// which is what a line giving only deckChannel must produce as well.
In::Route route_with(std::array<std::uint64_t, 4> channels) {
    In::Route r;
    r.deck_channel = channels;
    return r;
}

// The rows also pin rules of the reader: member order is free, members a word does not use are
// skipped whatever their value or repetition, null on an optional gives none, and absent optional
// members take defaults such as id 0 or an empty path. Integers are taken where a double is
// wanted, so the transport row's pos 3 must equal 3.0, and the stall row's 2^64 becomes
// 18446744073709551616.0 instead of a refusal.
const Accepted accepted[] = {
    {"t first", R"({"t":"load","deck":1,"id":7,"path":"a.wav"})", {In::Load{1, 7, "a.wav"}}},
    {"t last reads the same", R"({"deck":1,"id":7,"path":"a.wav","t":"load"})", {In::Load{1, 7, "a.wav"}}},
    {"t in the middle", R"({"deck":1,"t":"load","id":7})", {In::Load{1, 7, ""}}},
    {"quit with t alone", R"({"t":"quit"})", {In::Quit{}}},
    {"quit with other members of any name and value",
     R"({"deck":"x","t":"quit","t2":[1,{"a":null}],"frames":-5})", {In::Quit{}}},
    {"outputs", R"({"t":"outputs","list":{}})", {In::Outputs{}}},
    {"time with t alone gives id 0", R"({"t":"time"})", {In::Time{0}}},
    {"time with the largest id", R"({"t":"time","id":18446744073709551615})",
     {In::Time{std::numeric_limits<std::uint64_t>::max()}}},
    {"cueout with t alone", R"({"t":"cueout"})", {In::CueOut{"", 0}}},
    {"mic with only on", R"({"t":"mic","on":false})", {In::Mic{false, "", 0, "", false}}},
    {"mic rate at the 32-bit limit", R"({"t":"mic","on":true,"rate":4294967295,"ns":"high","fed":true})",
     {In::Mic{true, "", 4294967295u, "high", true}}},
    {"route with only deckChannel takes the defaults", R"({"t":"route","deckChannel":[0,1,2,3]})",
     {route_with({0, 1, 2, 3})}},
    {"deck 7 is the applier's business", R"({"t":"unload","deck":7})", {In::Unload{7}}},
    {"pos written as an integer becomes a float",
     R"({"t":"transport","deck":0,"pos":3,"rate":1,"playing":true})",
     {In::Transport{0, 3.0, 1.0, true, 0, std::nullopt, false, false, false, false}}},
    {"transport with every member",
     R"({"t":"transport","deck":2,"pos":1.5e1,"rate":-1.0,"playing":false,"at_ns":-9223372036854775808,"at":2.5,)"
     R"("immediate":true,"seamless":true,"ramp":true,"releaseJog":true})",
     {In::Transport{2, 15.0, -1.0, false, std::numeric_limits<std::int64_t>::min(), 2.5, true, true, true, true}}},
    {"semis -2", R"({"t":"key","deck":0,"semis":-2})", {In::Key{0, -2}}},
    {"semis at both 32-bit limits", R"({"t":"key","deck":0,"semis":-2147483648})",
     {In::Key{0, std::numeric_limits<std::int32_t>::min()}}},
    {"at null gives none", R"({"t":"loop","deck":1,"active":true,"startSec":1,"endSec":2,"at":null})",
     {In::Loop{1, true, 1.0, 2.0, 0, std::nullopt}}},
    {"patch pcm null gives none", R"({"t":"patch","deck":0,"tid":3,"off":4,"frames":2,"channels":1,"pcm":null})",
     {In::Patch{0, 3, 4, 2, 1, std::nullopt}}},
    {"patch pcm given", R"({"t":"patch","deck":0,"tid":3,"off":4,"frames":2,"channels":6,"pcm":"p.raw"})",
     {In::Patch{0, 3, 4, 2, 6, "p.raw"}}},
    {"two members the word does not define are dropped",
     R"({"t":"gain","deck":1,"value":0.5,"x":1,"x":"again"})", {In::Gain{1, 0.5}}},
    {"an undefined member may hold nested objects and arrays",
     R"({"t":"slip","deck":1,"value":true,"extra":{"a":[1,[2,{"b":null}]],"c":"d"}})", {In::Slip{1, true}}},
    {"tag written with escapes matches after unescaping", R"({"t":"\u0071\u0075it"})", {In::Quit{}}},
    {"strings decode their escapes", R"({"t":"load","deck":0,"id":1,"path":"a\"b\\c\/d\n\u00e9\ud83c\udfb5"})",
     {In::Load{0, 1, "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x8e\xb5"}}},
    {"spaces tabs and carriage return around", " \t{ \"t\" : \"mute\" , \"on\" : true } \t\r", {In::Mute{true}}},
    {"line feed at the end", "{\"t\":\"mute\",\"on\":false}\n", {In::Mute{false}}},
    {"jog optionals", R"({"t":"jog","deck":0,"active":true,"scratch":false,"hand":null})",
     {In::Jog{0, true, false, std::nullopt, false}}},
    {"jogfeel", R"({"t":"jogfeel","deck":3,"mass":1,"brake":-0.0})", {In::JogFeel{3, 1.0, std::nullopt, -0.0}}},
    {"mt studio", R"({"t":"mt","deck":0,"on":true,"studio":true})", {In::Mt{0, true, true}}},
    {"param defaults", R"({"t":"param","node":"iso","name":"lo","op":"Set"})",
     {In::Param{"iso", "lo", "Set", 0.0, 0, std::nullopt, 0.0}}},
    {"grid", R"({"t":"grid","at_ns":5,"phase":0.25,"bps":2})", {In::Grid{5, std::nullopt, 0.25, 2.0}}},
    {"an integer past 64 bits is a number where a number is wanted", R"({"t":"stall","ms":18446744073709551616})",
     {In::Stall{18446744073709551616.0}}},
    {"micin and voicein", R"({"t":"micin","frames":65536})", {In::MicIn{65536}}},
    {"voicein", R"({"t":"voicein","frames":0})", {In::VoiceIn{0}}},
    {"alloc", R"({"t":"alloc","deck":0,"id":2,"frames":100,"rate":44100})", {In::Alloc{0, 2, 100, 44100.0}}},
    {"jogmode and trim", R"({"t":"jogmode","deck":1,"cdj":false})", {In::JogMode{1, false}}},
    {"trim", R"({"t":"trim","deck":1,"value":1e-3})", {In::Trim{1, 0.001}}},
    {"-0 is the integer 0", R"({"t":"unload","deck":-0})", {In::Unload{0}}},
    {"an underflowing number reads as zero", R"({"t":"gain","deck":0,"value":1e-400})", {In::Gain{0, 0.0}}},
};

TEST(InDeserialize, accepted_forms) {
    for (const Accepted& c : accepted) {
        SCOPED_TRACE(c.name);
        // Lines here may carry blanks around the object or one final line feed, as the white space
        // rows show, and still parse.
        const InResult r = parse_line(c.line);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_TRUE(r.error.empty());
        // The index is compared before full equality so a wrong case prints the parsed word;
        // ASSERT_TRUE above stops the row before r.in is dereferenced on a failed parse.
        EXPECT_EQ(r.in->index(), c.want.index()) << r.in->word();
        EXPECT_TRUE(*r.in == c.want);
    }
}

// The k-th line must parse to case k of In::Command and carry In::words()[k], so adding a command
// needs a line here in its position and a word in all_words.
TEST(InDeserialize, words_stand_in_their_fixed_order) {
    const char* lines[] = {
        R"({"t":"load","deck":0,"id":0})",
        R"({"t":"alloc","deck":0,"id":0,"frames":0,"rate":0})",
        R"({"t":"patch","deck":0,"tid":0,"off":0,"frames":0,"channels":0})",
        R"({"t":"unload","deck":0})",
        R"({"t":"transport","deck":0,"pos":0,"rate":0,"playing":true})",
        R"({"t":"loop","deck":0,"active":true,"startSec":0,"endSec":0})",
        R"({"t":"gain","deck":0,"value":0})",
        R"({"t":"slip","deck":0,"value":true})",
        R"({"t":"jog","deck":0,"active":true})",
        R"({"t":"jogfeel","deck":0})",
        R"({"t":"mt","deck":0,"on":true})",
        R"({"t":"key","deck":0,"semis":0})",
        R"({"t":"trim","deck":0,"value":0})",
        R"({"t":"jogmode","deck":0,"cdj":true})",
        R"({"t":"param","node":"","name":"","op":""})",
        R"({"t":"grid","phase":0,"bps":0})",
        R"({"t":"route","deckChannel":[0,0,0,0]})",
        R"({"t":"mute","on":true})",
        R"({"t":"stall","ms":0})",
        R"({"t":"time"})",
        R"({"t":"mic","on":true})",
        R"({"t":"micin","frames":0})",
        R"({"t":"voicein","frames":0})",
        R"({"t":"cueout"})",
        R"({"t":"outputs"})",
        R"({"t":"quit"})",
    };
    // Both counts are checked first, so a list that is one short fails here instead of as a
    // confusing mismatch further down.
    ASSERT_EQ(std::size(lines), std::variant_size_v<In::Command>);
    ASSERT_EQ(In::words().size(), std::variant_size_v<In::Command>);
    for (std::size_t k = 0; k < std::size(lines); ++k) {
        SCOPED_TRACE(lines[k]);
        const InResult r = parse_line(lines[k]);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.in->index(), k);
        EXPECT_EQ(r.in->word(), In::words()[k]);
    }
}

// The word list exactly as quoted in the unknown-word reason, in the order of In::words(); it has
// to change with the command set.
const std::string all_words =
    R"("load", "alloc", "patch", "unload", "transport", "loop", "gain", "slip", "jog", "jogfeel", "mt", "key", )"
    R"("trim", "jogmode", "param", "grid", "route", "mute", "stall", "time", "mic", "micin", "voicein", "cueout", )"
    R"("outputs", "quit")";

// One refused line: reason is the exact error text, position included, so a change of wording or
// of where the reader stops breaks the row.
struct Refused {
    const char* name;
    std::string line;
    std::string reason;
};

// Columns count from 1 and give the last character read when the refusal is found, 0 before any.
// So deck 1.0 is placed at column 24, its last digit; {} at column 2, the closing brace, where
// missing members are judged; and Load at column 11, its closing quote. The tag and each value are
// judged as they are read, so in these rows the first refusal in line order wins and a syntax
// error before the tag comes first. An integer past 64 bits reads as floating point, hence invalid
// type, not invalid value.
const Refused refused[] = {
    {"unknown word lists the 26 words", R"({"t":"Load","deck":0,"id":1})",
     "unknown command word \"Load\", expected one of " + all_words + " at line 1 column 11"},
    {"unknown word is met before a later syntax error", R"({"t":"nope",)",
     "unknown command word \"nope\", expected one of " + all_words + " at line 1 column 11"},
    {"member names are case-sensitive", R"({"t":"load","Deck":0,"id":1})",
     "missing member \"deck\" at line 1 column 28"},
    {"missing members are named in declared order", R"({"t":"transport","playing":true})",
     "missing member \"deck\" at line 1 column 32"},
    {"no tag", R"({"deck":0})", "missing member \"t\" at line 1 column 10"},
    {"empty object", "{}", "missing member \"t\" at line 1 column 2"},
    {"second tag", R"({"t":"quit","t":"quit"})", "duplicate member \"t\" at line 1 column 16"},
    {"second tag even when it differs", R"({"t":"quit","deck":1,"t":"load"})",
     "duplicate member \"t\" at line 1 column 25"},
    {"two deck members", R"({"t":"unload","deck":1,"deck":2})", "duplicate member \"deck\" at line 1 column 31"},
    {"tag that is not a string", R"({"t":5})", "invalid type for \"t\": integer 5, expected a command word at line 1 column 6"},
    {"tag that is an object", R"({"t":{"w":"quit"}})",
     "invalid type for \"t\": object, expected a command word at line 1 column 17"},
    {"deck 1.0", R"({"t":"unload","deck":1.0})",
     "invalid type for \"deck\": floating point 1.0, expected an unsigned 64-bit integer at line 1 column 24"},
    {"deck 5e0", R"({"t":"unload","deck":5e0})",
     "invalid type for \"deck\": floating point 5.0, expected an unsigned 64-bit integer at line 1 column 24"},
    {"deck -1", R"({"t":"unload","deck":-1})",
     "invalid value for \"deck\": integer -1, expected an unsigned 64-bit integer at line 1 column 23"},
    {"deck as a string", R"({"t":"unload","deck":"1"})",
     "invalid type for \"deck\": string \"1\", expected an unsigned 64-bit integer at line 1 column 24"},
    {"deck past 64 bits", R"({"t":"unload","deck":18446744073709551616})",
     "invalid type for \"deck\": floating point 1.8446744073709552e19, expected an unsigned 64-bit integer at "
     "line 1 column 41"},
    {"semis 2147483648", R"({"t":"key","deck":0,"semis":2147483648})",
     "invalid value for \"semis\": integer 2147483648, expected a signed 32-bit integer at line 1 column 38"},
    {"semis -2147483649", R"({"t":"key","deck":0,"semis":-2147483649})",
     "invalid value for \"semis\": integer -2147483649, expected a signed 32-bit integer at line 1 column 39"},
    {"rate 4294967296", R"({"t":"mic","on":true,"rate":4294967296})",
     "invalid value for \"rate\": integer 4294967296, expected an unsigned 32-bit integer at line 1 column 38"},
    {"at_ns past the signed range", R"({"t":"grid","phase":0,"bps":0,"at_ns":9223372036854775808})",
     "invalid value for \"at_ns\": integer 9223372036854775808, expected a signed 64-bit integer at line 1 column "
     "57"},
    {"at_ns null", R"({"t":"grid","phase":0,"bps":0,"at_ns":null})",
     "invalid type for \"at_ns\": null, expected a signed 64-bit integer at line 1 column 42"},
    {"path null", R"({"t":"load","deck":0,"id":1,"path":null})",
     "invalid type for \"path\": null, expected a string at line 1 column 39"},
    {"immediate null", R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":null})",
     "invalid type for \"immediate\": null, expected a boolean at line 1 column 74"},
    {"playing 1", R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":1})",
     "invalid type for \"playing\": integer 1, expected a boolean at line 1 column 54"},
    {"pos as a string", R"({"t":"transport","deck":0,"pos":"0","rate":1,"playing":true})",
     "invalid type for \"pos\": string \"0\", expected a number at line 1 column 35"},
    {"hand as a boolean", R"({"t":"jog","deck":0,"active":true,"hand":true})",
     "invalid type for \"hand\": boolean true, expected a number or null at line 1 column 45"},
    {"pcm as a number", R"({"t":"patch","deck":0,"tid":0,"off":0,"frames":0,"channels":0,"pcm":1})",
     "invalid type for \"pcm\": integer 1, expected a string or null at line 1 column 69"},
    {"deckChannel with three elements", R"({"t":"route","deckChannel":[0,1,2]})",
     "invalid length 3 for \"deckChannel\", expected an array of four unsigned 64-bit integers at line 1 column 34"},
    {"deckChannel with five elements", R"({"t":"route","deckChannel":[0,1,2,3,4]})",
     "invalid length 5 for \"deckChannel\", expected an array of four unsigned 64-bit integers at line 1 column 38"},
    {"deckChannel element -1", R"({"t":"route","deckChannel":[0,-1,2,3]})",
     "invalid value for \"deckChannel\" element 1: integer -1, expected an unsigned 64-bit integer at line 1 "
     "column 37"},
    {"deckChannel element 1.5", R"({"t":"route","deckChannel":[0,1,1.5,3]})",
     "invalid type for \"deckChannel\" element 2: floating point 1.5, expected an unsigned 64-bit integer at line 1 "
     "column 38"},
    {"deckChannel not an array", R"({"t":"route","deckChannel":0})",
     "invalid type for \"deckChannel\": integer 0, expected an array of four unsigned 64-bit integers at line 1 "
     "column 28"},
    {"a scalar where an array is wanted is refused, an array where a scalar is wanted too",
     R"({"t":"gain","deck":[0],"value":1})",
     "invalid type for \"deck\": array, expected an unsigned 64-bit integer at line 1 column 22"},
    {"the first refused member in line order is reported", R"({"t":"gain","value":"x","deck":-1})",
     "invalid type for \"value\": string \"x\", expected a number at line 1 column 23"},
    {"conversion errors come before missing members", R"({"t":"key","semis":1.5})",
     "invalid type for \"semis\": floating point 1.5, expected a signed 32-bit integer at line 1 column 22"},
    {"a string in place of the object", R"("quit")", "invalid type: string \"quit\", expected a command object at line 1 column 6"},
    {"a number in place of the object", "12", "invalid type: integer 12, expected a command object at line 1 column 2"},
    {"true in place of the object", "true", "invalid type: boolean true, expected a command object at line 1 column 4"},
    {"false in place of the object", "false", "invalid type: boolean false, expected a command object at line 1 column 5"},
    {"null in place of the object", "null", "invalid type: null, expected a command object at line 1 column 4"},
    {"the array form is not taken", R"(["quit"])", "invalid type: array, expected a command object at line 1 column 8"},
    {"a character after the object", R"({"t":"quit"}x)", "trailing characters at line 1 column 13"},
    {"two commands on one line", R"({"t":"quit"}{"t":"quit"})", "trailing characters at line 1 column 13"},
    {"a form feed after the object is not white space", "{\"t\":\"quit\"}\f", "trailing characters at line 1 column 13"},
    {"syntax error anywhere comes first", R"({"deck":1.,"t":"quit"})", "invalid number at line 1 column 11"},
    {"syntax errors win over a missing tag", R"({"deck":1)", "EOF while parsing an object at line 1 column 9"},
    {"unterminated string", R"({"t":"quit)", "EOF while parsing a string at line 1 column 10"},
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"trailing comma", R"({"t":"quit",})", "trailing comma at line 1 column 13"},
    {"key not a string", R"({t:"quit"})", "key must be a string at line 1 column 2"},
    {"missing colon", R"({"t" "quit"})", "expected `:` at line 1 column 6"},
    {"missing comma", R"({"t":"quit" "a":1})", "expected `,` or `}` at line 1 column 13"},
    {"bad literal", R"({"t":"quit","a":tru})", "expected ident at line 1 column 20"},
    {"leading zero", R"({"t":"quit","a":01})", "invalid number at line 1 column 18"},
    {"bad escape", R"({"t":"qu\it"})", "invalid escape at line 1 column 10"},
    {"lone surrogate", R"({"t":"\ud800x"})", "lone leading surrogate in hex escape at line 1 column 12"},
    {"raw control character in a string", "{\"t\":\"qu\x01it\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
    {"raw line feed in a string", "{\"t\":\"qu\nit\"}",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
    {"invalid UTF-8 in a string", "{\"t\":\"qu\xff\"}", "invalid UTF-8 in string at line 1 column 9"},
    {"a byte that starts no value", "\xef\xbb\xbf{\"t\":\"quit\"}", "expected value at line 1 column 1"},
    {"number out of range", R"({"t":"stall","ms":1e400})", "number out of range at line 1 column 23"},
    {"the line number counts line feeds", "{\"t\":\"quit\",\n\"a\":}", "expected value at line 2 column 5"},
};

// Each refused line must fail with its reason verbatim; EXPECT rather than ASSERT lets every row
// report in one run.
TEST(InDeserialize, refusals_give_their_reason) {
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        const InResult r = parse_line(c.line);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, c.reason);
    }
}

TEST(InDeserialize, nesting_is_bounded_not_recursed_without_limit) {
    // The prefix before the brackets is 16 characters, so column 145 below is the 129th '[', where
    // the reader stops instead of descending 100000 levels.
    const std::string deep = R"({"t":"quit","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const InResult r = parse_line(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error, "recursion limit exceeded at line 1 column 145");
    // One hundred levels stay inside the bound, and the deep array is skipped as an unused member
    // of quit.
    const std::string fine = R"({"t":"quit","a":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(parse_line(fine).ok());
}

TEST(InDeserialize, reads_in_place_inside_a_larger_text) {
    // A script holds commands as member values; the reader stops right after the object.
    const std::string text = "{\"at\":1,\n \"cmd\":{\"t\":\"mute\",\"on\":true}, \"more\":2}";
    // The reader starts at the inner object's offset within text; deserialize consumes exactly
    // that object, so offset() then points at the comma after it.
    JsonReader reader(text, text.find("{\"t\""));
    const InResult r = In::deserialize(reader);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(*r.in == In{In::Mute{true}});
    EXPECT_EQ(text.substr(reader.offset()), ", \"more\":2}");

    // Reasons give the line and column within the whole text.
    const std::string bad = "{\"at\":1,\n \"cmd\":{\"t\":\"mute\"}}";
    // The inner object closes at column 19 of the second line, a position counted within the whole
    // text rather than from where reading began.
    JsonReader bad_reader(bad, bad.find("{\"t\""));
    EXPECT_EQ(In::deserialize(bad_reader).error, "missing member \"on\" at line 2 column 19");
}

// Each number reads as the double nearest its decimal value: 2^53 + 1 lies halfway between two
// doubles and goes to the even one, 2^53, and 2^64 - 1 rounds up to 2^64.
TEST(InDeserialize, large_numbers_convert_to_the_nearest_double) {
    struct Case { const char* text; double want; };
    const Case cases[] = {
        {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
        {"-9223372036854775808", -9223372036854775808.0},
        {"18446744073709551615", 18446744073709551616.0},
        {"0.1", 0.1},
        {"-0", -0.0},
        {"1E+2", 100.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each value lands in stall's ms, a double member, so even integers past 64 bits are
        // converted rather than refused.
        const InResult r = parse_line(std::string(R"({"t":"stall","ms":)") + c.text + "}");
        ASSERT_TRUE(r.ok()) << r.error;
        const double got = r.in->get_if<In::Stall>()->ms;
        EXPECT_EQ(got, c.want);
        // EXPECT_EQ counts -0.0 equal to 0.0, so the sign is checked apart; where a double is
        // wanted -0 keeps its sign, unlike the deck row where -0 is the integer 0.
        EXPECT_EQ(std::signbit(got), std::signbit(c.want));
    }
}

}  // namespace
}  // namespace auralith::pipe
