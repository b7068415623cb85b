// The channel strip run alone by `auralith --processor` with "channel-strip".

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testsupport/lines.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr double rate = 48000.0;

struct Stereo {
    std::vector<float> left, right;
};

class StripProcessor : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Runs the strip over `input` with the knobs set at frame 0 (a JSON object).
    testsupport::ProcessResult run(const Stereo& input, const std::string& knobs) {
        std::string bytes(input.left.size() * 8, '\0');
        std::memcpy(bytes.data(), input.left.data(), input.left.size() * 4);
        std::memcpy(bytes.data() + input.left.size() * 4, input.right.data(), input.right.size() * 4);
        const std::string in = dir.write("in.f32", bytes);
        const std::string script = dir.write(
            "script.json", R"({"processor":"channel-strip","rate":48000,"frames":)" +
                               std::to_string(input.left.size()) + R"(,"input":")" + in +
                               R"(","events":[{"frame":0,"params":)" + knobs + "}]}");
        return testsupport::run_process(
            {testsupport::built("bin/auralith"), "--processor", script, dir.file("out.f32")});
    }

    Stereo read(const std::string& name) const {
        const std::string bytes = testsupport::TempDir::read(dir.file(name));
        std::vector<float> all(bytes.size() / 4);
        std::memcpy(all.data(), bytes.data(), all.size() * 4);
        Stereo s;
        for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
            s.left.push_back(all[i]);
            s.right.push_back(all[i + 1]);
        }
        return s;
    }
};

double field(const std::string& line, const std::string& name) {
    const auto at = line.find("\"" + name + "\":");
    return at == std::string::npos ? std::nan("") : std::stod(line.substr(at + name.size() + 3));
}

TEST_F(StripProcessor, model4_at_unity_is_transparent_and_meters_every_13_blocks) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    Stereo input;
    for (int i = 0; i < 128 * 27; ++i) {
        input.left.push_back(noise(gen));
        input.right.push_back(noise(gen) * 0.5f);
    }
    const auto r = run(input, R"({"model":4,"fader":1})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Stereo out = read("out.f32");
    const Stereo pre = read("out.f32.pre.f32");
    EXPECT_EQ(out.left, input.left);
    EXPECT_EQ(out.right, input.right);
    EXPECT_EQ(pre.left, input.left);
    EXPECT_EQ(pre.right, input.right);

    const auto lines = testsupport::split_lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;  // after blocks 13 and 26
    double peak = 0.0;
    for (std::size_t i = 0; i < 128 * 13; ++i) {
        peak = std::max({peak, std::fabs(static_cast<double>(input.left[i])),
                         std::fabs(static_cast<double>(input.right[i]))});
    }
    EXPECT_EQ(lines[0].rfind(R"({"t":"meter","channel":0,)", 0), 0u) << lines[0];
    EXPECT_DOUBLE_EQ(field(lines[0], "peak"), peak);
    EXPECT_EQ(field(lines[0], "fade"), 1.0);
    EXPECT_EQ(field(lines[0], "bite"), 0.0);
}

TEST_F(StripProcessor, model2_upper_mid_boost_is_6_db_at_1_khz) {
    const std::size_t frames = 24000, settle = 12000;
    Stereo input;
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / rate));
        input.left.push_back(v);
        input.right.push_back(v);
    }
    const auto r = run(input, R"({"model":2,"fader":1,"eqMidHi":1})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Stereo out = read("out.f32");
    ASSERT_EQ(out.left.size(), frames);
    // Least-squares fit of a 1 kHz sine and cosine over the settled part.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t i = settle; i < frames; ++i) {
        const double w = 2.0 * M_PI * 1000.0 * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += out.left[i] * s;
        yc += out.left[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double amplitude = std::hypot((ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det);
    EXPECT_NEAR(20.0 * std::log10(amplitude / 0.25), 6.0, 0.02);
}

}  // namespace
