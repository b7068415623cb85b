// The send and beat effects run end to end through `auralith --processor` ("send-fx" and
// "beat-fx"): raw sample files in, raw interleaved output out, knobs and grid from the script.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

constexpr std::size_t rate = 48000;

struct Stereo {
    std::vector<float> l;
    std::vector<float> r;
    explicit Stereo(std::size_t n = 0) : l(n, 0.0f), r(n, 0.0f) {}
};

std::string planar_bytes(const Stereo& s) {
    std::string bytes(s.l.size() * 8, '\0');
    std::memcpy(bytes.data(), s.l.data(), s.l.size() * 4);
    std::memcpy(bytes.data() + s.l.size() * 4, s.r.data(), s.r.size() * 4);
    return bytes;
}

Stereo from_interleaved(const std::string& bytes) {
    const std::size_t frames = bytes.size() / 8;
    Stereo s(frames);
    std::vector<float> all(frames * 2);
    std::memcpy(all.data(), bytes.data(), frames * 8);
    for (std::size_t i = 0; i < frames; ++i) {
        s.l[i] = all[2 * i];
        s.r[i] = all[2 * i + 1];
    }
    return s;
}

Stereo noise(std::size_t n) {
    Stereo s(n);
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        for (float* v : {&s.l[i], &s.r[i]}) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            *v = static_cast<float>(x * (1.0 / 4294967296.0) - 0.5);
        }
    }
    return s;
}

class FxProcessor : public ::testing::Test {
protected:
    // Runs `processor` over `in` with the script's events (a JSON array); the output on success.
    Stereo run(const std::string& processor, const Stereo& in, const std::string& events) {
        const std::string input = dir.write("in.f32", planar_bytes(in));
        const std::string script = dir.write(
            "script.json", R"({"processor":")" + processor + R"(","rate":48000,"frames":)" +
                               std::to_string(in.l.size()) + R"(,"input":")" + input +
                               R"(","events":)" + events + "}");
        const ProcessResult r = testsupport::run_process(
            {testsupport::built("bin/auralith"), "--processor", script, dir.file("out.f32")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return from_interleaved(TempDir::read(dir.file("out.f32")));
    }
    TempDir dir;
};

constexpr const char* grid_2bps = R"("grid":{"ctxTime":0,"phase":0,"bps":2})";

}  // namespace

TEST_F(FxProcessor, send_long_delay_at_time_1_echoes_38400_samples_later) {
    Stereo in(1000 + 38400 + 128);
    in.l[1000] = in.r[1000] = 1.0f;
    const Stereo out = run("send-fx", in, R"([{"frame":0,"params":{"type":1,"time":1}}])");
    ASSERT_EQ(out.l.size(), in.l.size());
    for (std::size_t k = 0; k < 1000 + 38400; ++k) {
        ASSERT_EQ(out.l[k], 0.0f) << k;
    }
    EXPECT_EQ(out.l[1000 + 38400], 1.0f);
    EXPECT_EQ(out.r[1000 + 38400], 1.0f);
}

TEST_F(FxProcessor, send_time_change_crossfades_without_a_step) {
    // A 100 Hz sine; the change moves the read point by half a period (240 samples), so a jump
    // would step by twice the amplitude.
    const std::size_t change = 128 * 300;
    const std::size_t n = change + 6000;
    Stereo in(n);
    for (std::size_t i = 0; i < n; ++i) {
        in.l[i] = in.r[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 100.0 * i / rate));
    }
    char events[256];
    std::snprintf(events, sizeof events,
                  R"([{"frame":0,"params":{"type":1,"size":0,"time":0.5}},)"
                  R"({"frame":%zu,"params":{"time":%.9g}}])",
                  change, 0.5 + 240.0 / (rate * 0.55));
    const Stereo out = run("send-fx", in, events);
    ASSERT_EQ(out.l.size(), n);
    double own = 0;
    for (std::size_t i = change - 3000; i < change; ++i) {
        own = std::max(own, std::fabs(static_cast<double>(out.l[i]) - out.l[i - 1]));
    }
    double during = 0;
    for (std::size_t i = change; i < n; ++i) {
        during = std::max(during, std::fabs(static_cast<double>(out.l[i]) - out.l[i - 1]));
    }
    EXPECT_GT(own, 0.0);
    EXPECT_LE(during, 1.5 * own);
}

