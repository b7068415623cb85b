// Idle effects: an off beat effect that skips its blocks must sound exactly like one that runs
// every block, and must run again the moment anything it would hear or read changes.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fx/beat_fx.h"
#include "fx/send_fx.h"
#include "testsupport/blocks.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

using auralith::fx::BeatFx;
using auralith::fx::SendFx;
using auralith::params::BeatParams;
using auralith::params::SendParams;

namespace {

using namespace testsupport;

constexpr double rate = 48000.0;
constexpr std::size_t none_differ = static_cast<std::size_t>(-1);

enum class Before { fresh, loud_tail_just_ended, loud_tail_long_gone };
enum class Heard { silence, music };

// The skipping effect beside a twin that runs every block; every block goes through both and
// their outputs are compared bit for bit.
class BeatTwins {
public:
    BeatTwins() { twin_.set_idle_skip(false); }

    // Feeds `in` from frame 0 in uneven blocks; returns the skipping effect's output.
    Stereo run(const Stereo& in, const BeatParams& knobs) {
        Stereo twin_out(in.frames());
        const Stereo out = render_blocks(
            in, std::vector<KnobChange<BeatParams>>{{0, knobs}}, uneven_blocks, SplitAtChanges::no,
            [&](const float* l, const float* r, float* out_l, float* out_r, std::size_t n, const BeatParams& k,
                std::size_t start) {
                const double t0 = static_cast<double>(frames_) / rate;
                fx_.process(l, r, out_l, out_r, n, k, t0);
                twin_.process(l, r, &twin_out.left[start], &twin_out.right[start], n, k, t0);
                frames_ += n;
            });
        EXPECT_EQ(first_bit_difference(out.left, twin_out.left), none_differ) << "left, from frame " << frames_;
        EXPECT_EQ(first_bit_difference(out.right, twin_out.right), none_differ) << "right, from frame " << frames_;
        return out;
    }
    [[nodiscard]] std::uint64_t skipped() const { return fx_.skipped_blocks(); }
    [[nodiscard]] std::uint64_t twin_skipped() const { return twin_.skipped_blocks(); }

private:
    BeatFx fx_{rate};
    BeatFx twin_{rate};
    std::uint64_t frames_ = 0;
};

// A quarter beat at 120 BPM: 125 ms repeats, so a tail dies within seconds, not minutes.
BeatParams echo(double type, bool on) {
    BeatParams p;
    p.fx = type;
    p.on = on ? 1.0 : 0.0;
    p.beats = 0.25;
    return p;
}

// Noise with a few zeros of both signs in it: an idle echo must give +0 for each, as running does.
Stereo music(std::size_t frames, std::uint32_t seed) {
    Stereo s = stereo_noise(frames, seed, 0.5);
    for (std::size_t i = 3; i < frames; i += 1001) {
        s.left[i] = -0.0f;
        s.right[i + 1 < frames ? i + 1 : i] = 0.0f;
    }
    return s;
}

struct IdleCase {
    const char* name;
    double type;
    Before before;
    Heard heard;
    bool skips;  // while off and hearing `heard`
};

// A fresh effect's rings hold +0 and its off envelope is exactly 0: music passes by untouched
// and it rests at once. A tail plays out before anything rests. The plain echo's repeats at
// this depth halve each time and die to exact zeros (about 150 repeats); a feedback above one
// half (the ping-pong's 0.55) keeps the smallest denormal going round for ever, and the bright
// echo's low-cut filter stops a hair above zero and keeps feeding the rings: that is sound the
// effect makes, so it runs. The damped echo's low-pass takes its repeats down to zero. After an engage the off envelope stops just above zero, so
// music still reaches the rings and only silence lets the effect rest.
const IdleCase idle_cases[] = {
    {"plain echo, fresh, music", 0, Before::fresh, Heard::music, true},
    {"damped echo, fresh, music", 1, Before::fresh, Heard::music, true},
    {"ping-pong echo, fresh, silence", 2, Before::fresh, Heard::silence, true},
    {"bright echo, fresh, music", 3, Before::fresh, Heard::music, true},
    {"plain echo, tail just ended, silence", 0, Before::loud_tail_just_ended, Heard::silence, false},
    {"plain echo, tail long gone, silence", 0, Before::loud_tail_long_gone, Heard::silence, true},
    {"plain echo, tail long gone, music", 0, Before::loud_tail_long_gone, Heard::music, false},
    {"ping-pong echo, tail long gone, silence", 2, Before::loud_tail_long_gone, Heard::silence, false},
    {"damped echo, tail long gone, silence", 1, Before::loud_tail_long_gone, Heard::silence, true},
    {"bright echo, tail long gone, silence", 3, Before::loud_tail_long_gone, Heard::silence, false},
    {"flanger, fresh, music", 7, Before::fresh, Heard::music, false},
};

TEST(BeatFxIdle, skipping_sounds_like_running_and_wakes_at_once) {
    for (const IdleCase& c : idle_cases) {
        SCOPED_TRACE(c.name);
        BeatTwins twins;
        const BeatParams off = echo(c.type, false);
        const BeatParams on = echo(c.type, true);
        if (c.before != Before::fresh) {
            twins.run(music(24000, 7), on);
            // Long enough for 150 halvings and the whole 4 s ring to pass.
            if (c.before == Before::loud_tail_long_gone) {
                twins.run(Stereo(30 * 48000), off);
            }
        }
        const Stereo heard = c.heard == Heard::music ? music(48000, 11) : Stereo(2 * 48000);
        const std::uint64_t before_heard = twins.skipped();
        const Stereo out = twins.run(heard, off);
        EXPECT_EQ(twins.skipped() > before_heard, c.skips) << twins.skipped() - before_heard;
        EXPECT_EQ(twins.twin_skipped(), 0u);
        if (c.before == Before::loud_tail_just_ended) {
            EXPECT_GT(amplitude(out.left), 1e-3) << "the tail plays out";
        }

        // One sample of sound after silence: once the effect was engaged, the block that holds
        // it runs (a fresh one's rings never hear it).
        const std::uint64_t before_wake = twins.skipped();
        if (c.heard == Heard::silence) {
            Stereo click(128);
            click.left[37] = 0.25f;
            twins.run(click, off);
            EXPECT_EQ(twins.skipped() == before_wake, c.before != Before::fresh);
            twins.run(Stereo(48000), off);
        }
        // Engaging runs at once and the echo plays what it hears.
        const std::uint64_t before_engage = twins.skipped();
        const Stereo engaged = twins.run(music(4800, 13), on);
        EXPECT_EQ(twins.skipped(), before_engage);
        EXPECT_GT(amplitude(engaged.left), 0.0);
    }
}

TEST(BeatFxIdle, a_knob_that_moves_the_echo_wakes_it) {
    // The echo time glides toward a new time: every gliding block runs, and the echo rests
    // again once the glide has stopped.
    BeatTwins twins;
    BeatParams off = echo(0, false);
    twins.run(music(9600, 3), off);
    const std::uint64_t rested = twins.skipped();
    ASSERT_GT(rested, 0u);
    off.beats = 2.0;
    twins.run(music(128, 5), off);
    EXPECT_EQ(twins.skipped(), rested);
    twins.run(music(5 * 48000, 9), off);
    EXPECT_GT(twins.skipped(), rested);
}

// The send effect has nothing to skip when off: it writes silence and keeps nothing, so
// switching it back on sounds like a freshly built one.
TEST(SendFxIdle, off_is_silence_and_keeps_nothing) {
    const bool tails[] = {false, true};
    for (const bool loud_tail : tails) {
        SCOPED_TRACE(loud_tail ? "off right after a loud tail" : "off from the start");
        SendFx fx(rate);
        SendParams knobs;
        knobs.type = 0;
        const Stereo loud = music(12000, 21);
        Stereo out(loud.frames());
        if (loud_tail) {
            fx.process(loud.left.data(), loud.right.data(), out.left.data(), out.right.data(), loud.frames(), knobs);
        }
        knobs.type = -1;
        const Stereo heard = music(4800, 23);
        for (std::size_t s = 0; s < heard.frames(); s += 128) {
            fx.process(&heard.left[s], &heard.right[s], &out.left[s], &out.right[s], 128, knobs);
        }
        // A playing type fades out over 8 ms (384 frames, ending in the fourth block, whose
        // last samples are the tail times 0); from the next block on, exact +0.
        const std::size_t from = loud_tail ? 4 * 128 : 0;
        const Stereo zeros(heard.frames() - from);
        EXPECT_EQ(first_bit_difference(std::span(out.left).subspan(from, zeros.frames()), zeros.left), none_differ);
        EXPECT_EQ(first_bit_difference(std::span(out.right).subspan(from, zeros.frames()), zeros.right), none_differ);

        knobs.type = 0;
        SendFx fresh(rate);
        const Stereo again = music(9600, 25);
        Stereo a(again.frames());
        Stereo b(again.frames());
        fx.process(again.left.data(), again.right.data(), a.left.data(), a.right.data(), again.frames(), knobs);
        fresh.process(again.left.data(), again.right.data(), b.left.data(), b.right.data(), again.frames(), knobs);
        EXPECT_EQ(first_bit_difference(a.left, b.left), none_differ);
        EXPECT_EQ(first_bit_difference(a.right, b.right), none_differ);
    }
}

}  // namespace
