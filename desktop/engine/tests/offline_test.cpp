// `auralith --offline <script> <out>` run as a process: the raw output file and the deck lines.
//
// Building an engine costs a few tenths of a second (its stretchers warm up), so each test
// renders one script with several sections on a timeline rather than one run per case.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "event_line.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr double engine_rate = 48000.0;

using Planes = std::vector<std::vector<float>>;

using engine_tests::Line;

struct Rendered {
    testsupport::ProcessResult result;
    std::vector<float> out;  // the output file, interleaved
    std::vector<Line> lines;

    // Deck lines with the given "r" word.
    [[nodiscard]] std::vector<Line> deck(const std::string& r) const {
        std::vector<Line> found;
        for (const Line& l : lines) {
            if (l.word("t") == "deck" && l.word("r") == r) { found.push_back(l); }
        }
        return found;
    }
};

class Offline : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Writes planes as a raw planar record file and returns its path.
    std::string planar(const std::string& name, const Planes& planes) const {
        std::string bytes;
        for (const auto& plane : planes) {
            bytes.append(reinterpret_cast<const char*>(plane.data()), plane.size() * 4);
        }
        return dir.write(name, bytes);
    }

    Rendered run(const std::string& script) const {
        const std::string path = dir.write("script.json", script);
        Rendered r;
        r.result = testsupport::run_process({testsupport::built("bin/auralith_strict"), "--offline", path, dir.file("out.f32")});
        const std::string bytes = testsupport::TempDir::read(dir.file("out.f32"));
        r.out.resize(bytes.size() / 4);
        if (!r.out.empty()) { std::memcpy(r.out.data(), bytes.data(), r.out.size() * 4); }
        std::size_t start = 0;
        while (start < r.result.out.size()) {
            const auto end = r.result.out.find('\n', start);
            r.lines.push_back({r.result.out.substr(start, end - start)});
            if (end == std::string::npos) { break; }
            start = end + 1;
        }
        return r;
    }
};

std::string record_json(std::uint64_t id, double rate, std::size_t frames, std::size_t channels,
                        const std::string& pcm) {
    return "{\"id\":" + std::to_string(id) + ",\"rate\":" + std::to_string(rate) + ",\"frames\":" +
           std::to_string(frames) + ",\"channels\":" + std::to_string(channels) + ",\"pcm\":\"" + pcm + "\"}";
}

std::string event(std::uint64_t frame, const std::string& cmd) {
    return "{\"frame\":" + std::to_string(frame) + ",\"cmd\":" + cmd + "}";
}

std::string seconds(double frames) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", frames / engine_rate);
    return text;
}

// A transport line for deck d: position and start time given in engine frames.
std::string transport(int d, double pos_frames, double rate, bool playing, double at_frames,
                      const std::string& extra = "") {
    return "{\"t\":\"transport\",\"deck\":" + std::to_string(d) + ",\"pos\":" + seconds(pos_frames) +
           ",\"rate\":" + std::to_string(rate) + ",\"playing\":" + (playing ? "true" : "false") +
           ",\"at\":" + seconds(at_frames) + extra + "}";
}

std::string load(int d, std::uint64_t id) {
    return "{\"t\":\"load\",\"deck\":" + std::to_string(d) + ",\"id\":" + std::to_string(id) + "}";
}