TEST_F(FxProcessor, beat_echoes_land_on_the_beat_grid) {
    struct Case {
        const char* name;
        int type;
        std::size_t left;
        std::size_t right;
        float right_level;
    };
    const Case cases[] = {
        {"type 1 at 2 beats per second", 1, 24000, 24000, 0.5f},
        {"type 2: right echo at 1.5 times", 2, 24000, 36000, 0.5f * 0.55f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t at = 4800;
        Stereo in(at + c.right + 128);
        in.l[at] = in.r[at] = 1.0f;
        const Stereo out = run("beat-fx", in,
                               std::string(R"([{"frame":0,"params":{"on":1,"fx":)") +
                                   std::to_string(c.type) + "}," + grid_2bps + "}]");
        ASSERT_EQ(out.l.size(), in.l.size());
        EXPECT_NEAR(out.l[at + c.left], 0.5f, 1e-6);
        EXPECT_NEAR(out.r[at + c.right], c.right_level, 1e-6);
        EXPECT_EQ(out.l[at + c.left - 1], 0.0f);
        EXPECT_EQ(out.r[at + c.right - 1], 0.0f);
    }
}

TEST_F(FxProcessor, beat_roll_engage_waits_for_the_beat) {
    // Engaged with "on" 1.5 at 0.2 beat past a beat (frame 28800, beats every 24000 frames):
    // the loop reaches 4800 samples back to that beat, so 19200 samples after the engage it
    // plays the beat's sample again.
    const std::size_t engage = 24000 + 4800;
    const std::size_t n = engage + 24000;
    Stereo in(n);
    for (std::size_t i = 0; i < n; ++i) {
        in.l[i] = static_cast<float>(i) / static_cast<float>(n);
        in.r[i] = -in.l[i];
    }
    const Stereo out = run("beat-fx", in,
                           std::string(R"([{"frame":0,"params":{"fx":11,"depth":1},)") + grid_2bps +
                               R"(},{"frame":28800,"params":{"on":1.5}}])");
    ASSERT_EQ(out.l.size(), n);
    for (std::size_t j : {0u, 1u, 1000u}) {
        SCOPED_TRACE(j);
        EXPECT_NEAR(out.l[engage + 19200 + j], in.l[24000 + j], 1e-6);
        EXPECT_NEAR(out.r[engage + 19200 + j], in.r[24000 + j], 1e-6);
    }
}

// Every type in one run: the events switch "fx" every 256 frames.
TEST_F(FxProcessor, beat_off_is_bit_exact_for_every_type) {
    const Stereo in = noise(17 * 256);
    std::string events = "[";
    for (int type = 0; type <= 16; ++type) {
        events += std::string(type == 0 ? "" : ",") + R"({"frame":)" + std::to_string(type * 256) +
                  R"(,"params":{"on":0,"depth":1,"fx":)" + std::to_string(type) + "}}";
    }
    const Stereo out = run("beat-fx", in, events + "]");
    ASSERT_EQ(out.l.size(), in.l.size());
    for (std::size_t k = 0; k < in.l.size(); ++k) {
        ASSERT_EQ(std::memcmp(&out.l[k], &in.l[k], 4), 0) << "type " << k / 256 << " frame " << k;
        ASSERT_EQ(std::memcmp(&out.r[k], &in.r[k], 4), 0) << "type " << k / 256 << " frame " << k;
    }
}

// Every type at each knob corner, one run per corner: each type gets 20 blocks, engaged (with a
// quantised start) in its second block.
TEST_F(FxProcessor, every_type_at_knob_extremes_stays_finite) {
    constexpr std::size_t span = 128 * 20;
    const Stereo in = noise(17 * span);
    const char* corners[] = {
        R"("depth":1,"timeMul":1,"beats":16,"desk":2,"pad":1)",
        R"("depth":0,"timeMul":0,"beats":0.001,"desk":0,"pad":0)",
        R"("depth":30,"timeMul":-20,"beats":-1000,"desk":2,"fLow":0)",
    };
    for (const char* corner : corners) {
        SCOPED_TRACE(corner);
        std::string events = "[";
        for (int type = 0; type <= 16; ++type) {
            const std::size_t start = static_cast<std::size_t>(type) * span;
            events += std::string(type == 0 ? "" : ",") + R"({"frame":)" + std::to_string(start) +
                      R"(,"params":{"on":0,"fx":)" + std::to_string(type) + "," + corner + "}," +
                      grid_2bps + R"(},{"frame":)" + std::to_string(start + 128) +
                      R"(,"params":{"on":1.5}})";
        }
        const Stereo out = run("beat-fx", in, events + "]");
        ASSERT_EQ(out.l.size(), in.l.size());
        for (std::size_t k = 0; k < out.l.size(); ++k) {
            ASSERT_TRUE(std::isfinite(out.l[k]) && std::isfinite(out.r[k]))
                << "type " << k / span << " frame " << k;
        }
    }
}
