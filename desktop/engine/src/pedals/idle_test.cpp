// A sleeping pedal skips what sleep makes pointless; its output and its report lines must be
// those of a twin that does every step, and it must wake on the first sound.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "pedals/pedal.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::pedals {
namespace {

using namespace testsupport;

constexpr double rate = 48000.0;
constexpr std::size_t none_differ = static_cast<std::size_t>(-1);
constexpr std::size_t block_sizes[] = {128, 7, 64, 13, 128, 128};

// The skipping pedal beside a twin that does every step, both with the family's real machines.
class PedalTwins {
public:
    explicit PedalTwins(bool is_delay) : pedal_(is_delay, rate), twin_(is_delay, rate) {
        twin_.set_idle_skip(false);
        knobs = params::PedalKnobs::starting(is_delay);
        knobs.type = 0;
        knobs.mix = 0.6;  // dry and wet both in the output
    }

    // Feeds `in` in uneven blocks, comparing outputs and reports block by block; returns the
    // reports of the skipping pedal.
    std::vector<PedalReport> run(const Stereo& in) {
        std::vector<PedalReport> reports;
        Stereo out(in.frames());
        Stereo twin_out(in.frames());
        std::size_t which = 0;
        for (std::size_t s = 0; s < in.frames();) {
            const std::size_t n = std::min(block_sizes[which++ % std::size(block_sizes)], in.frames() - s);
            const double now = static_cast<double>(frames_) / rate;
            pedal_.process(&in.left[s], &in.right[s], &out.left[s], &out.right[s], n, knobs, now);
            twin_.process(&in.left[s], &in.right[s], &twin_out.left[s], &twin_out.right[s], n, knobs, now);
            PedalReport r{PedalReport::Guard{}};
            PedalReport t{PedalReport::Guard{}};
            while (pedal_.pop_report(r)) {
                EXPECT_TRUE(twin_.pop_report(t)) << "a report the twin lacks at frame " << frames_;
                EXPECT_EQ(r.event.index(), t.event.index());
                if (const auto* a = std::get_if<PedalReport::Armed>(&r.event)) {
                    const auto& b = std::get<PedalReport::Armed>(t.event);
                    EXPECT_EQ(a->at, b.at);
                    EXPECT_EQ(a->now, b.now);
                } else if (const auto* e = std::get_if<PedalReport::Engaged>(&r.event)) {
                    EXPECT_EQ(e->at, std::get<PedalReport::Engaged>(t.event).at);
                }
                reports.push_back(r);
            }
            EXPECT_FALSE(twin_.pop_report(t)) << "a report the pedal lacks at frame " << frames_;
            s += n;
            frames_ += n;
        }
        EXPECT_EQ(first_bit_difference(out.left, twin_out.left), none_differ);
        EXPECT_EQ(first_bit_difference(out.right, twin_out.right), none_differ);
        return reports;
    }
    [[nodiscard]] const Pedal& pedal() const { return pedal_; }
    [[nodiscard]] std::uint64_t twin_skipped() const { return twin_.skipped_blocks(); }

    params::PedalKnobs knobs;

private:
    Pedal pedal_;
    Pedal twin_;
    std::uint64_t frames_ = 0;
};

struct SleepCase {
    const char* name;
    bool is_delay;
    std::size_t silence_frames;  // after a loud second
    bool asleep;
};

// Three seconds of silence after the tail has fallen below the threshold put a pedal to sleep.
const SleepCase sleep_cases[] = {
    {"delay pedal, awake in its tail", true, 48000, false},
    {"delay pedal, asleep", true, 20 * 48000, true},
    {"reverb pedal, awake in its tail", false, 48000, false},
    {"reverb pedal, asleep", false, 40 * 48000, true},
};

TEST(PedalIdle, a_sleeping_pedal_sounds_and_reports_like_one_doing_every_step) {
    for (const SleepCase& c : sleep_cases) {
        SCOPED_TRACE(c.name);
        PedalTwins twins(c.is_delay);
        twins.run(stereo_noise(48000, 31, 0.5));
        twins.run(Stereo(c.silence_frames));
        ASSERT_EQ(twins.pedal().asleep(), c.asleep);
        EXPECT_EQ(twins.pedal().skipped_blocks() > 0, c.asleep);
        EXPECT_EQ(twins.twin_skipped(), 0u);

        // Bypassed, then armed while it sleeps: the armed and engaged lines come at the same
        // frames with the same times.
        twins.knobs.bypass = 1.0;
        twins.run(Stereo(24000));
        twins.knobs.bypass = 1.5;
        const std::vector<PedalReport> reports = twins.run(Stereo(48000));
        ASSERT_GE(reports.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<PedalReport::Armed>(reports.front().event));
        EXPECT_TRUE(std::holds_alternative<PedalReport::Engaged>(reports.back().event));

        // The first sound wakes it in the block that holds it.
        const std::uint64_t before = twins.pedal().skipped_blocks();
        Stereo click(128);
        click.right[90] = 0.5f;
        twins.run(click);
        EXPECT_FALSE(twins.pedal().asleep());
        EXPECT_EQ(twins.pedal().skipped_blocks(), before);
        twins.run(stereo_noise(9600, 33, 0.5));
    }
}

}  // namespace
}  // namespace auralith::pedals
