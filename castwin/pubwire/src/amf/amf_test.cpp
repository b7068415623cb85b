/*
 * Tests AMF0 writing byte for byte, the switch to the long-string marker past 65535 bytes, cutting
 * of overlong keys, round trips through Rd, reader edge cases through read_all, the caps of 16
 * values and 256 entries, the depth limit, truncated input and Amf::get. Expected outputs are
 * written as bytes or as Amf values built with the static makers, and encode and cat build inputs
 * by concatenating encodings.
 */
#include "amf/amf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pubwire::amf {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(const Amf& v) {
    Bytes out;
    write(out, v);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct WriteCase {
    const char* name;
    Amf value;
    Bytes want;
};

TEST(AmfWrite, byte_exact) {
    // Numbers: 1.0 is 3F F0 00…, −2.5 is C0 04 00…. Containers close with 00 00 09, ECMA arrays
    // carry their pair count as a u32, and duplicate keys are all written, in order.
    const WriteCase cases[] = {
        {"number 1.0", Amf::num(1.0), {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"number -2.5", Amf::num(-2.5), {0x00, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
        {"true", Amf::flag(true), {0x01, 0x01}},
        {"false", Amf::flag(false), {0x01, 0x00}},
        {"short string", Amf::str("ab"), {0x02, 0x00, 0x02, 'a', 'b'}},
        {"empty object", Amf::object(), {0x03, 0x00, 0x00, 0x09}},
        {"empty ecma array", Amf::ecma(), {0x08, 0, 0, 0, 0, 0x00, 0x00, 0x09}},
        {"null", Amf::nil(), {0x05}},
        {"undefined", Amf::undef(), {0x06}},
        {"strict array", Amf::strict({Amf::nil(), Amf::flag(true)}), {0x0A, 0, 0, 0, 2, 0x05, 0x01, 0x01}},
        {"object with duplicate keys",
         Amf::object({{"a", Amf::nil()}, {"a", Amf::undef()}}),
         {0x03, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'a', 0x06, 0x00, 0x00, 0x09}},
        {"ecma array counts its pairs",
         Amf::ecma({{"k", Amf::flag(false)}}),
         {0x08, 0, 0, 0, 1, 0x00, 0x01, 'k', 0x01, 0x00, 0x00, 0x00, 0x09}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.value), c.want);
    }
}

TEST(AmfWrite, string_length_switches_marker_past_65535) {
    // 65535 bytes still fit the short form: marker 02 and length FF FF, 3 header bytes.
    const Bytes at = encode(Amf::str(std::string(65535, 'x')));
    ASSERT_EQ(at.size(), 3u + 65535);
    EXPECT_EQ(at[0], 0x02);
    EXPECT_EQ(at[1], 0xFF);
    EXPECT_EQ(at[2], 0xFF);

    // One byte more switches to marker 0C with the u32 length 00 01 00 00, 5 header bytes.
    const Bytes over = encode(Amf::str(std::string(65536, 'x')));
    ASSERT_EQ(over.size(), 5u + 65536);
    EXPECT_EQ(Bytes(over.begin(), over.begin() + 5), (Bytes{0x0C, 0x00, 0x01, 0x00, 0x00}));
}

TEST(AmfWrite, overlong_key_is_cut_to_65535) {
    const Bytes out = encode(Amf::object({{std::string(70000, 'k'), Amf::nil()}}));
    // Marker 1 byte + key length 2 + cut key 65535 + null marker 1 + end marker 3; the null marker
    // right after the cut key shows nothing of the key's remaining 4465 bytes was written.
    ASSERT_EQ(out.size(), 1u + 2 + 65535 + 1 + 3);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[3 + 65535], 0x05);
}

TEST(AmfRead, round_trips_every_kind) {
    // Covers every kind, a non-ASCII string that must pass utf8_lossy unchanged, and a 70000-byte
    // string that takes the long form.
    const Amf value = Amf::object({
        {"n", Amf::num(3.25)},
        {"b", Amf::flag(true)},
        {"s", Amf::str("héllo")},
        {"o", Amf::object({{"inner", Amf::nil()}})},
        {"e", Amf::ecma({{"x", Amf::undef()}})},
        {"a", Amf::strict({Amf::num(1), Amf::str("")})},
        {"long", Amf::str(std::string(70000, 'z'))},
    });
    const Bytes bytes = encode(value);
    Rd rd(bytes);
    auto back = rd.value(0);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    // The cursor at the end shows the read consumed exactly the bytes written.
    EXPECT_EQ(rd.pos(), bytes.size());
}

struct ReadCase {
    const char* name;
    Bytes in;
    std::vector<Amf> want;  // read_all's result
};

TEST(AmfRead, cases) {
    const Bytes one = encode(Amf::num(1));
    // A date is marker 0x0B and ten skipped bytes; an ECMA count of 5 over two pairs is ignored;
    // marker 0x04 inside the strict array fails the array, so only the number before it is
    // returned; a strict array counting 0xFFFFFFFF items with one present fails when the data runs
    // out.
    const ReadCase cases[] = {
        {"date reads as null and the next value follows",
         cat({{0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, encode(Amf::flag(true))}),
         {Amf::nil(), Amf::flag(true)}},
        {"ecma count is ignored",
         {0x08, 0, 0, 0, 5, 0x00, 0x01, 'a', 0x05, 0x00, 0x01, 'b', 0x06, 0x00, 0x00, 0x09},
         {Amf::ecma({{"a", Amf::nil()}, {"b", Amf::undef()}})}},
        {"empty key with a value",
         {0x03, 0x00, 0x00, 0x02, 0x00, 0x01, 'v', 0x00, 0x00, 0x09},
         {Amf::object({{"", Amf::str("v")}})}},
        {"any non-zero boolean byte is true", {0x01, 0x7F}, {Amf::flag(true)}},
        {"unknown marker stops reading", cat({one, one, {0x11}, one}), {Amf::num(1), Amf::num(1)}},
        {"reference marker fails", {0x07, 0x00, 0x01}, {}},
        {"string past the end", cat({one, {0x02, 0x00, 0x05, 'a', 'b'}}), {Amf::num(1)}},
        {"truncated number", {0x00, 0x3F, 0xF0}, {}},
        {"object without end marker", {0x03, 0x00, 0x01, 'a', 0x05}, {}},
        {"zero key length at the very end", {0x03, 0x00, 0x00}, {}},
        {"strict array with a failing element fails whole", cat({one, {0x0A, 0, 0, 0, 2, 0x05, 0x04}}), {Amf::num(1)}},
        {"strict array count past the data", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}, {}},
        {"invalid utf-8 is replaced", {0x02, 0x00, 0x03, 'a', 0xFF, 'b'}, {Amf::str("a\xEF\xBF\xBD" "b")}},
        {"truncated utf-8 sequence is replaced", {0x02, 0x00, 0x02, 'a', 0xE2}, {Amf::str("a\xEF\xBF\xBD")}},
        {"empty data", {}, {}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.in), c.want);
    }
}

