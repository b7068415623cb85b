// The delay pedal's machines heard through `auralith --processor` "linetime": each machine's
// defining echo at 250 ms tapped (src 1), nothing fed back, no modulation, wet only.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "event_line.h"
#include "testsupport/lines.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/processor_run.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace {

using engine_tests::Line;

// Each test gets its own temporary directory, which is handed to the processor runner for its
// input and output. run processes one input with the given events, and read loads the output that
// run left there.
class DelayMachinesProcessor : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    testsupport::ProcessResult run(const testsupport::Stereo& input, const std::string& events) {
        // The caller passes the events joined, and run wraps them in brackets, so a single event
        // becomes a one-element array.
        return testsupport::run_processor(dir, "linetime", input, "[" + events + "]");
    }
    testsupport::Stereo read() const { return testsupport::read_processor_output(dir); }
};

// The standard setting of machine `type` plus `extra` ("name":value pairs, leading comma).
std::string standard(int type, const std::string& extra = "") {
    // The setting is one event at frame 0. extra is spliced in before the params' closing brace,
    // so it must begin with a comma, for example standard(2, R"(,"repeats":0.5)").
    return R"({"frame":0,"params":{"type":)" + std::to_string(type) +
           R"(,"src":1,"tapMs":250,"depth":0,"speed":0,"repeats":0,"mix":1)" + extra + "}}";
}

// One machine per case: the name labels failures through SCOPED_TRACE, type and extra form the
// setting, and check judges the output of input.
struct Case {
    const char* name;
    int type;
    std::string extra;
    testsupport::Stereo input;
    std::function<void(const testsupport::Stereo&)> check;
};

