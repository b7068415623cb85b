#include "stretch_shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr double kPi = 3.14159265358979323846;

constexpr int kInterval = 1440;

// A stretcher configured as a deck's at 48 kHz unless told otherwise (120 ms blocks, 30 ms
// interval, split computation), its vocoder inline unless `worker`.
struct Handle {
    SsStretcher* h = ss_new();
    explicit Handle(bool worker = false, int split = 1, int block = 5760, int interval = kInterval) {
        ss_set_split_worker(worker ? 1 : 0);
        EXPECT_EQ(ss_configure(h, 2, block, interval, split), SS_OK);
        ss_set_split_worker(0);
        EXPECT_EQ(ss_reset(h), SS_OK);
        EXPECT_EQ(ss_set_transpose_semitones(h, 0.0f, 8000.0f / 48000.0f), SS_OK);
    }
    ~Handle() { ss_free(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

using Source = std::function<float(double)>;

// Drives a stretcher the way a deck does: every block the window of input ending at the
// look-ahead position s is handed to a seek, then one block of output is taken. The deck's
// position moves by `speed` per output sample; `jump_at` (block index) and `jump_by` move it
// once by an arbitrary amount. Returns mono (left) output.
struct Drive {
    SsStretcher* h;
    Source source;
    double speed = 1.0;
    int blocks = 0;
    int jump_at = -1;
    double jump_by = 0.0;
    double start = 0.0;
    // From block `change_at` on, the deck moves at `speed_after` (a tempo change).
    int change_at = -1;
    double speed_after = 1.0;
    // Called after every block with its index (a transposition, waiting for a worker).
    std::function<void(int)> after_block = {};

    std::vector<float> run() const {
        const int window = ss_input_latency(h) + ss_output_latency(h);
        std::vector<float> left(window), right(window), out_l(kBlock), out_r(kBlock);
        float* planes[2] = {left.data(), right.data()};
        float* outs[2] = {out_l.data(), out_r.data()};
        std::vector<float> result;
        result.reserve(static_cast<std::size_t>(blocks) * kBlock);
        double pos = start;  // deck position at the block start, in samples
        double speed = this->speed;
        for (int b = 0; b < blocks; ++b) {
            if (b == jump_at) pos += jump_by;
            if (b == change_at) speed = speed_after;
            const double s = pos + window * speed;
            for (int j = 0; j < window; ++j) {
                left[j] = source(s - (window - j));
                right[j] = left[j];
            }
            EXPECT_EQ(ss_seek(h, planes, window, speed), SS_OK);
            EXPECT_EQ(ss_process(h, planes, 0, outs, kBlock), SS_OK);
            result.insert(result.end(), out_l.begin(), out_l.end());
            pos += kBlock * speed;
            if (after_block) after_block(b);
        }
        return result;
    }
};

Source sine(double hz, double amplitude) {
    return [=](double pos) { return static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * pos / kRate)); };
}

struct PitchCase {
    float semitones;
    double speed;
    double expected_hz;
};

class StretchPitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(StretchPitch, ShiftsKeyAndKeepsItAtAnyTempo) {
    const PitchCase& p = GetParam();
    Handle s;
    ASSERT_EQ(ss_set_transpose_semitones(s.h, p.semitones, 8000.0f / 48000.0f), SS_OK);
    Drive d{s.h, sine(1000.0, 0.5), p.speed, 500};
    const std::vector<float> out = d.run();
    // Skip the latency and the vocoder's settling; measure over the last half second.
    const double hz = testsupport::frequency(out, kRate, out.size() - 24000);
    EXPECT_NEAR(hz, p.expected_hz, p.expected_hz * 0.005);
    EXPECT_GT(testsupport::peak(out, out.size() - 24000), 0.25);
    EXPECT_EQ(ss_underruns(s.h), 0);
    EXPECT_EQ(ss_recursors(s.h), 1);  // only the first seek after the reset
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchPitch,
    ::testing::Values(PitchCase{12.0f, 1.0, 2000.0}, PitchCase{-12.0f, 1.0, 500.0},
                      PitchCase{3.0f, 1.0, 1000.0 * 1.189207115002721},
                      PitchCase{0.0f, 1.1, 1000.0}, PitchCase{0.0f, 0.8, 1000.0},
                      PitchCase{0.0f, 0.55, 1000.0}, PitchCase{0.0f, 1.9, 1000.0},
                      PitchCase{3.0f, 1.06, 1000.0 * 1.189207115002721},
                      PitchCase{-5.0f, 0.9, 1000.0 * 0.7491535384383408}));

TEST(StretchLatency, ConstantAndPositive) {
    Handle s;
    const int in = ss_input_latency(s.h), out = ss_output_latency(s.h);
    EXPECT_GT(in, 0);
    EXPECT_GT(out, kBlock);  // the output side holds at least the block being delivered
    // Nothing the rendering thread does moves them.
    ASSERT_EQ(ss_set_transpose_semitones(s.h, 7.0f, 0.2f), SS_OK);
    Drive{s.h, sine(440.0, 0.3), 1.3, 50}.run();
    EXPECT_EQ(ss_input_latency(s.h), in);
    EXPECT_EQ(ss_output_latency(s.h), out);
    ASSERT_EQ(ss_reset(s.h), SS_OK);
    EXPECT_EQ(ss_input_latency(s.h), in);
    EXPECT_EQ(ss_output_latency(s.h), out);
}

// A deck driving with look-ahead s = pos + (input + output latency) x speed hears the source at
// its own position: an onset at source position X sounds when the deck passes X.
class StretchAlignment : public ::testing::TestWithParam<double> {};

TEST_P(StretchAlignment, OnsetSoundsWhenTheDeckPassesIt) {
    const double speed = GetParam();
    Handle s;
    const double onset = 48000.0;
    Source src = [&](double pos) {
        return pos < onset ? 0.0f : static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * (pos - onset) / kRate));
    };
    Drive d{s.h, src, speed, 0};
    d.blocks = static_cast<int>((onset / speed + 24000.0) / kBlock);
    const std::vector<float> out = d.run();
    const double steady = testsupport::peak(out, out.size() - 4800);
    ASSERT_GT(steady, 0.25);
    std::size_t heard = 0;
    while (heard < out.size() && std::fabs(out[heard]) < 0.5 * steady) ++heard;
    const double expected = onset / speed;  // output sample at which the deck reaches the onset
    // The vocoder spreads an onset over part of its window; 6 ms either way.
    EXPECT_NEAR(static_cast<double>(heard), expected, 0.006 * kRate);
}