TEST(AmfRead, read_all_keeps_sixteen_values) {
    Bytes body;
    // Twenty numbers, 0 to 19, are written; read_all stops after 16, so the last one returned is
    // 15.
    for (int i = 0; i < 20; ++i) write(body, Amf::num(i));
    const auto values = read_all(body);
    ASSERT_EQ(values.size(), 16u);
    EXPECT_EQ(values.back(), Amf::num(15));
}

TEST(AmfRead, keeps_256_pairs_and_lands_after_the_end_marker) {
    Pairs pairs;
    // 300 pairs, k0 to k299; only k0 to k255 are kept.
    for (int i = 0; i < 300; ++i) pairs.emplace_back("k" + std::to_string(i), Amf::num(i));
    const Bytes bytes = cat({encode(Amf::object(pairs)), encode(Amf::flag(false))});
    Rd rd(bytes);
    auto obj = rd.value(0);
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->pairs.size(), 256u);
    EXPECT_EQ(obj->pairs.back().first, "k255");
    // The dropped pairs were still consumed: the next value read is the flag written after the
    // object's end marker.
    auto next = rd.value(0);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, Amf::flag(false));
}

TEST(AmfRead, keeps_256_strict_array_items_and_reads_past_the_rest) {
    std::vector<Amf> items(300, Amf::undef());
    // 300 items in the array, then a number; the number is still read, which shows the 44 dropped
    // items were consumed.
    const Bytes bytes = cat({encode(Amf::strict(items)), encode(Amf::num(7))});
    const auto values = read_all(bytes);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].items.size(), 256u);
    EXPECT_EQ(values[1], Amf::num(7));
}

// Wraps `inner` in `levels` objects, each holding it under the key "o".
Amf nest(int levels, Amf inner) {
    for (int i = 0; i < levels; ++i) inner = Amf::object({{"o", std::move(inner)}});
    return inner;
}

TEST(AmfRead, depth_limit) {
    struct Case { const char* name; Amf value; bool reads; };
    // nest(8, …) around an object gives nine objects, the innermost at depth 8: its number would
    // be at depth 9 and fails, while an empty innermost object needs nothing at depth 9 and reads.
    // A strict array as the outer container adds one more level.
    const Case cases[] = {
        // A number inside nine objects stands at depth 9.
        {"nine objects around a number", nest(8, Amf::object({{"n", Amf::num(1)}})), false},
        {"nine nested objects, innermost empty", nest(8, Amf::object()), true},
        {"eight objects around a number", nest(7, Amf::object({{"n", Amf::num(1)}})), true},
        {"strict arrays count the same", Amf::strict({nest(8, Amf::object({{"n", Amf::num(1)}}))}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = encode(c.value);
        Rd rd(bytes);
        EXPECT_EQ(rd.value(0).has_value(), c.reads);
    }
}

TEST(AmfRead, never_reads_outside_a_truncated_body) {
    // Every prefix of a rich body either fails or decodes values that lie inside it.
    const Bytes full = cat({encode(Amf::str("onStatus")), encode(Amf::num(0)), encode(Amf::nil()),
                            encode(Amf::object({{"level", Amf::str("error")}, {"list", Amf::strict({Amf::num(1)})}}))});
    // Each prefix, from empty to whole, must fail or give at most the four values; only the whole
    // body must give all four.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        const auto values = read_all(prefix);
        EXPECT_LE(values.size(), 4u);
        if (n == full.size()) {
            EXPECT_EQ(values.size(), 4u);
        }
    }
}

TEST(AmfGet, first_matching_key_of_objects_only) {
    // Duplicate keys: get returns the first, and the match is exact, so "Code" finds nothing.
    const Amf o = Amf::object({{"code", Amf::num(1)}, {"code", Amf::str("x")}});
    ASSERT_NE(o.get("code"), nullptr);
    EXPECT_EQ(*o.get("code"), Amf::num(1));
    EXPECT_EQ(o.get("Code"), nullptr);
    // Kinds without pairs always give null, even when their text equals the key.
    EXPECT_EQ(Amf::strict({Amf::num(1)}).get("code"), nullptr);
    EXPECT_EQ(Amf::str("code").get("code"), nullptr);
}

}  // namespace
}  // namespace pubwire::amf