TEST_F(Offline, deck_sum_plays_a_record_slice_bit_exactly_for_every_block_size) {
    constexpr std::size_t record_frames = 20000;
    constexpr std::size_t start = 3000;  // pos 0.0625 s
    constexpr std::size_t frames = 10000;
    Planes record(2, std::vector<float>(record_frames));
    std::mt19937 random(8392829);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    for (auto& plane : record) {
        for (float& s : plane) { s = sample(random); }
    }
    const std::string pcm = planar("slice.f32", record);

    struct Case {
        std::uint64_t block;
        std::uint64_t channels;  // 0: the default, two
    };
    const Case cases[] = {{0, 0}, {1, 2}, {100, 2}, {128, 0}, {441, 2}, {4096, 2}, {10000, 2}, {100, 1}, {0, 3}};
    std::optional<std::string> first_lines;  // like the samples, the lines do not depend on the block
    for (const Case& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + " channels " + std::to_string(c.channels));
        const std::string script = "{\"rate\":48000,\"frames\":" + std::to_string(frames) +
                                   ",\"block\":" + std::to_string(c.block) + ",\"channels\":" +
                                   std::to_string(c.channels) + ",\"records\":[" +
                                   record_json(5, engine_rate, record_frames, 2, pcm) + "],\"events\":[" +
                                   event(0, load(2, 5)) + "," + event(0, transport(2, start, 1, true, 0)) + "]}";
        const Rendered r = run(script);
        ASSERT_EQ(r.result.exit_code, 0) << r.result.err;
        const std::size_t channels = c.channels == 0 ? 2 : c.channels;
        ASSERT_EQ(r.out.size(), frames * channels);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const float* f = &r.out[i * channels];
            const bool ok = f[0] == record[0][start + i] && (channels < 2 || f[1] == record[1][start + i]) &&
                            (channels < 3 || f[2] == 0.0f);
            if (!ok && wrong++ == 0) {
                ADD_FAILURE() << "first difference at frame " << i << ": " << f[0] << " for "
                              << record[0][start + i];
            }
        }
        EXPECT_EQ(wrong, 0u);
        // Without the mixer only deck lines are said.
        for (const Line& l : r.lines) { EXPECT_EQ(l.word("t"), "deck") << l.text; }
        if (!first_lines) { first_lines = r.result.out; }
        EXPECT_EQ(r.result.out, *first_lines);
    }
}

TEST_F(Offline, pitch_and_duration_follow_the_record_rate_and_the_transport_rate) {
    // A 1 kHz sine recorded at 44100 Hz, 0.5 s long, and a ramp of 0.1 s at the engine rate.
    constexpr std::size_t sine_frames = 22050;
    const std::vector<float> sine = testsupport::sine(sine_frames, 1000.0, 44100.0, 0.5);
    constexpr std::size_t ramp_frames = 4800;
    std::vector<float> ramp(ramp_frames);
    for (std::size_t k = 0; k < ramp_frames; ++k) { ramp[k] = static_cast<float>(k) / ramp_frames; }
    const std::string sine_pcm = planar("sine.f32", {sine});
    const std::string ramp_pcm = planar("ramp.f32", {ramp});

    // Deck 0 at rate 1 from 0 s, deck 1 at rate 2 from 1 s, deck 2 at rate -1 from the ramp's
    // end at 2 s: one after the other, so each section holds one deck alone.
    const std::string script =
        "[48000, 120000, 0, [" + record_json(1, 44100, sine_frames, 1, sine_pcm) + "," +
        record_json(2, engine_rate, ramp_frames, 1, ramp_pcm) + "], [" + event(0, load(0, 1)) + "," +
        event(0, transport(0, 0, 1, true, 0)) + "," + event(48000, load(1, 1)) + "," +
        event(48000, transport(1, 0, 2, true, 48000)) + "," + event(96000, load(2, 2)) + "," +
        event(96000, transport(2, ramp_frames, -1, true, 96000)) + "]]";
    const Rendered r = run(script);
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err;
    ASSERT_EQ(r.out.size(), 120000u * 2);

    const testsupport::Stereo heard = testsupport::deinterleave(r.out);
    EXPECT_NEAR(testsupport::frequency(heard.left, engine_rate, 100, 23900), 1000.0, 1.0);
    EXPECT_NEAR(testsupport::frequency(heard.left, engine_rate, 48100, 59900), 2000.0, 2.0);

    // Each deck ends at its record's duration (within the quantum that reaches it) and is
    // silent after it.
    const std::vector<Line> ended = r.deck("ended");
    ASSERT_EQ(ended.size(), 3u) << r.result.out;
    struct End {
        double deck, pos, at;  // at: engine seconds at which the record is used up
    };
    const End ends[] = {{0, 0.5, 0.5}, {1, 0.5, 1.25}, {2, 0.0, 2.1}};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(ended[k].text);
        EXPECT_EQ(ended[k].number("deck"), ends[k].deck);
        EXPECT_EQ(ended[k].number("pos"), ends[k].pos);
        const double at = ended[k].number("ctxTime");
        EXPECT_GE(at, ends[k].at - 1e-9);
        EXPECT_LE(at, ends[k].at + 128 / engine_rate);
        EXPECT_EQ(ended[k].number("frame"), std::round(at * engine_rate));
        const auto silent_from = static_cast<std::size_t>(std::round(at * engine_rate));
        for (std::size_t i = silent_from; i < silent_from + 1000; ++i) { ASSERT_EQ(r.out[2 * i], 0.0f) << i; }
    }

    // Backwards, the ramp comes out falling, sample for sample, on both sides.
    for (std::size_t i = 1; i < ramp_frames; ++i) {
        const float want = ramp[ramp_frames - i];
        ASSERT_NEAR(r.out[2 * (96000 + i)], want, 1e-6) << i;
        ASSERT_EQ(r.out[2 * (96000 + i) + 1], r.out[2 * (96000 + i)]) << i;
    }
}

