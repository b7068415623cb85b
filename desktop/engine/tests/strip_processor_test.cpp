// The channel strip run alone by `auralith --processor` with "channel-strip".

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/lines.h"
#include "testsupport/measures.h"
#include "testsupport/processor_run.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace {

// Sample rate used both to generate the 1 kHz sine and to fit it back out of the output.
constexpr double rate = 48000.0;

using testsupport::Stereo;

// Each test gets its own TempDir, which run() and read() share: run() writes the processor's
// output files there and read() loads them back by file name.
class StripProcessor : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Runs the strip over `input` with the knobs set at frame 0 (a JSON object).
    testsupport::ProcessResult run(const Stereo& input, const std::string& knobs) {
        // The knob object is spliced into a one-entry schedule, so {"model":4,"fader":1} becomes
        // [{"frame":0,"params":{"model":4,"fader":1}}].
        return testsupport::run_processor(dir, "channel-strip", input, R"([{"frame":0,"params":)" + knobs + "}]");
    }

    Stereo read(const std::string& name) const { return testsupport::read_processor_output(dir, name); }
};

// Parses the number that follows "name": in one JSON line; the offset name.size() + 3 skips the
// two quotes and the colon, and std::stod stops at the next comma. A missing field gives NaN, so
// any comparison against it fails rather than passes.
double field(const std::string& line, const std::string& name) {
    const auto at = line.find("\"" + name + "\":");
    return at == std::string::npos ? std::nan("") : std::stod(line.substr(at + name.size() + 3));
}

TEST_F(StripProcessor, model4_at_unity_is_transparent_and_meters_every_13_blocks) {
    // 27 blocks of 128 frames; the two channels use different seeds and levels so a swapped or
    // mixed channel would show.
    const Stereo input(testsupport::noise(128 * 27, 7, 0.9), testsupport::noise(128 * 27, 8, 0.45));
    const auto r = run(input, R"({"model":4,"fader":1})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Stereo out = read("out.f32");
    const Stereo pre = read("out.f32.pre.f32");
    // Exact equality: the main and pre outputs must both reproduce the input bit for bit.
    EXPECT_EQ(out.left, input.left);
    EXPECT_EQ(out.right, input.right);
    EXPECT_EQ(pre.left, input.left);
    EXPECT_EQ(pre.right, input.right);

    const auto lines = testsupport::split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;  // after blocks 13 and 26
    // The first meter line covers blocks 1 to 13 (1664 frames), and its peak is taken over both
    // channels together.
    const double peak = std::max(testsupport::peak(input.left, 0, 128 * 13), testsupport::peak(input.right, 0, 128 * 13));
    // rfind with position 0 tests for a prefix: the line must begin with this text.
    EXPECT_EQ(lines[0].rfind(R"({"t":"meter","channel":0,)", 0), 0u) << lines[0];
    EXPECT_DOUBLE_EQ(field(lines[0], "peak"), peak);
    EXPECT_EQ(field(lines[0], "fade"), 1.0);
    EXPECT_EQ(field(lines[0], "bite"), 0.0);
}

TEST_F(StripProcessor, model2_upper_mid_boost_is_6_db_at_1_khz) {
    // 24000 frames is half a second at 48 kHz; the fit starts at frame 12000, after the filter has
    // settled.
    const std::size_t frames = 24000, settle = 12000;
    const Stereo input = testsupport::both(testsupport::sine(frames, 1000.0, rate, 0.25));
    const auto r = run(input, R"({"model":2,"fader":1,"eqMidHi":1})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Stereo out = read("out.f32");
    ASSERT_EQ(out.left.size(), frames);
    // The settled part only.
    const double amplitude = testsupport::fit_sine(out.left, 1000.0, rate, settle).amplitude;
    // Output amplitude over the input's 0.25, in dB: +6 dB is a gain of about 1.995.
    EXPECT_NEAR(testsupport::db(amplitude / 0.25), 6.0, 0.02);
}

}  // namespace
