/*
 * Byte-exact tests for the FLV body builders. The AAC table checks the bit packing and the 48000
 * fallback. The AVC header test checks the 16 fixed bytes and the size limits on both parameter
 * sets. The frame test checks the clamped 24-bit composition time. The annexb table covers three-
 * and four-byte start codes, dropped and replaced units, and input that is too short or has no
 * start code. The metadata test decodes the body with amf::read_all and checks the raw ECMA array
 * header.
 */
#include "flv/flv.h"

#include <gtest/gtest.h>

#include "amf/amf.h"

namespace pubwire::flv {
namespace {

TEST(Flv, aac_lc_config) {
    struct Case { std::uint32_t rate, channels; Bytes want; };
    // For 22050 Hz mono, index 7 gives 0x10+3 = 0x13 and 0x80+1*8 = 0x88. For 17 channels, 17 &
    // 0x0F is 1, so the second byte matches the mono case at 48000 Hz.
    const Case cases[] = {
        {44100, 2, {0x12, 0x10}}, {48000, 2, {0x11, 0x90}}, {22050, 1, {0x13, 0x88}},
        {50000, 2, {0x11, 0x90}},  // unlisted: as 48000
        {48000, 17, {0x11, 0x88}},  // low 4 bits of the channels
        {96000, 2, {0x10, 0x10}}, {7350, 2, {0x16, 0x10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        EXPECT_EQ(aac_lc_config(c.rate, c.channels), c.want);
    }
}

TEST(Flv, aac_bodies) {
    EXPECT_EQ(aac_seq_header(Bytes{0x11, 0x90}), (Bytes{0xAF, 0x00, 0x11, 0x90}));
    EXPECT_EQ(aac_frame(Bytes{}), (Bytes{0xAF, 0x01}));
    EXPECT_EQ(aac_frame(Bytes{0x21, 0x10}), (Bytes{0xAF, 0x01, 0x21, 0x10}));
}

TEST(Flv, avc_seq_header) {
    const Bytes sps{0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9};
    const Bytes pps{0x68, 0xEB, 0xE3, 0xCB};
    const auto body = avc_seq_header(sps, pps);
    ASSERT_TRUE(body);
    // Profile, compatibility and level (0x64 0x00 0x28) are copied from sps[1..3], followed by the
    // SPS length 0x0006 and the PPS length 0x0004.
    const Bytes want{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x06,
                     0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x01, 0x00, 0x04, 0x68, 0xEB, 0xE3, 0xCB};
    EXPECT_EQ(*body, want);
    EXPECT_EQ(body->size(), 16 + sps.size() + pps.size());

    // A three-byte SPS, an empty PPS and a 65536-byte set of either kind are refused. 65535 bytes
    // each is the largest accepted.
    EXPECT_FALSE(avc_seq_header(Bytes{0x67, 0x64, 0x00}, pps));
    EXPECT_FALSE(avc_seq_header(sps, Bytes{}));
    EXPECT_FALSE(avc_seq_header(Bytes(65536, 0x67), pps));
    EXPECT_FALSE(avc_seq_header(sps, Bytes(65536, 0x68)));
    EXPECT_TRUE(avc_seq_header(Bytes(65535, 0x67), Bytes(65535, 0x68)));
}

TEST(Flv, avc_frame) {
    struct Case { bool key; std::int32_t ct; Bytes head; };
    // -1 fills all three bytes, and ±9000000 are clamped to 0x7FFFFF and 0x800000.
    const Case cases[] = {
        {true, 40, {0x17, 0x01, 0x00, 0x00, 0x28}},
        {false, 0, {0x27, 0x01, 0x00, 0x00, 0x00}},
        {false, -1, {0x27, 0x01, 0xFF, 0xFF, 0xFF}},
        {false, 9000000, {0x27, 0x01, 0x7F, 0xFF, 0xFF}},
        {false, -9000000, {0x27, 0x01, 0x80, 0x00, 0x00}},
    };
    const Bytes au{0, 0, 0, 1, 0x65};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ct);
        Bytes want = c.head;
        want.insert(want.end(), au.begin(), au.end());
        EXPECT_EQ(avc_frame(c.key, c.ct, au), want);
    }
}

TEST(Flv, annexb) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes data;
        std::optional<Bytes> sps, pps;
        bool key;
    };
    // In the first case, 00 00 00 01 and 00 00 01 both act as start codes, and the trailing 0
    // after 0xcc is trimmed, so the IDR slice gets length 2. Input of two bytes returns an empty
    // Access at once.
    const Case cases[] = {
        {"parameter sets and an IDR slice",
         {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb, 0, 0, 1, 0x65, 0xcc, 0},
         {0, 0, 0, 2, 0x65, 0xcc}, Bytes{0x67, 0xaa}, Bytes{0x68, 0xbb}, true},
        {"delimiter dropped", {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x41, 0xdd}, {0, 0, 0, 2, 0x41, 0xdd}, {}, {}, false},
        {"two bytes", {0, 0}, {}, {}, {}, false},
        {"no start code", {1, 2, 3, 4, 5}, {}, {}, {}, false},
        {"bytes before the first start code ignored", {9, 9, 0, 0, 1, 0x41, 1}, {0, 0, 0, 2, 0x41, 1}, {}, {}, false},
        {"later SPS replaces earlier", {0, 0, 1, 0x67, 1, 0, 0, 1, 0x67, 2}, {}, Bytes{0x67, 2}, {}, false},
        {"unit of zeros only is skipped", {0, 0, 1, 0, 0, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0x41}, {}, {}, false},
        {"two slices", {0, 0, 1, 0x65, 1, 0, 0, 1, 0x65, 2, 3},
         {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 3, 0x65, 2, 3}, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Access a = annexb(c.in);
        EXPECT_EQ(a.data, c.data);
        EXPECT_EQ(a.sps, c.sps);
        EXPECT_EQ(a.pps, c.pps);
        EXPECT_EQ(a.key, c.key);
    }
}

TEST(Flv, metadata) {
    const Bytes body = metadata(1920, 1080, 30, 6000, 48000, 160);
    const auto values = amf::read_all(body);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], amf::Amf::str("@setDataFrame"));
    EXPECT_EQ(values[1], amf::Amf::str("onMetaData"));
    // The count field of the ECMA array says 13.
    const std::size_t at = 3 + 13 + 3 + 10;
    ASSERT_GT(body.size(), at + 5);
    EXPECT_EQ(body[at], 0x08);
    EXPECT_EQ(body[at + 4], 13);

    using amf::Amf;
    const amf::Pairs want{
        {"duration", Amf::num(0)},         {"width", Amf::num(1920)},       {"height", Amf::num(1080)},
        {"videocodecid", Amf::num(7)},     {"videodatarate", Amf::num(6000)}, {"framerate", Amf::num(30)},
        {"audiocodecid", Amf::num(10)},    {"audiodatarate", Amf::num(160)}, {"audiosamplerate", Amf::num(48000)},
        {"audiosamplesize", Amf::num(16)}, {"audiochannels", Amf::num(2)},   {"stereo", Amf::flag(true)},
        {"encoder", Amf::str("Skiv Studio")},
    };
    // Pairs are compared in order, so the order written in metadata is part of what is checked.
    EXPECT_EQ(values[2], Amf::ecma(want));
}

}  // namespace
}  // namespace pubwire::flv
