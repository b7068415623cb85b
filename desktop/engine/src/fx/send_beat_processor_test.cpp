// The send and beat effects run end to end through `auralith --processor` ("send-fx" and
// "beat-fx"): raw sample files in, raw interleaved output out, knobs and grid from the script.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/measures.h"
#include "testsupport/processor_run.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace {

using testsupport::Stereo;

constexpr double rate = 48000.0;

class FxProcessor : public ::testing::Test {
protected:
    // Runs `processor` over `in` with the script's events (a JSON array); the output on success.
    Stereo run(const std::string& processor, const Stereo& in, const std::string& events) {
        const testsupport::ProcessResult r = testsupport::run_processor(dir, processor, in, events);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return testsupport::read_processor_output(dir);
    }
    testsupport::TempDir dir;
};

constexpr const char* grid_2bps = R"("grid":{"ctxTime":0,"phase":0,"bps":2})";

}  // namespace

TEST_F(FxProcessor, send_long_delay_at_time_1_echoes_38400_samples_later) {
    Stereo in(1000 + 38400 + 128);
    in.left[1000] = in.right[1000] = 1.0f;
    const Stereo out = run("send-fx", in, R"([{"frame":0,"params":{"type":1,"time":1}}])");
    ASSERT_EQ(out.left.size(), in.left.size());
    for (std::size_t k = 0; k < 1000 + 38400; ++k) {
        ASSERT_EQ(out.left[k], 0.0f) << k;
    }
    EXPECT_EQ(out.left[1000 + 38400], 1.0f);
    EXPECT_EQ(out.right[1000 + 38400], 1.0f);
}

TEST_F(FxProcessor, send_time_change_crossfades_without_a_step) {
    // A 100 Hz sine; the change moves the read point by half a period (240 samples), so a jump
    // would step by twice the amplitude.
    const std::size_t change = 128 * 300;
    const std::size_t n = change + 6000;
    const Stereo in = testsupport::both(testsupport::sine(n, 100.0, rate, 0.5));
    char events[256];
    std::snprintf(events, sizeof events,
                  R"([{"frame":0,"params":{"type":1,"size":0,"time":0.5}},)"
                  R"({"frame":%zu,"params":{"time":%.9g}}])",
                  change, 0.5 + 240.0 / (rate * 0.55));
    const Stereo out = run("send-fx", in, events);
    ASSERT_EQ(out.left.size(), n);
    // Steps within the signal before the change, and from the last frame before it on.
    const double own = testsupport::largest_step(out.left, change - 3001, change);
    const double during = testsupport::largest_step(out.left, change - 1, n);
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
        in.left[at] = in.right[at] = 1.0f;
        const Stereo out = run("beat-fx", in,
                               std::string(R"([{"frame":0,"params":{"on":1,"fx":)") +
                                   std::to_string(c.type) + "}," + grid_2bps + "}]");
        ASSERT_EQ(out.left.size(), in.left.size());
        EXPECT_NEAR(out.left[at + c.left], 0.5f, 1e-6);
        EXPECT_NEAR(out.right[at + c.right], c.right_level, 1e-6);
        EXPECT_EQ(out.left[at + c.left - 1], 0.0f);
        EXPECT_EQ(out.right[at + c.right - 1], 0.0f);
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
        in.left[i] = static_cast<float>(i) / static_cast<float>(n);
        in.right[i] = -in.left[i];
    }
    const Stereo out = run("beat-fx", in,
                           std::string(R"([{"frame":0,"params":{"fx":11,"depth":1},)") + grid_2bps +
                               R"(},{"frame":28800,"params":{"on":1.5}}])");
    ASSERT_EQ(out.left.size(), n);
    for (std::size_t j : {0u, 1u, 1000u}) {
        SCOPED_TRACE(j);
        EXPECT_NEAR(out.left[engage + 19200 + j], in.left[24000 + j], 1e-6);
        EXPECT_NEAR(out.right[engage + 19200 + j], in.right[24000 + j], 1e-6);
    }
}

// Every type in one run: the events switch "fx" every 256 frames.
TEST_F(FxProcessor, beat_off_is_bit_exact_for_every_type) {
    const Stereo in = testsupport::stereo_noise(17 * 256, 2463534242u, 0.5);
    std::string events = "[";
    for (int type = 0; type <= 16; ++type) {
        events += std::string(type == 0 ? "" : ",") + R"({"frame":)" + std::to_string(type * 256) +
                  R"(,"params":{"on":0,"depth":1,"fx":)" + std::to_string(type) + "}}";
    }
    const Stereo out = run("beat-fx", in, events + "]");
    ASSERT_EQ(out.left.size(), in.left.size());
    for (std::size_t k = 0; k < in.left.size(); ++k) {
        ASSERT_EQ(std::memcmp(&out.left[k], &in.left[k], 4), 0) << "type " << k / 256 << " frame " << k;
        ASSERT_EQ(std::memcmp(&out.right[k], &in.right[k], 4), 0) << "type " << k / 256 << " frame " << k;
    }
}

// Every type at each knob corner, one run per corner: each type gets 20 blocks, engaged (with a
// quantised start) in its second block.
TEST_F(FxProcessor, every_type_at_knob_extremes_stays_finite) {
    constexpr std::size_t span = 128 * 20;
    const Stereo in = testsupport::stereo_noise(17 * span, 2463534242u, 0.5);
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
        ASSERT_EQ(out.left.size(), in.left.size());
        for (std::size_t k = 0; k < out.left.size(); ++k) {
            ASSERT_TRUE(std::isfinite(out.left[k]) && std::isfinite(out.right[k]))
                << "type " << k / span << " frame " << k;
        }
    }
}
