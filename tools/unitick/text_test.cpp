/*
 * Checks norm against a table of names and their normal forms, and checks Json::dump for key
 * order, nesting, escaping and the replacement of invalid UTF-8. Each norm case runs under a
 * SCOPED_TRACE of its label, so a failing case is named.
 */
#include "unitick/text.h"

#include <gtest/gtest.h>

namespace unitick {
namespace {

struct NormCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(Norm, cases) {
    const NormCase cases[] = {
        {"plain", "Studio Monitor", "studio monitor"},
        {"default prefix, any case", "DeFault - Deskbox 2x2 USB", "deskbox 2x2 usb"},
        {"communications prefix", "Communications - Headset", "headset"},
        {"both prefixes in order", "Default - Communications - Headset", "headset"},
        {"prefixes only in that order", "Communications - Default - Headset", "default - headset"},
        {"vendor pair, mixed case hex", "Deskbox 2x2 USB (0a1b:2C3d)", "deskbox 2x2 usb"},
        {"prefix and pair", "Default - Deskbox 2x2 USB (0a1b:2C3d)", "deskbox 2x2 usb"},
        {"pair needs four digits", "Box (0a1:2c3d)", "box (0a1:2c3d)"},
        {"pair only at the end", "Box (0a1b:2c3d) B", "box (0a1b:2c3d) b"},
        {"trailing space after the pair", "Box (0a1b:2c3d)  ", "box"},
        {"unicode spaces trimmed", "\u00a0\u2003Mic\u202f\u3000", "mic"},
        {"line ends trimmed", "\r\nMic\n", "mic"},
        {"non-ascii lower-cased", "ÉCOUTE Ä", "écoute ä"},
        {"prefix counts characters", "default - Ärger", "ärger"},
        {"empty", "   ", ""},
        {"invalid utf-8 becomes U+FFFD", "A\xff", "a\xef\xbf\xbd"},
    };
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(norm(c.in), c.want);
    }
}

TEST(Json, compactSortedOneLine) {
    Json j = Json::object();
    j.set("uid", "u").set("ok", true).set("in", 2).set("b", Json()).set("Z", false);
    // Keys of a nested object are sorted too, and a negative int64 is written as is.
    j.set("list", Json::array().push(Json::object().set("y", 1).set("x", std::int64_t{-3})).push("s"));
    EXPECT_EQ(j.dump(), R"({"Z":false,"b":null,"in":2,"list":[{"x":-3,"y":1},"s"],"ok":true,"uid":"u"})");
}

TEST(Json, keysSortBytewise) {
    Json j = Json::object();
    j.set("\xc3\xa9", 1).set("z", 2).set("a", 3);
    // The bytes of "é" start with 0xC3, which is above 'z' (0x7A) when compared unsigned, so that
    // key comes last.
    EXPECT_EQ(j.dump(), "{\"a\":3,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(Json, stringsEscapedAndValid) {
    EXPECT_EQ(Json("q\"b\\n\nt\t\x01/").dump(), R"("q\"b\\n\nt\t\u0001/")");
    EXPECT_EQ(Json("caf\xc3\xa9").dump(), "\"caf\xc3\xa9\"");
    // The lone 0xC3 before "(" gives one replacement, and the surrogate bytes ED A0 80 give three.
    EXPECT_EQ(Json("bad\xc3(\xed\xa0\x80").dump(), R"("bad\ufffd(\ufffd\ufffd\ufffd")");
}

}  // namespace
}  // namespace unitick