// A 250 ms tap at 48 kHz is 12000 frames, so the first echo of an impulse at frame 0 is looked for
// at index 12000.
TEST_F(DelayMachinesProcessor, each_machine_gives_its_echo) {
    const std::vector<Case> cases{
        {"DTape", 0, R"(,"grit":1)", testsupport::both(testsupport::impulse(20000, 0, 0.1f)),
         [](const testsupport::Stereo& out) {
             // The frame just before the echo must be exactly silent.
             EXPECT_EQ(out.left[11999], 0.0f);
             EXPECT_NEAR(out.left[12000], 0.0666747, 5e-8);
             EXPECT_EQ(out.left, out.right);
         }},
        {"Digital", 2, R"(,"repeats":0.5)", testsupport::both(testsupport::impulse(30000, 0, 0.5f)),
         [](const testsupport::Stereo& out) {
             EXPECT_EQ(out.left[12000], 0.5f);
             // 24000 is two taps in, where the second repeat lands.
             EXPECT_NEAR(out.left[24000], 0.2729459, 1e-7);
             EXPECT_EQ(out.left, out.right);
         }},
        {"Dual", 3, "", testsupport::Stereo(testsupport::impulse(20000, 0, 0.5f), testsupport::Mono(20000, 0.0f)),
         [](const testsupport::Stereo& out) {
             // Only the left input carries the impulse. Its echo shows at 12000 on the left and at
             // 9000 on the right, and each side is silent at the other side's index.
             EXPECT_EQ(out.left[12000], 0.25f);
             EXPECT_EQ(out.right[9000], 0.25f);
             EXPECT_EQ(out.left[9000], 0.0f);
             EXPECT_EQ(out.right[12000], 0.0f);
         }},
        {"Pattern", 4, R"(,"d0":0.26666666666666666)", testsupport::both(testsupport::impulse(20000, 0, 0.5f)),
         [](const testsupport::Stereo& out) {
             // The echoes alternate in steps of 3000 frames: left at 3000 and 9000, right at 6000
             // and 12000.
             for (std::size_t at : {3000u, 9000u}) EXPECT_NEAR(out.left[at], 0.3333333, 1e-7) << at;
             for (std::size_t at : {6000u, 12000u}) EXPECT_NEAR(out.right[at], 0.3333333, 1e-7) << at;
             EXPECT_EQ(out.left[6000], 0.0f);
         }},
        {"Duck", 7, "", testsupport::both(testsupport::sine(30000, 1000.0, 48000.0, 0.5)),
         [](const testsupport::Stereo& out) {
             const auto in = testsupport::sine(30000, 1000.0, 48000.0, 0.5);
             for (std::size_t i = 14000; i < 30000; i += 7) {
                 // From frame 14000 on, the output must equal the input from 12000 frames earlier,
                 // scaled by 0.325. Every 7th frame is checked, and ASSERT stops at the first
                 // miss.
                 ASSERT_NEAR(out.left[i], 0.325 * static_cast<double>(in[i - 12000]), 1e-7) << i;
             }
         }},
        {"Swell", 8, "", testsupport::both(testsupport::Mono(30000, 0.5f)),
         [](const testsupport::Stereo& out) {
             // With a constant 0.5 input, the echo starts at 12000 and rises: 2999 frames in it is
             // 0.03125, and by 11999 frames in it has reached the full 0.5.
             EXPECT_EQ(out.left[12000 + 2999], 0.03125f);
             EXPECT_EQ(out.left[12000 + 11999], 0.5f);
             EXPECT_EQ(out.right[29999], 0.5f);
         }},
        {"Trem", 9, R"(,"d0":0.25)", testsupport::both(testsupport::impulse(20000, 0, 0.5f)),
         [](const testsupport::Stereo& out) { EXPECT_EQ(out.left[12000], 0.5f); }},
        {"Trem raised cosine", 9, "", testsupport::both(testsupport::impulse(20000, 0, 0.5f)),
         [](const testsupport::Stereo& out) { EXPECT_NEAR(out.left[12000] / 0.5, 0.3000008, 1e-6); }},
        {"Filter", 10, R"(,"filter":0.5,"d2":0,"d3":1)",
         testsupport::both(testsupport::sine(72000, 1264.9110640673518, 48000.0, 0.1)),
         [](const testsupport::Stereo& out) { EXPECT_NEAR(testsupport::amplitude(out.left, 48000), 1.0, 0.01); }},
        {"LoFi", 11, R"(,"d0":1,"d1":0)", testsupport::both(testsupport::impulse(20000, 0, 0.07f)),
         [](const testsupport::Stereo& out) {
             EXPECT_EQ(out.left[12000], 0.125f);
             EXPECT_EQ(out.right[12000], 0.125f);
         }},
        {"DBucket", 1, R"(,"d0":0,"tapMs":40,"grit":1,"filter":0.5)", testsupport::Stereo(48000),
         [](const testsupport::Stereo& out) {
             // The first 1920 frames, 40 ms at 48 kHz, must be silent. Each side's rms must then
             // come within 3% of the same figure.
             EXPECT_EQ(testsupport::peak(out.left, 0, 1920), 0.0);
             EXPECT_NEAR(testsupport::rms(out.left, 4800), 0.003724, 0.03 * 0.003724);
             EXPECT_NEAR(testsupport::rms(out.right, 4800), 0.003724, 0.03 * 0.003724);
         }},
        {"Ice", 6, R"(,"d2":1)", testsupport::both(testsupport::sine(60000, 480.0, 48000.0, 0.3)),
         [](const testsupport::Stereo& out) {
             // The input is a 480 Hz tone, measured between frames 24000 and 60000. 960 Hz, an
             // octave up, must be over four times the level found at the input's 480 Hz and at
             // 1920 Hz.
             const double up = testsupport::magnitude_at(out.left, 960.0, 48000.0, 24000, 60000);
             EXPECT_GT(up, 4.0 * testsupport::magnitude_at(out.left, 480.0, 48000.0, 24000, 60000));
             EXPECT_GT(up, 4.0 * testsupport::magnitude_at(out.left, 1920.0, 48000.0, 24000, 60000));
         }},
        {"Reverse", 5, "", testsupport::both(testsupport::impulse(30000, 0, 0.1f)),
         [](const testsupport::Stereo& out) {
             // The echo is a single sample at 11997, close to the 0.1 input. Everything before and
             // after it stays below 1e-6.
             EXPECT_NEAR(out.left[11997], 0.09999997, 1e-8);
             EXPECT_LT(testsupport::peak(out.left, 0, 11997), 1e-6);
             EXPECT_LT(testsupport::peak(out.left, 11998), 1e-6);
         }},
    };
    // Each case starts the processor anew in the shared directory and checks read() straight after
    // its own run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.input, standard(c.type, c.extra));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // A clean run writes no event lines on standard output.
        EXPECT_EQ(r.out, "");
        c.check(read());
    }
}

// A NaN input sample reaches the output as a NaN echo: the guard says one line, resets the
// machine, and later notes echo cleanly again.
TEST_F(DelayMachinesProcessor, a_nan_sample_is_guarded_once_then_echoes_are_clean) {
    // The NaN is at left frame 5, and a clean impulse follows at 30000.
    testsupport::Stereo input = testsupport::both(testsupport::Mono(60000, 0.0f));
    input.left[5] = std::nanf("");
    input.left[30000] = input.right[30000] = 0.5f;
    // Type 2 is the Digital machine from the cases above.
    const auto r = run(input, standard(2));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = testsupport::split_lines(r.out);
    // Exactly one line: the guard reports once, not once per bad sample.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const Line l{lines[0]};
    EXPECT_EQ(l.word("t"), "pedal");
    EXPECT_EQ(l.word("r"), "guard");
    const testsupport::Stereo out = read();
    // 30000 + 12000: the later impulse echoes at full level on both sides after the reset.
    EXPECT_EQ(out.left[42000], 0.5f);
    EXPECT_EQ(out.right[42000], 0.5f);
    // From frame 20000 on, every left sample must be finite.
    for (std::size_t i = 20000; i < out.frames(); ++i) ASSERT_TRUE(std::isfinite(out.left[i])) << i;
}

}  // namespace