TEST_F(Offline, loops_scheduled_starts_launches_and_lost_time) {
    // Sample k of the record holds the value k, so the output names the record frame it played.
    constexpr std::size_t record_frames = 96000;
    std::vector<float> index(record_frames);
    for (std::size_t k = 0; k < record_frames; ++k) { index[k] = static_cast<float>(k); }
    const std::string pcm = planar("index.f32", {index});
    Planes patch(2, std::vector<float>(10));
    for (std::size_t k = 0; k < 10; ++k) {
        patch[0][k] = -1.0f - static_cast<float>(k);
        patch[1][k] = -101.0f - static_cast<float>(k);
    }
    const std::string patch_pcm = planar("patch.f32", patch);
    const std::string loop = ",\"active\":true,\"startSec\":" + seconds(1000) + ",\"endSec\":" + seconds(3000) + "}";

    const std::string script =
        "{\"rate\":48000,\"frames\":150000,\"records\":[" + record_json(9, engine_rate, record_frames, 1, pcm) +
        "],\"events\":[" +
        // Forward through a loop over frames [1000, 3000), then stop.
        event(0, load(0, 9)) + "," + event(0, "{\"t\":\"loop\",\"deck\":0" + loop) + "," +
        event(0, transport(0, 0, 1, true, 0)) + "," + event(8192, transport(0, 0, 0, false, 8192)) + "," +
        // Backward through the same loop from frame 2500.
        event(16384, load(1, 9)) + "," + event(16384, "{\"t\":\"loop\",\"deck\":1" + loop) + "," +
        event(16384, transport(1, 2500, -1, true, 16384)) + "," + event(24576, transport(1, 0, 0, false, 24576)) +
        "," +
        // Sent at 32768 to start at 33000, from record frame 100.
        event(32768, load(2, 9)) + "," + event(32768, transport(2, 100, 1, true, 33000)) + "," +
        event(36864, transport(2, 0, 0, false, 36864)) + "," +
        // Due at 41000, applied at the quantum at 41088: immediate, so it starts from its
        // position at once. The gain listed after it with an earlier frame comes into force
        // together with it.
        event(40960, load(3, 9)) + "," +
        event(41000, transport(3, 200, 1, true, 41000, ",\"immediate\":true")) + "," +
        event(0, "{\"t\":\"gain\",\"deck\":3,\"value\":0.5}") + "," +
        event(45056, transport(3, 0, 0, false, 45056)) + "," +
        // From 49152 deck 0 plays unlooped; a stall of 50 ms at 65536 (1.37 s).
        event(49152, "{\"t\":\"loop\",\"deck\":0,\"active\":false,\"startSec\":0,\"endSec\":0}") + "," +
        event(49152, transport(0, 0, 1, true, 49152)) + "," + event(65536, "{\"t\":\"stall\",\"ms\":50}") + "," +
        // "alloc" of an id from the table installs that record's audio; a patch then overwrites
        // frames 100 to 109 of both planes. (The deck's loop outlives its record: it is ended
        // first.)
        event(143360, "{\"t\":\"loop\",\"deck\":1,\"active\":false,\"startSec\":0,\"endSec\":0}") + "," +
        event(143360, "{\"t\":\"alloc\",\"deck\":1,\"id\":9,\"frames\":5,\"rate\":8000}") + "," +
        event(143360, "{\"t\":\"patch\",\"deck\":1,\"tid\":9,\"off\":100,\"frames\":10,\"channels\":2,"
                      "\"pcm\":\"" + patch_pcm + "\"}") + "," +
        event(143360, transport(1, 0, 1, true, 143360)) + "]}";
    const Rendered r = run(script);
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err;
    ASSERT_EQ(r.out.size(), 150000u * 2);
    const auto left = [&](std::size_t i) { return r.out[2 * i]; };

    // Forward: 0 .. 2999, then back to 1000 exactly at frame 3000, and so on.
    for (std::size_t i = 0; i < 8192; ++i) {
        const double want = i < 3000 ? static_cast<double>(i) : 1000.0 + static_cast<double>((i - 1000) % 2000);
        ASSERT_NEAR(left(i), want, 1e-3) << i;
    }
    // Backward: 2500 down to 1000, then 2999 on the next frame, and so on (the loop holds
    // frames 1000 to 2999; frame 3000 is the loop start again).
    for (std::size_t i = 0; i < 8192; ++i) {
        const auto p = 2500 - static_cast<std::int64_t>(i);
        const double want = 1000.0 + static_cast<double>(((p - 1000) % 2000 + 2000) % 2000);
        ASSERT_NEAR(left(16384 + i), want, 1e-3) << i;
    }
    // Scheduled: silent up to frame 33000, then record frame 100 exactly there.
    for (std::size_t i = 32768; i < 33000; ++i) { ASSERT_EQ(left(i), 0.0f) << i; }
    for (std::size_t i = 33000; i < 36864; ++i) { ASSERT_EQ(left(i), 100.0f + static_cast<float>(i - 33000)) << i; }
    // Launched late by 88 frames: it says so, and starts from frame 200 (at half gain) at once.
    const std::vector<Line> launch = r.deck("launch");
    ASSERT_EQ(launch.size(), 1u) << r.result.out;
    EXPECT_EQ(launch[0].number("deck"), 3);
    EXPECT_EQ(launch[0].number("frame"), 41088);
    EXPECT_NEAR(launch[0].number("shortfall"), 88 / engine_rate, 1e-12);
    for (std::size_t i = 40960; i < 41088; ++i) { ASSERT_EQ(left(i), 0.0f) << i; }
    for (std::size_t i = 41088; i < 45056; ++i) {
        ASSERT_EQ(left(i), 0.5f * (200.0f + static_cast<float>(i - 41088))) << i;
    }

    // The stall: one lost event of 50 ms, and deck 0 jumps 2400 frames ahead at that quantum
    // and nowhere else. The jump is faded in (a fading offset), so the output does not click.
    const std::vector<Line> lost = r.deck("lost");
    ASSERT_EQ(lost.size(), 1u) << r.result.out;
    EXPECT_EQ(lost[0].number("deck"), 0);
    EXPECT_EQ(lost[0].number("seq"), 1);
    EXPECT_NEAR(lost[0].number("ms"), 50.0, 1e-6);
    const auto jump_at = static_cast<std::size_t>(lost[0].number("frame"));
    EXPECT_GT(jump_at, 65536u);
    EXPECT_LT(jump_at, 65536u + 48000u);  // confirmed within a second
    EXPECT_NEAR(lost[0].number("ctxTime"), static_cast<double>(jump_at) / engine_rate, 1e-9);
    constexpr std::size_t fade = 2000;  // the offset is gone well within this
    EXPECT_LT(std::abs(left(jump_at) - left(jump_at - 1)), 2.0f);
    EXPECT_EQ(left(jump_at + fade) - left(jump_at - 1), static_cast<float>(fade + 1 + 2400));
    // (The record runs out at about 142750; the check stops before that.)
    for (std::size_t i = 49153; i < 140000; ++i) {
        if (i >= jump_at && i <= jump_at + fade) { continue; }
        ASSERT_EQ(left(i) - left(i - 1), 1.0f) << i;
    }

    // The allocated and patched record.
    for (std::size_t k = 0; k < 6640; ++k) {
        const bool patched = k >= 100 && k < 110;
        const float l = patched ? -1.0f - static_cast<float>(k - 100) : static_cast<float>(k);
        const float rr = patched ? -101.0f - static_cast<float>(k - 100) : static_cast<float>(k);
        ASSERT_EQ(r.out[2 * (143360 + k)], l) << k;
        ASSERT_EQ(r.out[2 * (143360 + k) + 1], rr) << k;
    }
}

