// Key shift, key lock with its studio switch, loops under the studio, and a ramped stop,
// rendered by `auralith --offline` and read back from the output file and the deck lines.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "event_line.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr double rate = 48000.0;

using engine_tests::Line;

// A 0.5 sine at hz, `seconds` long.
std::vector<float> tone(double hz, double seconds) { return testsupport::sine(std::size_t(seconds * rate), hz, rate, 0.5); }

// Frequency of the left channel of interleaved stereo between two times in seconds.
double frequency(const std::vector<float>& out, double from_s, double to_s) {
    return testsupport::frequency(testsupport::deinterleave(out).left, rate, std::size_t(from_s * rate),
                                  std::size_t(to_s * rate));
}

std::string at(int deck, const std::string& word, double seconds, const std::string& members) {
    return "{\"frame\":" + std::to_string(std::llround(seconds * rate)) + ",\"cmd\":{\"t\":\"" + word +
           "\",\"deck\":" + std::to_string(deck) + (members.empty() ? "" : "," + members) + "}}";
}

TEST(OfflineKeylock, key_shift_key_lock_studio_loops_and_a_ramped_stop) {
    testsupport::TempDir dir;
    auto pcm = [&](const std::string& name, const std::vector<float>& plane) {
        return dir.write(name, std::string(reinterpret_cast<const char*>(plane.data()), plane.size() * 4));
    };
    const std::vector<float> a = tone(441.0, 1.0);
    const std::vector<float> b = tone(1000.0, 6.0);
    const std::vector<float> c = tone(300.0, 4.0);
    auto record = [&](int id, const std::vector<float>& plane, const std::string& name) {
        return "{\"id\":" + std::to_string(id) + ",\"rate\":48000,\"frames\":" + std::to_string(plane.size()) +
               ",\"channels\":1,\"pcm\":\"" + pcm(name, plane) + "\"}";
    };
    const std::string events[] = {
        // An octave up without key lock: 1 s of record still lasts 1 s.
        at(0, "load", 0.0, "\"id\":1"),
        at(0, "key", 0.0, "\"semis\":12"),
        at(0, "transport", 0.0, "\"pos\":0,\"rate\":1,\"playing\":true,\"immediate\":true,\"at\":0"),
        // Key lock at 1.05 from 1.2 s; a loop from 4 s, wrapping from about 4.43 s on.
        at(1, "load", 1.2, "\"id\":2"),
        at(1, "mt", 1.2, "\"on\":true,\"studio\":true"),
        at(1, "transport", 1.2, "\"pos\":0.2,\"rate\":1.05,\"playing\":true,\"immediate\":true,\"at\":1.2"),
        at(1, "loop", 4.0, "\"active\":true,\"startSec\":3.2,\"endSec\":3.6"),
        at(1, "transport", 6.2, "\"pos\":0,\"rate\":1.05,\"playing\":false,\"immediate\":true,\"at\":6.2"),
        // A ramped stop with a 0.5 s brake at 7 s.
        at(2, "load", 6.5, "\"id\":3"),
        at(2, "jogfeel", 6.5, "\"brake\":0.5"),
        at(2, "transport", 6.5, "\"pos\":0,\"rate\":1,\"playing\":true,\"immediate\":true,\"at\":6.5"),
        at(2, "transport", 7.0, "\"pos\":0.5,\"rate\":1,\"playing\":false,\"ramp\":true,\"at\":7.0"),
    };
    std::string script = "{\"rate\":48000,\"frames\":" + std::to_string(std::llround(8.0 * rate)) +
                         ",\"records\":[" + record(1, a, "a.f32") + "," + record(2, b, "b.f32") + "," +
                         record(3, c, "c.f32") + "],\"events\":[";
    for (const std::string& e : events) { script += e + ","; }
    script.back() = ']';
    script += "}";

    const std::string script_path = dir.write("script.json", script);
    const auto result = testsupport::run_process(
        {testsupport::built("bin/auralith_strict"), "--offline", script_path, dir.file("out.f32")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string bytes = testsupport::TempDir::read(dir.file("out.f32"));
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    ASSERT_EQ(out.size(), std::size_t(2 * 8.0 * rate));
    std::vector<Line> lines;
    for (std::size_t s = 0; s < result.out.size();) {
        const auto e = result.out.find('\n', s);
        lines.push_back({result.out.substr(s, e - s)});
        s = e == std::string::npos ? result.out.size() : e + 1;
    }
    auto deck_lines = [&](int deck, const std::string& r) {
        std::vector<Line> found;
        for (const Line& l : lines) {
            if (l.word("t") == "deck" && l.number("deck") == deck && l.word("r") == r) { found.push_back(l); }
        }
        return found;
    };

    // Deck 1: twice the pitch, and the end of the record after 1 s.
    EXPECT_NEAR(frequency(out, 0.05, 0.9), 882.0, 882.0 * 0.005);
    const auto ended = deck_lines(0, "ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(ended[0].number("frame"), rate, 128.0);

    // Deck 2: 1 kHz through the splicer and through the studio, which switches on once, after
    // at least 0.7 s, and never steps, loop wraps included.
    EXPECT_NEAR(frequency(out, 1.3, 1.85), 1000.0, 5.0);
    EXPECT_NEAR(frequency(out, 2.5, 3.9), 1000.0, 5.0);
    EXPECT_NEAR(frequency(out, 4.5, 6.1), 1000.0, 5.0);
    const auto studio = deck_lines(1, "studio");
    ASSERT_EQ(studio.size(), 2u);
    EXPECT_TRUE(studio[0].flag("on"));
    EXPECT_GE(studio[0].number("frame"), (1.2 + 0.7) * rate);
    EXPECT_LT(studio[0].number("frame"), (1.2 + 1.0) * rate);
    EXPECT_FALSE(studio[1].flag("on"));
    EXPECT_NEAR(studio[1].number("frame"), 6.2 * rate, 128.0);
    EXPECT_TRUE(deck_lines(1, "studiostep").empty());

    // Deck 3: the ramped stop comes to rest 0.5 s later, a third of a second further on.
    const auto anchored = deck_lines(2, "anchored");
    ASSERT_EQ(anchored.size(), 1u);
    EXPECT_NEAR(anchored[0].number("frame"), 7.5 * rate, 2 * 128.0);
    // The start at 6.5 s applies at the next quantum (frame 312064) without catching up, so the
    // deck is 64 frames short of 0.5 s when the ramp begins.
    EXPECT_NEAR(anchored[0].number("pos"), 0.5 - 64.0 / rate + 1.0 / 3.0, 1e-4);
    // Its pitch falls as the platter slows: 300 Hz before, lower in the middle of the ramp.
    EXPECT_NEAR(frequency(out, 6.6, 6.95), 300.0, 1.5);
    EXPECT_LT(frequency(out, 7.2, 7.3), 240.0);
}

}  // namespace