INSTANTIATE_TEST_SUITE_P(Speeds, StretchAlignment, ::testing::Values(1.0, 0.75, 1.5));

struct JumpCase {
    const char* name;
    double jump_by;  // samples of source
};

class StretchJump : public ::testing::TestWithParam<JumpCase> {};

// A jump hands the stretcher a window that does not continue the last one. Fed as is, the
// input would step by up to twice the amplitude; the re-cursor fades it over 4 ms, so the
// output's largest step stays near the sine's own (amplitude x 2 pi f / rate). The margin of 1.5
// covers the vocoder's amplitude ripple while the new phase settles; a step in the input shows
// up as a sample-to-sample jump several times larger.
TEST_P(StretchJump, ReCursorsWithoutAClick) {
    const JumpCase& c = GetParam();
    Handle s;
    const double amplitude = 0.5, hz = 1000.0;
    Drive d{s.h, sine(hz, amplitude), 1.0, 500, 300, c.jump_by};
    const std::vector<float> out = d.run();
    const double own = amplitude * 2.0 * kPi * hz / kRate;
    const std::size_t settled = 200 * kBlock;
    EXPECT_LT(testsupport::largest_step(out, settled - 1), 1.5 * own) << c.name;
    EXPECT_NEAR(testsupport::frequency(out, kRate, out.size() - 12000), hz, hz * 0.005) << c.name;
    EXPECT_EQ(ss_recursors(s.h), 2) << c.name;  // the first seek and the jump
    EXPECT_EQ(ss_underruns(s.h), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchJump,
    ::testing::Values(JumpCase{"forward", 12345.37}, JumpCase{"backward", -20030.0},
                      JumpCase{"half period", 24.0}, JumpCase{"quarter period", 12.0}, JumpCase{"loop wrap", -96000.0 + 11.3}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

// Tempo changes move the look-ahead window by the change times its length on top of the block's
// travel. A speed-up, or a slow-down small enough that the window still reaches past the fed
// audio, is followed as a continuation; a larger slow-down pulls the window back behind the fed
// audio and costs one re-cursor. Either way there is no click and the key holds.
TEST(StretchTempo, ChangesAreFollowedWithoutAClick) {
    struct Step {
        double from, to;
        long long recursors;
    };
    const Step steps[] = {{1.0, 1.02, 1}, {1.0, 1.08, 1}, {0.7, 1.3, 1}, {1.0, 0.999, 1}, {1.08, 0.92, 2}};
    for (const Step& step : steps) {
        Handle s;
        Drive d{s.h, sine(1000.0, 0.5), step.from, 500};
        d.change_at = 250;
        d.speed_after = step.to;
        const std::vector<float> out = d.run();
        const std::string name = std::to_string(step.from) + " -> " + std::to_string(step.to);
        EXPECT_EQ(ss_recursors(s.h), step.recursors) << name;
        EXPECT_NEAR(testsupport::frequency(out, kRate, out.size() - 12000), 1000.0, 5.0) << name;
        EXPECT_LT(testsupport::largest_step(out, 200 * kBlock - 1), 1.5 * 0.5 * 2.0 * kPi * 1000.0 / kRate) << name;
        EXPECT_EQ(ss_underruns(s.h), 0) << name;
    }
}

// The same check with a source whose own steps are known: a square-ish loop body is not needed;
// a jump inside silence must stay silent, and a jump from silence into a tone fades in.
TEST(StretchJump, FromSilenceFadesIn) {
    Handle s;
    Source src = [](double pos) {
        return pos < 100000.0 ? 0.0f : static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * pos / kRate));
    };
    Drive d{s.h, src, 1.0, 400, 100, 150000.0};
    const std::vector<float> out = d.run();
    EXPECT_LT(testsupport::largest_step(out, 0), 1.5 * 0.5 * 2.0 * kPi * 1000.0 / kRate);
    EXPECT_GT(testsupport::peak(out, out.size() - 4800), 0.25);
}

// The caller may leave the window's head before ss_seek_first_read stale. Two stretchers take
// the same blocks, one the whole window and one with that head poisoned; if the seek read any
// poisoned sample, the output or the re-cursor count would differ (a NaN spreads into the
// vocoder's output; a huge value makes the continuity check see a jump).
struct HeadCase {
    const char* name;
    double speed;
    double speed_after = 0.0;  // from block `change_at` on
    int change_at = -1;
    int jump_at = -1;
    double jump_by = 0.0;
    double semitones = 0.0;
};

class StretchFirstRead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(StretchFirstRead, PoisonedHeadChangesNothing) {
    const HeadCase& c = GetParam();
    constexpr int blocks = 160;
    const Source source = sine(700.0, 0.4);
    for (const float poison : {std::numeric_limits<float>::quiet_NaN(), 1e6f}) {
        Handle whole, headless;
        for (SsStretcher* h : {whole.h, headless.h})
            ASSERT_EQ(ss_set_transpose_semitones(h, static_cast<float>(c.semitones), 1.0f / 6.0f), SS_OK);
        const int window = ss_input_latency(whole.h) + ss_output_latency(whole.h);
        std::vector<float> full(window), head(window), out_a(kBlock), out_b(kBlock);
        float* full_planes[2] = {full.data(), full.data()};
        float* head_planes[2] = {head.data(), head.data()};
        float* outs_a[2] = {out_a.data(), out_a.data()};
        float* outs_b[2] = {out_b.data(), out_b.data()};
        double pos = 48000.0, speed = c.speed;
        long long skipped = 0;
        for (int b = 0; b < blocks; ++b) {
            if (b == c.change_at) speed = c.speed_after;
            if (b == c.jump_at) pos += c.jump_by;
            const double s = pos + window * speed;
            for (int j = 0; j < window; ++j) full[j] = source(s - (window - j));
            const int first = ss_seek_first_read(headless.h, window, speed);
            ASSERT_GE(first, 0) << c.name;
            ASSERT_LT(first, window) << c.name;
            std::fill(head.begin(), head.begin() + first, poison);
            std::copy(full.begin() + first, full.end(), head.begin() + first);
            skipped += first;
            ASSERT_EQ(ss_seek(whole.h, full_planes, window, speed), SS_OK);
            ASSERT_EQ(ss_seek(headless.h, head_planes, window, speed), SS_OK);
            ASSERT_EQ(ss_process(whole.h, full_planes, 0, outs_a, kBlock), SS_OK);
            ASSERT_EQ(ss_process(headless.h, head_planes, 0, outs_b, kBlock), SS_OK);
            for (int i = 0; i < kBlock; ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out_a[i]), std::bit_cast<std::uint32_t>(out_b[i]))
                    << c.name << " poison " << poison << " block " << b << " sample " << i;
            }
            pos += kBlock * speed;
        }
        EXPECT_EQ(ss_recursors(whole.h), ss_recursors(headless.h)) << c.name;
        // The point of the query: at deck speeds most of the window is never read.
        if (std::fabs(c.speed) <= 2.0) {
            EXPECT_GT(skipped, static_cast<long long>(blocks) * window / 2) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchFirstRead,
    ::testing::Values(HeadCase{"steady", 1.0}, HeadCase{"steady_slow_shifted", 0.93, 0.0, -1, -1, 0.0, 3.0},
                      HeadCase{"speed_up", 1.0, 1.08, 60}, HeadCase{"slow_down_followed", 1.0, 0.999, 60},
                      HeadCase{"slow_down_recursor", 1.08, 0.92, 60}, HeadCase{"first_seek_only", 1.3, 0.0, -1, -1, 0.0, -5.0},
                      HeadCase{"jump_forward", 1.0, 0.0, -1, 80, 12345.37}, HeadCase{"jump_back", 1.1, 0.0, -1, 80, -20030.0},
                      HeadCase{"reverse", -1.0}, HeadCase{"into_reverse", 1.0, -1.0, 70},
                      HeadCase{"fastest", 8.0}, HeadCase{"beyond_fastest", 11.0}, HeadCase{"slowest", 0.125},
                      HeadCase{"beyond_slowest", 0.05}, HeadCase{"stopped", 0.0}, HeadCase{"slowest_to_fastest", 0.125, 8.0, 60},
                      HeadCase{"nudge_small", 1.0, 1.003, 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StretchRealtime, SeekProcessAndTransposeNeverAllocate) {
    Handle s;
    const int window = ss_input_latency(s.h) + ss_output_latency(s.h);
    std::vector<float> left(window), right(window), zero(4096, 0.0f), out_l(4096), out_r(4096);
    for (int j = 0; j < window; ++j) left[j] = right[j] = static_cast<float>(0.3 * std::sin(0.05 * j));
    float* planes[2] = {left.data(), right.data()};
    const float* zeros[2] = {zero.data(), zero.data()};
    float* outs[2] = {out_l.data(), out_r.data()};
    const double speeds[] = {1.0, 1.04, 0.6, 1.9, 1.0, -0.3, 0.0, 3.0};
    const float semis[] = {0.0f, 3.0f, -12.0f, 12.0f, 0.5f, 24.0f, -24.0f};
    {
        testsupport::AllocGuard guard;
        for (int round = 0; round < 3; ++round) {
            for (double speed : speeds) {
                for (float semi : semis) {
                    EXPECT_EQ(ss_set_transpose_semitones(s.h, semi, 1.0f / 6.0f), SS_OK);
                    for (int b = 0; b < 8; ++b) {
                        EXPECT_EQ(ss_seek(s.h, planes, window, speed), SS_OK);
                        EXPECT_EQ(ss_process(s.h, planes, 0, outs, kBlock), SS_OK);
                    }
                    EXPECT_EQ(ss_process(s.h, zeros, kBlock, outs, kBlock), SS_OK);
                    EXPECT_GE(ss_input_latency(s.h), 0);
                    EXPECT_GE(ss_output_latency(s.h), 0);
                }
            }
        }
        EXPECT_EQ(guard.allocations(), 0u);
    }
}

TEST(StretchDrain, ZeroInputDrainsToSilenceWithoutUnderrun) {
    Handle s;
    Drive{s.h, sine(1000.0, 0.5), 1.0, 100}.run();
    std::vector<float> zero(kBlock, 0.0f), out_l(kBlock), out_r(kBlock);
    const float* zeros[2] = {zero.data(), zero.data()};
    float* outs[2] = {out_l.data(), out_r.data()};
    float last = 1.0f;
    for (int b = 0; b < 200; ++b) {
        ASSERT_EQ(ss_process(s.h, zeros, kBlock, outs, kBlock), SS_OK);
        last = *std::max_element(out_l.begin(), out_l.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    }
    EXPECT_LT(std::fabs(last), 1e-3f);
    EXPECT_EQ(ss_underruns(s.h), 0);
}

TEST(StretchArguments, BadCallsReturnErrors) {
    Handle s;
    SsStretcher* unconfigured = ss_new();
    std::vector<float> buf(8192, 0.0f);
    float* planes[2] = {buf.data(), buf.data()};
    float* one_null[2] = {buf.data(), nullptr};
    const int window = ss_input_latency(s.h) + ss_output_latency(s.h);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Call {
        const char* name;
        std::function<long long()> call;
        long long expected;
    };
    const std::vector<Call> calls = {
        {"configure null", [&] { return ss_configure(nullptr, 2, 5760, 1440, 1); }, SS_ERR_NULL_HANDLE},
        {"configure 0 channels", [&] { return ss_configure(unconfigured, 0, 5760, 1440, 1); }, SS_ERR_BAD_ARGUMENT},
        {"configure 3 channels", [&] { return ss_configure(unconfigured, 3, 5760, 1440, 1); }, SS_ERR_BAD_ARGUMENT},
        {"configure 0 block", [&] { return ss_configure(unconfigured, 2, 0, 1440, 1); }, SS_ERR_BAD_ARGUMENT},
        {"configure huge block", [&] { return ss_configure(unconfigured, 2, 1 << 30, 1440, 1); }, SS_ERR_BAD_ARGUMENT},
        {"configure 0 interval", [&] { return ss_configure(unconfigured, 2, 5760, 0, 1); }, SS_ERR_BAD_ARGUMENT},
        {"input latency null", [&] { return ss_input_latency(nullptr); }, SS_ERR_NULL_HANDLE},
        {"output latency null", [&] { return ss_output_latency(nullptr); }, SS_ERR_NULL_HANDLE},
        {"latency unconfigured", [&] { return ss_output_latency(unconfigured); }, SS_ERR_NOT_CONFIGURED},
        {"reset null", [&] { return ss_reset(nullptr); }, SS_ERR_NULL_HANDLE},
        {"reset unconfigured", [&] { return ss_reset(unconfigured); }, SS_ERR_NOT_CONFIGURED},
        {"transpose null", [&] { return ss_set_transpose_semitones(nullptr, 1.0f, 0.1f); }, SS_ERR_NULL_HANDLE},
        {"transpose nan", [&] { return ss_set_transpose_semitones(s.h, std::nanf(""), 0.1f); }, SS_ERR_BAD_ARGUMENT},
        {"transpose huge", [&] { return ss_set_transpose_semitones(s.h, 1000.0f, 0.1f); }, SS_ERR_BAD_ARGUMENT},
        {"transpose bad limit", [&] { return ss_set_transpose_semitones(s.h, 1.0f, -1.0f); }, SS_ERR_BAD_ARGUMENT},
        {"seek null", [&] { return ss_seek(nullptr, planes, window, 1.0); }, SS_ERR_NULL_HANDLE},
        {"seek unconfigured", [&] { return ss_seek(unconfigured, planes, window, 1.0); }, SS_ERR_NOT_CONFIGURED},
        {"seek null planes", [&] { return ss_seek(s.h, nullptr, window, 1.0); }, SS_ERR_BAD_ARGUMENT},
        {"seek null channel", [&] { return ss_seek(s.h, one_null, window, 1.0); }, SS_ERR_BAD_ARGUMENT},
        {"seek zero samples", [&] { return ss_seek(s.h, planes, 0, 1.0); }, SS_ERR_BAD_ARGUMENT},
        {"seek negative samples", [&] { return ss_seek(s.h, planes, -5, 1.0); }, SS_ERR_BAD_ARGUMENT},
        {"seek huge samples", [&] { return ss_seek(s.h, planes, 1 << 30, 1.0); }, SS_ERR_TOO_LARGE},
        {"seek nan rate", [&] { return ss_seek(s.h, planes, window, nan); }, SS_ERR_BAD_ARGUMENT},
        {"process null", [&] { return ss_process(nullptr, planes, 0, planes, 128); }, SS_ERR_NULL_HANDLE},
        {"process unconfigured", [&] { return ss_process(unconfigured, planes, 0, planes, 128); }, SS_ERR_NOT_CONFIGURED},
        {"process null outputs", [&] { return ss_process(s.h, planes, 0, nullptr, 128); }, SS_ERR_BAD_ARGUMENT},
        {"process null inputs", [&] { return ss_process(s.h, nullptr, 128, planes, 128); }, SS_ERR_BAD_ARGUMENT},
        {"process negative in", [&] { return ss_process(s.h, planes, -1, planes, 128); }, SS_ERR_BAD_ARGUMENT},
        {"process negative out", [&] { return ss_process(s.h, planes, 0, planes, -1); }, SS_ERR_BAD_ARGUMENT},
        {"process huge out", [&] { return ss_process(s.h, planes, 0, planes, 1 << 30); }, SS_ERR_TOO_LARGE},
        {"underruns null", [&] { return ss_underruns(nullptr); }, SS_ERR_NULL_HANDLE},
        {"first read null", [&] { return ss_seek_first_read(nullptr, window, 1.0); }, SS_ERR_NULL_HANDLE},
        {"first read unconfigured", [&] { return ss_seek_first_read(unconfigured, window, 1.0); }, SS_ERR_NOT_CONFIGURED},
        {"first read short window", [&] { return ss_seek_first_read(s.h, 8, 1.0); }, SS_ERR_BAD_ARGUMENT},
        {"first read huge window", [&] { return ss_seek_first_read(s.h, 1 << 30, 1.0); }, SS_ERR_TOO_LARGE},
        {"first read nan rate", [&] { return ss_seek_first_read(s.h, window, nan); }, SS_ERR_BAD_ARGUMENT},
    };
    for (const Call& c : calls) EXPECT_EQ(c.call(), c.expected) << c.name;
    // Zero-length process is a no-op, and a handle stays usable after every refused call.
    EXPECT_EQ(ss_process(s.h, nullptr, 0, nullptr, 0), SS_OK);
    EXPECT_EQ(ss_seek(s.h, planes, window, 1.0), SS_OK);
    EXPECT_EQ(ss_process(s.h, planes, 0, planes, 128), SS_OK);
    ss_free(nullptr);
    ss_free(unconfigured);
}


// Split computation on a worker: what the rendering thread gives up to it, and what a worker
// that falls behind costs.
namespace split {

// Speeds, a jump, a tempo change and transpositions: every kind of input the vocoder is given.
Drive busy_drive(SsStretcher* h, int blocks) {
    Drive d{h, sine(700.0, 0.4), 1.03, blocks, 150, 9000.5};
    d.change_at = 220;
    d.speed_after = 0.94;
    return d;
}

void transpose_at(SsStretcher* h, int b) {
    if (b == 60) ss_set_transpose_semitones(h, 3.0f, 1.0f / 6.0f);
    if (b == 300) ss_set_transpose_semitones(h, -5.0f, 1.0f / 6.0f);
}

// At 48 kHz, and at 384 kHz, where an interval holds more blocks than the job ring has jobs.
class StretchSplitRate : public ::testing::TestWithParam<int> {};

TEST_P(StretchSplitRate, AWorkerOnTimeGivesTheInlineOutputBitForBit) {
    const int rate = GetParam();
    Handle inline_h(false, 1, rate * 12 / 100, rate * 3 / 100), worker_h(true, 1, rate * 12 / 100, rate * 3 / 100);
    EXPECT_EQ(ss_split_worker_running(inline_h.h), 0);
    ASSERT_EQ(ss_split_worker_running(worker_h.h), 1);
    ASSERT_EQ(ss_output_latency(worker_h.h), ss_output_latency(inline_h.h));

    Drive a = busy_drive(inline_h.h, 400);
    a.after_block = [&](int b) { transpose_at(inline_h.h, b); };
    Drive w = busy_drive(worker_h.h, 400);
    w.after_block = [&](int b) {
        transpose_at(worker_h.h, b);
        ASSERT_EQ(ss_wait_worker(worker_h.h), SS_OK);  // on time: done before the next block
    };
    const std::vector<float> want = a.run(), got = w.run();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << "sample " << i;
    EXPECT_EQ(ss_recursors(worker_h.h), ss_recursors(inline_h.h));
    EXPECT_EQ(ss_underruns(worker_h.h), 0);
    EXPECT_GT(testsupport::peak(got, got.size() - 4800), 0.2);
}

INSTANTIATE_TEST_SUITE_P(Rates, StretchSplitRate, ::testing::Values(48000, 384000));

TEST(StretchSplit, TheOutputLatencyIncludesOneInterval) {
    Handle split_h, whole(false, 0);
    EXPECT_EQ(ss_input_latency(split_h.h), ss_input_latency(whole.h));
    EXPECT_EQ(ss_output_latency(split_h.h) - ss_output_latency(whole.h), kInterval);
    EXPECT_EQ(ss_hold_worker(split_h.h, 1), SS_ERR_BAD_ARGUMENT);  // no worker to hold
}

// The rendering thread never waits for the worker. Held for a while, the worker costs the
// output first (the queue runs dry after about an interval) and then the input (its backlog is
// full, and a seek that finds no room re-places the cursor); let go, it catches up and the
// sound comes back in key, with no further loss.
TEST(StretchSplit, AHeldWorkerCostsOutputNeverAWait) {
    Handle s(true);
    ASSERT_EQ(ss_split_worker_running(s.h), 1);
    Drive warm{s.h, sine(1000.0, 0.5), 1.0, 100};
    warm.after_block = [&](int) { ASSERT_EQ(ss_wait_worker(s.h), SS_OK); };
    warm.run();
    ASSERT_EQ(ss_underruns(s.h), 0);
    const long long recursors = ss_recursors(s.h);

    ASSERT_EQ(ss_hold_worker(s.h, 1), SS_OK);
    Drive held{s.h, sine(1000.0, 0.5), 1.0, 120};
    held.start = 100.0 * kBlock;
    held.run();  // returns: every call went through without the worker
    EXPECT_GT(ss_underruns(s.h), 0);
    EXPECT_GT(ss_recursors(s.h), recursors);
    ASSERT_EQ(ss_hold_worker(s.h, 0), SS_OK);
    ASSERT_EQ(ss_wait_worker(s.h), SS_OK);

    // The backlog it finds is about the queue's level, so it refills the queue rather than
    // overfilling it: after a short recovery, nothing more is lost and the key is right.
    Drive recover{s.h, sine(1000.0, 0.5), 1.0, 50};
    recover.start = 220.0 * kBlock;
    recover.after_block = [&](int) { ASSERT_EQ(ss_wait_worker(s.h), SS_OK); };
    recover.run();
    const long long underruns = ss_underruns(s.h);
    // And in time again: a gap in the source is heard where the deck passes it (a backlog of
    // stale input would play it that much later).
    const double gap_from = 400.0 * kBlock, gap_to = 440.0 * kBlock;
    Source gapped = [&](double pos) {
        return pos >= gap_from && pos < gap_to ? 0.0f : static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * pos / kRate));
    };
    Drive after{s.h, gapped, 1.0, 300};
    after.start = 270.0 * kBlock;
    after.after_block = [&](int) { ASSERT_EQ(ss_wait_worker(s.h), SS_OK); };
    const std::vector<float> out = after.run();
    EXPECT_EQ(ss_underruns(s.h), underruns);
    EXPECT_NEAR(testsupport::frequency(out, kRate, out.size() - 9600), 1000.0, 5.0);
    EXPECT_GT(testsupport::peak(out, out.size() - 4800), 0.25);
    std::size_t back = static_cast<std::size_t>(gap_to - after.start);
    while (back < out.size() && std::fabs(out[back]) < 0.25) ++back;
    // The tone comes back where the deck leaves the gap; the vocoder spreads it over 6 ms.
    EXPECT_NEAR(static_cast<double>(back), gap_to - after.start, 0.006 * kRate);
}

TEST(StretchSplit, FeedingCallsNeverAllocateOnEitherThread) {
    Handle s(true);
    const int window = ss_input_latency(s.h) + ss_output_latency(s.h);
    std::vector<float> left(window), right(window), zero(kBlock, 0.0f), out_l(kBlock), out_r(kBlock);
    for (int j = 0; j < window; ++j) left[j] = right[j] = static_cast<float>(0.3 * std::sin(0.05 * j));
    float* planes[2] = {left.data(), right.data()};
    const float* zeros[2] = {zero.data(), zero.data()};
    float* outs[2] = {out_l.data(), out_r.data()};
    testsupport::reset_rt_violations();
    {
        testsupport::AllocGuard guard;
        for (double speed : {1.0, 1.04, 0.6, 1.9, -0.3, 3.0}) {
            for (float semi : {0.0f, 3.0f, -12.0f, 12.0f}) {
                EXPECT_EQ(ss_set_transpose_semitones(s.h, semi, 1.0f / 6.0f), SS_OK);
                for (int b = 0; b < 8; ++b) {
                    EXPECT_EQ(ss_seek(s.h, planes, window, speed), SS_OK);
                    EXPECT_EQ(ss_process(s.h, planes, 0, outs, kBlock), SS_OK);
                }
                EXPECT_EQ(ss_process(s.h, zeros, kBlock, outs, kBlock), SS_OK);
            }
        }
        EXPECT_EQ(guard.allocations(), 0u);
    }
    ASSERT_EQ(ss_wait_worker(s.h), SS_OK);
    EXPECT_EQ(testsupport::rt_violations(), 0u);  // the worker's vocoder runs are guarded too
}

}  // namespace split

}  // namespace