TEST_F(Offline, mixer_mode_runs_the_graph_and_says_its_reports) {
    const std::vector<float> sine = testsupport::sine(48000, 440.0, engine_rate, 0.5);
    const std::string pcm = planar("sine.f32", {sine});
    // Strip 0's fader up; a param with an operation word that is not one of the five changes
    // nothing (it would close the fader again) and does not fail the run; "mic", "outputs" and
    // "quit" are ignored, and "quit" does not end the render.
    const std::string script =
        "{\"rate\":48000,\"frames\":24000,\"mixer\":true,\"records\":[" +
        record_json(1, engine_rate, sine.size(), 1, pcm) + "],\"events\":[" + event(0, load(0, 1)) + "," +
        event(0, R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})") + "," +
        event(0, transport(0, 0, 1, true, 0)) + "," +
        event(256, R"({"t":"param","node":"strip0","name":"fader","op":"jump","value":0})") + "," +
        event(256, R"({"t":"mic","on":true})") + "," + event(256, R"({"t":"outputs"})") + "," +
        event(256, R"({"t":"quit"})") + "]}";
    const Rendered r = run(script);
    ASSERT_EQ(r.result.exit_code, 0) << r.result.err;
    ASSERT_EQ(r.out.size(), 24000u * 2);
    double energy = 0.0;
    for (std::size_t i = 12000; i < 24000; ++i) { energy += r.out[2 * i] * r.out[2 * i]; }
    EXPECT_GT(std::sqrt(energy / 12000), 0.05);
    std::size_t meters = 0, masters = 0;
    for (const Line& l : r.lines) {
        meters += l.word("t") == "meter" ? 1 : 0;
        masters += l.word("t") == "master" ? 1 : 0;
    }
    EXPECT_GT(meters, 0u) << r.result.out;
    EXPECT_GT(masters, 0u) << r.result.out;
    EXPECT_FALSE(r.deck("pos").empty());
}

