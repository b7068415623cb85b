#include "deck/stretch/stretch.h"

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
#include "dsp/quantum.h"
#include "testsupport/measures.h"

namespace auralith::deck::stretch {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = static_cast<int>(dsp::quantum_frames);
constexpr double kPi = 3.14159265358979323846;

constexpr int kInterval = 1440;

// A stretcher configured as a deck's at 48 kHz unless told otherwise (120 ms blocks, 30 ms
// interval, split computation), its vocoder inline unless `worker`.
struct Handle {
    Stretcher stretcher;
    Stretcher* h = &stretcher;
    explicit Handle(bool worker = false, bool split = true, int block = 5760, int interval = kInterval) {
        const Config config{.channels = 2,
                            .block_frames = block,
                            .interval_frames = interval,
                            .split = split,
                            .vocoder_thread = worker ? VocoderThread::worker : VocoderThread::caller};
        EXPECT_EQ(stretcher.configure(config), Error::none);
        EXPECT_EQ(stretcher.reset(), Error::none);
        EXPECT_EQ(stretcher.set_transpose_semitones(0.0f, 8000.0f / 48000.0f), Error::none);
    }
};

using Source = std::function<float(double)>;

// Drives a stretcher the way a deck does: every block the window of input ending at the
// look-ahead position s is handed to a seek, then one block of output is taken. The deck's
// position moves by `speed` per output sample; `jump_at` (block index) and `jump_by` move it
// once by an arbitrary amount. Returns mono (left) output.
struct Drive {
    Stretcher* h;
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
        const int window = h->input_latency() + h->output_latency();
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
            EXPECT_EQ(h->seek(planes, window, speed), Error::none);
            EXPECT_EQ(h->process(planes, 0, outs, kBlock), Error::none);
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
    ASSERT_EQ(s.h->set_transpose_semitones(p.semitones, 8000.0f / 48000.0f), Error::none);
    Drive d{s.h, sine(1000.0, 0.5), p.speed, 500};
    const std::vector<float> out = d.run();
    // Skip the latency and the vocoder's settling; measure over the last half second.
    const double hz = testsupport::frequency(out, kRate, out.size() - 24000);
    EXPECT_NEAR(hz, p.expected_hz, p.expected_hz * 0.005);
    EXPECT_GT(testsupport::peak(out, out.size() - 24000), 0.25);
    EXPECT_EQ(s.h->underruns(), 0);
    EXPECT_EQ(s.h->recursors(), 1);  // only the first seek after the reset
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
    const int in = s.h->input_latency(), out = s.h->output_latency();
    EXPECT_GT(in, 0);
    EXPECT_GT(out, kBlock);  // the output side holds at least the block being delivered
    // Nothing the rendering thread does moves them.
    ASSERT_EQ(s.h->set_transpose_semitones(7.0f, 0.2f), Error::none);
    Drive{s.h, sine(440.0, 0.3), 1.3, 50}.run();
    EXPECT_EQ(s.h->input_latency(), in);
    EXPECT_EQ(s.h->output_latency(), out);
    ASSERT_EQ(s.h->reset(), Error::none);
    EXPECT_EQ(s.h->input_latency(), in);
    EXPECT_EQ(s.h->output_latency(), out);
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
    EXPECT_EQ(s.h->recursors(), 2) << c.name;  // the first seek and the jump
    EXPECT_EQ(s.h->underruns(), 0) << c.name;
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
        EXPECT_EQ(s.h->recursors(), step.recursors) << name;
        EXPECT_NEAR(testsupport::frequency(out, kRate, out.size() - 12000), 1000.0, 5.0) << name;
        EXPECT_LT(testsupport::largest_step(out, 200 * kBlock - 1), 1.5 * 0.5 * 2.0 * kPi * 1000.0 / kRate) << name;
        EXPECT_EQ(s.h->underruns(), 0) << name;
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

// The caller may leave the window's head before seek_first_read stale. Two stretchers take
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
        for (Stretcher* h : {whole.h, headless.h})
            ASSERT_EQ(h->set_transpose_semitones(static_cast<float>(c.semitones), 1.0f / 6.0f), Error::none);
        const int window = whole.h->input_latency() + whole.h->output_latency();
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
            const FirstRead read = headless.h->seek_first_read(window, speed);
            ASSERT_EQ(read.error, Error::none) << c.name;
            const int first = read.index;
            ASSERT_GE(first, 0) << c.name;
            ASSERT_LT(first, window) << c.name;
            std::fill(head.begin(), head.begin() + first, poison);
            std::copy(full.begin() + first, full.end(), head.begin() + first);
            skipped += first;
            ASSERT_EQ(whole.h->seek(full_planes, window, speed), Error::none);
            ASSERT_EQ(headless.h->seek(head_planes, window, speed), Error::none);
            ASSERT_EQ(whole.h->process(full_planes, 0, outs_a, kBlock), Error::none);
            ASSERT_EQ(headless.h->process(head_planes, 0, outs_b, kBlock), Error::none);
            for (int i = 0; i < kBlock; ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out_a[i]), std::bit_cast<std::uint32_t>(out_b[i]))
                    << c.name << " poison " << poison << " block " << b << " sample " << i;
            }
            pos += kBlock * speed;
        }
        EXPECT_EQ(whole.h->recursors(), headless.h->recursors()) << c.name;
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
    const int window = s.h->input_latency() + s.h->output_latency();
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
                    EXPECT_EQ(s.h->set_transpose_semitones(semi, 1.0f / 6.0f), Error::none);
                    for (int b = 0; b < 8; ++b) {
                        EXPECT_EQ(s.h->seek(planes, window, speed), Error::none);
                        EXPECT_EQ(s.h->process(planes, 0, outs, kBlock), Error::none);
                    }
                    EXPECT_EQ(s.h->process(zeros, kBlock, outs, kBlock), Error::none);
                    EXPECT_GE(s.h->input_latency(), 0);
                    EXPECT_GE(s.h->output_latency(), 0);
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
        ASSERT_EQ(s.h->process(zeros, kBlock, outs, kBlock), Error::none);
        last = *std::max_element(out_l.begin(), out_l.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    }
    EXPECT_LT(std::fabs(last), 1e-3f);
    EXPECT_EQ(s.h->underruns(), 0);
}

