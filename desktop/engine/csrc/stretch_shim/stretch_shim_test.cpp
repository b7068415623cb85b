/*
 * Exercises the vocoder shim through its C calls only. run feeds a signal in kFeed blocks and
 * drains all output after each block. The tests then check that transposition changes pitch and
 * time ratio changes length, that reset gives bit-identical output to a fresh vocoder, and that
 * latencies are positive. They also check that every bad argument returns its SsError without
 * harming the vocoder, and that ss_new refuses shapes just outside its ranges while accepting the
 * extremes.
 */
#include "stretch_shim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFeed = 512;

struct VocoderFree {
    void operator()(SsVocoder* v) const { ss_free(v); }
};
using Vocoder = std::unique_ptr<SsVocoder, VocoderFree>;

// Vocoder frees through ss_free when it goes out of scope; a refused shape leaves it holding null.
Vocoder make(int channels = 2) { return Vocoder(ss_new(channels, kRate, kFeed)); }

// Feeds `in` (both channels the same) in runs of kFeed and takes everything the vocoder gives
// after each run; returns the left channel.
std::vector<float> run(SsVocoder* v, const std::vector<float>& in) {
    std::vector<float> out, take_l(kFeed), take_r(kFeed);
    float* outs[2] = {take_l.data(), take_r.data()};
    // Only whole kFeed blocks are fed, so a trailing partial block of the input is dropped.
    for (std::size_t at = 0; at + kFeed <= in.size(); at += kFeed) {
        // Both channel pointers refer to the same input, so the two channels carry identical
        // signals.
        const float* ins[2] = {in.data() + at, in.data() + at};
        EXPECT_EQ(ss_feed(v, ins, kFeed), SS_OK);
        for (int avail = ss_available(v); avail > 0; avail = ss_available(v)) {
            // The take is capped at kFeed because each take buffer holds only kFeed floats.
            const int got = ss_take(v, outs, std::min(avail, kFeed));
            EXPECT_GT(got, 0);
            // Stops the drain if a take returns nothing, which would otherwise loop for as long as
            // ss_available stays positive.
            if (got <= 0) break;
            out.insert(out.end(), take_l.begin(), take_l.begin() + got);
        }
    }
    return out;
}

// What each setting does to a 1 kHz tone: the transposition moves its pitch and keeps its
// length; the time ratio moves its length and keeps its pitch.
TEST(StretchShim, transposition_moves_pitch_and_time_ratio_moves_length) {
    struct Case {
        const char* name;
        double semitones, ratio;
        double want_hz, want_length;  // output frames per input frame
    };
    const Case cases[] = {
        {"as is", 0.0, 1.0, 1000.0, 1.0},
        {"octave up", 12.0, 1.0, 2000.0, 1.0},
        {"fifth down", -7.0, 1.0, 1000.0 * std::exp2(-7.0 / 12.0), 1.0},
        {"half speed", 0.0, 2.0, 1000.0, 2.0},
        {"faster and up", 3.0, 0.8, 1000.0 * std::exp2(3.0 / 12.0), 0.8},
    };
    const std::vector<float> in = testsupport::sine(2 * kRate, 1000.0, kRate, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vocoder v = make();
        ASSERT_TRUE(v);
        ASSERT_EQ(ss_set_transpose_semitones(v.get(), c.semitones), SS_OK);
        ASSERT_EQ(ss_set_time_ratio(v.get(), c.ratio), SS_OK);
        const std::vector<float> out = run(v.get(), in);
        // For example, in half-speed mode an input of 96000 frames should give about 192000 output
        // frames. The start delay is subtracted from that, and a tolerance of 9600 frames is
        // allowed.
        const double expected = c.want_length * static_cast<double>(in.size());
        // Less by the vocoder's own delay, which it still holds.
        EXPECT_NEAR(static_cast<double>(out.size()), expected - ss_start_delay(v.get()), 0.05 * expected);
        // 1%: well inside the smallest step between the cases (a semitone is 6%), with room for
        // the vocoder's phase wobble over the short measure.
        EXPECT_NEAR(testsupport::frequency(out, kRate, out.size() / 2), c.want_hz, c.want_hz * 0.01);
    }
}

// The library is deterministic: after a reset the vocoder gives what a new one gives, bit for
// bit, and holds nothing from before.
TEST(StretchShim, reset_forgets_all_input_and_output) {
    const std::vector<float> first = testsupport::noise(kRate, 7, 0.3);
    const std::vector<float> second = testsupport::sine(kRate, 440.0, kRate, 0.4);
    // Both vocoders are built the same way; used is run and reset before the two are compared.
    Vocoder fresh = make(), used = make();
    ASSERT_TRUE(fresh && used);
    (void)run(used.get(), first);
    ASSERT_EQ(ss_reset(used.get()), SS_OK);
    // Right after the reset, no output from the first signal is left to take.
    EXPECT_EQ(ss_available(used.get()), 0);
    const std::vector<float> want = run(fresh.get(), second), got = run(used.get(), second);
    ASSERT_EQ(got.size(), want.size());
    // size_t(-1) is the result the check expects when no sample differs.
    EXPECT_EQ(testsupport::first_bit_difference(got, want), static_cast<std::size_t>(-1));
}