TEST_F(Offline, nothing_is_rendered_or_applied_for_zero_frames) {
    // The load names a record that does not exist, but with no quantum it is never applied.
    const Rendered r = run(R"({"rate":48000,"frames":0,"records":[],"events":[{"frame":0,"cmd":{"t":"load","deck":0,"id":4}}]})");
    EXPECT_EQ(r.result.exit_code, 0) << r.result.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.f32")));
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.result.out, "");
}

TEST_F(Offline, failures_say_why_on_standard_error_and_exit_1) {
    const std::string good = planar("good.f32", {std::vector<float>(100, 0.25f)});
    const std::string short_file = dir.write("short.f32", std::string(399, '\0'));
    const std::string missing = dir.file("missing.f32");
    const std::string rec = "[" + record_json(1, engine_rate, 100, 1, good) + "]";
    struct Case {
        const char* name;
        std::string script;  // empty: no script file at all
        std::string out;     // empty: out.f32 in the test folder
        std::string error;   // the whole line on standard error
        bool out_created;
    };
    const Case cases[] = {
        {"no script", "", "", "offline: script: No such file or directory\n", false},
        {"bad json", "{\"rate\":48000,}", "", "offline: script: trailing comma at line 1 column 15\n", false},
        {"missing pcm", "[48000, 10, 0, [" + record_json(1, engine_rate, 100, 1, missing) + "], []]", "",
         "offline: pcm " + missing + ": No such file or directory\n", false},
        {"short pcm", "[48000, 10, 0, [" + record_json(1, engine_rate, 100, 1, short_file) + "], []]", "",
         "offline: pcm " + short_file + ": 399 bytes, need 400\n", false},
        {"absurd channels", "[48000, 10, 0, [], [], 4294967296]", "", "offline: channels 4294967296 is more than 64\n",
         false},
        {"absurd record", "[48000, 10, 0, [" + record_json(1, engine_rate, 1ull << 62, 8, good) + "], []]", "",
         "offline: pcm " + good + ": 4611686018427387904 frames of 8 channels is too large\n", false},
        {"out not creatable", "[48000, 10, 0, [], []]", dir.file("no/such/dir/out.f32"),
         "offline: out: No such file or directory\n", false},
        {"unknown record", "[48000, 300, 0, " + rec + ", [" + event(128, load(1, 2)) + "]]", "",
         "offline: record 2 not in script\n", true},
        {"patch without pcm", "[48000, 300, 0, " + rec + ", [" +
             event(0, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":10,"channels":2})") + "]]",
         "", "offline: offline patch needs pcm\n", true},
        {"patch pcm missing", "[48000, 300, 0, " + rec + ", [" +
             event(0, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":10,"channels":2,"pcm":")" + missing +
                          "\"}") + "]]",
         "", "offline: patch pcm " + missing + ": No such file or directory\n", true},
        {"patch pcm short", "[48000, 300, 0, " + rec + ", [" +
             event(0, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":100,"channels":1,"pcm":")" + short_file +
                          "\"}") + "]]",
         "", "offline: patch pcm " + short_file + ": 399 bytes, need 400\n", true},
        // /dev/full takes the bytes into the buffer and refuses them on the way out.
        {"write fails", "[48000, 48000, 0, [], []]", "/dev/full", "offline: write: No space left on device\n", true},
        {"flush fails", "[48000, 100, 0, [], []]", "/dev/full", "offline: flush: No space left on device\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("out.f32"));
        const std::string script = c.script.empty() ? dir.file("none.json") : dir.write("script.json", c.script);
        const std::string out = c.out.empty() ? dir.file("out.f32") : c.out;
        const auto result = testsupport::run_process({testsupport::built("bin/auralith_strict"), "--offline", script, out});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
        if (c.out.empty()) { EXPECT_EQ(std::filesystem::exists(out), c.out_created); }
    }
}

TEST_F(Offline, a_partial_run_keeps_what_it_wrote) {
    // The unknown record is named at frame 300: the quanta before it are in the file, the one
    // that was being made is not.
    const std::string good = planar("good.f32", {std::vector<float>(100, 0.25f)});
    const Rendered r = run("[48000, 1000, 0, [" + record_json(1, engine_rate, 100, 1, good) + "], [" +
                      event(300, load(1, 2)) + "]]");
    EXPECT_EQ(r.result.exit_code, 1);
    EXPECT_EQ(r.result.err, "offline: record 2 not in script\n");
    EXPECT_EQ(r.out.size(), 384u * 2);
}

}  // namespace