TEST(StretchArguments, BadCallsReturnErrors) {
    Handle s;
    Stretcher unconfigured_stretcher;
    Stretcher* unconfigured = &unconfigured_stretcher;
    std::vector<float> buf(8192, 0.0f);
    float* planes[2] = {buf.data(), buf.data()};
    float* one_null[2] = {buf.data(), nullptr};
    const int window = s.h->input_latency() + s.h->output_latency();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto configure = [&](int channels, int block, int interval) {
        return unconfigured->configure({.channels = channels, .block_frames = block, .interval_frames = interval});
    };
    struct Call {
        const char* name;
        std::function<Error()> call;
        Error expected;
    };
    const std::vector<Call> calls = {
        {"configure 0 channels", [&] { return configure(0, 5760, 1440); }, Error::bad_argument},
        {"configure 3 channels", [&] { return configure(3, 5760, 1440); }, Error::bad_argument},
        {"configure 0 block", [&] { return configure(2, 0, 1440); }, Error::bad_argument},
        {"configure huge block", [&] { return configure(2, 1 << 30, 1440); }, Error::bad_argument},
        {"configure 0 interval", [&] { return configure(2, 5760, 0); }, Error::bad_argument},
        {"configure interval past the block", [&] { return configure(2, 5760, 5761); }, Error::bad_argument},
        {"reset unconfigured", [&] { return unconfigured->reset(); }, Error::not_configured},
        {"transpose unconfigured", [&] { return unconfigured->set_transpose_semitones(1.0f, 0.1f); }, Error::not_configured},
        {"transpose nan", [&] { return s.h->set_transpose_semitones(std::nanf(""), 0.1f); }, Error::bad_argument},
        {"transpose huge", [&] { return s.h->set_transpose_semitones(1000.0f, 0.1f); }, Error::bad_argument},
        {"transpose bad limit", [&] { return s.h->set_transpose_semitones(1.0f, -1.0f); }, Error::bad_argument},
        {"seek unconfigured", [&] { return unconfigured->seek(planes, window, 1.0); }, Error::not_configured},
        {"seek null planes", [&] { return s.h->seek(nullptr, window, 1.0); }, Error::bad_argument},
        {"seek null channel", [&] { return s.h->seek(one_null, window, 1.0); }, Error::bad_argument},
        {"seek zero samples", [&] { return s.h->seek(planes, 0, 1.0); }, Error::bad_argument},
        {"seek negative samples", [&] { return s.h->seek(planes, -5, 1.0); }, Error::bad_argument},
        {"seek huge samples", [&] { return s.h->seek(planes, 1 << 30, 1.0); }, Error::too_large},
        {"seek nan rate", [&] { return s.h->seek(planes, window, nan); }, Error::bad_argument},
        {"process unconfigured", [&] { return unconfigured->process(planes, 0, planes, 128); }, Error::not_configured},
        {"process null outputs", [&] { return s.h->process(planes, 0, nullptr, 128); }, Error::bad_argument},
        {"process null inputs", [&] { return s.h->process(nullptr, 128, planes, 128); }, Error::bad_argument},
        {"process negative in", [&] { return s.h->process(planes, -1, planes, 128); }, Error::bad_argument},
        {"process negative out", [&] { return s.h->process(planes, 0, planes, -1); }, Error::bad_argument},
        {"process huge out", [&] { return s.h->process(planes, 0, planes, 1 << 30); }, Error::too_large},
        {"first read unconfigured", [&] { return unconfigured->seek_first_read(window, 1.0).error; }, Error::not_configured},
        {"first read short window", [&] { return s.h->seek_first_read(8, 1.0).error; }, Error::bad_argument},
        {"first read huge window", [&] { return s.h->seek_first_read(1 << 30, 1.0).error; }, Error::too_large},
        {"first read nan rate", [&] { return s.h->seek_first_read(window, nan).error; }, Error::bad_argument},
    };
    for (const Call& c : calls) EXPECT_EQ(c.call(), c.expected) << c.name;
    // An unconfigured stretcher has no latency and no worker; a refused configuration leaves it so.
    EXPECT_FALSE(unconfigured->configured());
    EXPECT_EQ(unconfigured->input_latency(), 0);
    EXPECT_EQ(unconfigured->output_latency(), 0);
    EXPECT_FALSE(unconfigured->worker_running());
    // Zero-length process is a no-op, and a stretcher stays usable after every refused call.
    EXPECT_EQ(s.h->process(nullptr, 0, nullptr, 0), Error::none);
    EXPECT_EQ(s.h->seek(planes, window, 1.0), Error::none);
    EXPECT_EQ(s.h->process(planes, 0, planes, 128), Error::none);
}