TEST(StretchShim, latencies_are_positive) {
    Vocoder v = make();
    ASSERT_TRUE(v);
    EXPECT_GT(ss_start_delay(v.get()), 0);
    EXPECT_GT(ss_samples_required(v.get()), 0);
}

// All the bad calls go to one vocoder, and a normal feed must succeed afterwards. This shows a
// refused call leaves the vocoder usable.
TEST(StretchShim, bad_calls_return_errors_and_leave_the_vocoder_usable) {
    Vocoder v = make();
    ASSERT_TRUE(v);
    std::vector<float> buf(2 * kFeed, 0.0f);
    float* planes[2] = {buf.data(), buf.data()};
    // The second channel is null while the first is valid, to show each channel pointer is
    // checked.
    float* one_null[2] = {buf.data(), nullptr};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Call {
        const char* name;
        std::function<int()> call;
        int expected;
    };
    const std::vector<Call> calls = {
        {"reset null", [] { return ss_reset(nullptr); }, SS_ERR_NULL_HANDLE},
        {"ratio null", [] { return ss_set_time_ratio(nullptr, 1.0); }, SS_ERR_NULL_HANDLE},
        {"ratio zero", [&] { return ss_set_time_ratio(v.get(), 0.0); }, SS_ERR_BAD_ARGUMENT},
        {"ratio nan", [&] { return ss_set_time_ratio(v.get(), nan); }, SS_ERR_BAD_ARGUMENT},
        {"transpose null", [] { return ss_set_transpose_semitones(nullptr, 1.0); }, SS_ERR_NULL_HANDLE},
        {"transpose nan", [&] { return ss_set_transpose_semitones(v.get(), nan); }, SS_ERR_BAD_ARGUMENT},
        {"transpose huge", [&] { return ss_set_transpose_semitones(v.get(), 1000.0); }, SS_ERR_BAD_ARGUMENT},
        {"feed null", [&] { return ss_feed(nullptr, planes, kFeed); }, SS_ERR_NULL_HANDLE},
        {"feed null planes", [&] { return ss_feed(v.get(), nullptr, kFeed); }, SS_ERR_BAD_ARGUMENT},
        {"feed null channel", [&] { return ss_feed(v.get(), one_null, kFeed); }, SS_ERR_BAD_ARGUMENT},
        {"feed negative", [&] { return ss_feed(v.get(), planes, -1); }, SS_ERR_BAD_ARGUMENT},
        {"feed over its most", [&] { return ss_feed(v.get(), planes, kFeed + 1); }, SS_ERR_BAD_ARGUMENT},
        {"available null", [] { return ss_available(nullptr); }, SS_ERR_NULL_HANDLE},
        {"take null", [&] { return ss_take(nullptr, planes, 1); }, SS_ERR_NULL_HANDLE},
        {"take null planes", [&] { return ss_take(v.get(), nullptr, 1); }, SS_ERR_BAD_ARGUMENT},
        {"take negative", [&] { return ss_take(v.get(), planes, -1); }, SS_ERR_BAD_ARGUMENT},
        {"start delay null", [] { return ss_start_delay(nullptr); }, SS_ERR_NULL_HANDLE},
        {"samples required null", [] { return ss_samples_required(nullptr); }, SS_ERR_NULL_HANDLE},
    };
    for (const Call& c : calls) EXPECT_EQ(c.call(), c.expected) << c.name;
    // Zero frames with null planes succeeds, because the frame count is checked before the planes.
    EXPECT_EQ(ss_feed(v.get(), nullptr, 0), SS_OK);  // nothing to feed needs no planes
    EXPECT_EQ(ss_take(v.get(), nullptr, 0), 0);
    EXPECT_EQ(ss_feed(v.get(), planes, kFeed), SS_OK);
    // Freeing null must do nothing and must not crash.
    ss_free(nullptr);
}

TEST(StretchShim, refused_shapes_make_no_vocoder) {
    struct Shape {
        const char* name;
        int channels, rate_hz, max_feed;
    };
    // Each refused shape lies one step outside a range: channels 0 and 3, rates 7999 and 384001,
    // feeds 0 and 65537.
    const Shape refused[] = {
        {"no channel", 0, kRate, kFeed},     {"three channels", 3, kRate, kFeed}, {"rate too low", 2, 7999, kFeed},
        {"rate too high", 2, 384001, kFeed}, {"no feed", 2, kRate, 0},            {"feed too long", 2, kRate, 65537},
    };
    for (const Shape& s : refused) EXPECT_EQ(ss_new(s.channels, s.rate_hz, s.max_feed), nullptr) << s.name;
    // The opposite edges of every range are accepted: 1 channel at 8000 Hz with feeds of 1, and 2
    // channels at 384000 Hz with feeds of 65536.
    Vocoder mono(ss_new(1, 8000, 1)), widest(ss_new(2, 384000, 65536));
    EXPECT_TRUE(mono);
    EXPECT_TRUE(widest);
}

}  // namespace