// Split computation on a worker: what the rendering thread gives up to it, and what a worker
// that falls behind costs.
namespace split {

// Speeds, a jump, a tempo change and transpositions: every kind of input the vocoder is given.
Drive busy_drive(Stretcher* h, int blocks) {
    Drive d{h, sine(700.0, 0.4), 1.03, blocks, 150, 9000.5};
    d.change_at = 220;
    d.speed_after = 0.94;
    return d;
}

void transpose_at(Stretcher* h, int b) {
    if (b == 60) h->set_transpose_semitones(3.0f, 1.0f / 6.0f);
    if (b == 300) h->set_transpose_semitones(-5.0f, 1.0f / 6.0f);
}

// At 48 kHz, and at 384 kHz, where an interval holds more blocks than the job ring has jobs.
class StretchSplitRate : public ::testing::TestWithParam<int> {};

TEST_P(StretchSplitRate, AWorkerOnTimeGivesTheInlineOutputBitForBit) {
    const int rate = GetParam();
    Handle inline_h(false, 1, rate * 12 / 100, rate * 3 / 100), worker_h(true, 1, rate * 12 / 100, rate * 3 / 100);
    EXPECT_EQ(inline_h.h->worker_running(), 0);
    ASSERT_EQ(worker_h.h->worker_running(), 1);
    ASSERT_EQ(worker_h.h->output_latency(), inline_h.h->output_latency());

    Drive a = busy_drive(inline_h.h, 400);
    a.after_block = [&](int b) { transpose_at(inline_h.h, b); };
    Drive w = busy_drive(worker_h.h, 400);
    w.after_block = [&](int b) {
        transpose_at(worker_h.h, b);
        worker_h.h->wait_worker();  // on time: done before the next block
    };
    const std::vector<float> want = a.run(), got = w.run();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << "sample " << i;
    EXPECT_EQ(worker_h.h->recursors(), inline_h.h->recursors());
    EXPECT_EQ(worker_h.h->underruns(), 0);
    EXPECT_GT(testsupport::peak(got, got.size() - 4800), 0.2);
}

INSTANTIATE_TEST_SUITE_P(Rates, StretchSplitRate, ::testing::Values(48000, 384000));

TEST(StretchSplit, TheOutputLatencyIncludesOneInterval) {
    Handle split_h, whole(false, 0);
    EXPECT_EQ(split_h.h->input_latency(), whole.h->input_latency());
    EXPECT_EQ(split_h.h->output_latency() - whole.h->output_latency(), kInterval);
    EXPECT_EQ(split_h.h->hold_worker(true), Error::bad_argument);  // no worker to hold
}

// The rendering thread never waits for the worker. Held for a while, the worker costs the
// output first (the queue runs dry after about an interval) and then the input (its backlog is
// full, and a seek that finds no room re-places the cursor); let go, it catches up and the
// sound comes back in key, with no further loss.
TEST(StretchSplit, AHeldWorkerCostsOutputNeverAWait) {
    Handle s(true);
    ASSERT_EQ(s.h->worker_running(), 1);
    Drive warm{s.h, sine(1000.0, 0.5), 1.0, 100};
    warm.after_block = [&](int) { s.h->wait_worker(); };
    warm.run();
    ASSERT_EQ(s.h->underruns(), 0);
    const long long recursors = s.h->recursors();

    ASSERT_EQ(s.h->hold_worker(true), Error::none);
    Drive held{s.h, sine(1000.0, 0.5), 1.0, 120};
    held.start = 100.0 * kBlock;
    held.run();  // returns: every call went through without the worker
    EXPECT_GT(s.h->underruns(), 0);
    EXPECT_GT(s.h->recursors(), recursors);
    ASSERT_EQ(s.h->hold_worker(false), Error::none);
    s.h->wait_worker();

    // The backlog it finds is about the queue's level, so it refills the queue rather than
    // overfilling it: after a short recovery, nothing more is lost and the key is right.
    Drive recover{s.h, sine(1000.0, 0.5), 1.0, 50};
    recover.start = 220.0 * kBlock;
    recover.after_block = [&](int) { s.h->wait_worker(); };
    recover.run();
    const long long underruns = s.h->underruns();
    // And in time again: a gap in the source is heard where the deck passes it (a backlog of
    // stale input would play it that much later).
    const double gap_from = 400.0 * kBlock, gap_to = 440.0 * kBlock;
    Source gapped = [&](double pos) {
        return pos >= gap_from && pos < gap_to ? 0.0f : static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * pos / kRate));
    };
    Drive after{s.h, gapped, 1.0, 300};
    after.start = 270.0 * kBlock;
    after.after_block = [&](int) { s.h->wait_worker(); };
    const std::vector<float> out = after.run();
    EXPECT_EQ(s.h->underruns(), underruns);
    EXPECT_NEAR(testsupport::frequency(out, kRate, out.size() - 9600), 1000.0, 5.0);
    EXPECT_GT(testsupport::peak(out, out.size() - 4800), 0.25);
    std::size_t back = static_cast<std::size_t>(gap_to - after.start);
    while (back < out.size() && std::fabs(out[back]) < 0.25) ++back;
    // The tone comes back where the deck leaves the gap; the vocoder spreads it over 6 ms.
    EXPECT_NEAR(static_cast<double>(back), gap_to - after.start, 0.006 * kRate);
}

TEST(StretchSplit, FeedingCallsNeverAllocateOnEitherThread) {
    Handle s(true);
    const int window = s.h->input_latency() + s.h->output_latency();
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
                EXPECT_EQ(s.h->set_transpose_semitones(semi, 1.0f / 6.0f), Error::none);
                for (int b = 0; b < 8; ++b) {
                    EXPECT_EQ(s.h->seek(planes, window, speed), Error::none);
                    EXPECT_EQ(s.h->process(planes, 0, outs, kBlock), Error::none);
                }
                EXPECT_EQ(s.h->process(zeros, kBlock, outs, kBlock), Error::none);
            }
        }
        EXPECT_EQ(guard.allocations(), 0u);
    }
    s.h->wait_worker();
    EXPECT_EQ(testsupport::rt_violations(), 0u);  // the worker's vocoder runs are guarded too
}

}  // namespace split

}  // namespace
}  // namespace auralith::deck::stretch
