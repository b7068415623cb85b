#include "pipe_mode/pipe_mode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "testsupport/alloc_guard.h"

namespace auralith::pipe_mode {
namespace {

using namespace std::chrono_literals;

// The render thread on a manual clock: blocks are rendered only as the clock gives them.
struct Render {
    platform::clock::ManualClock clock{5'000'000'000};
    command::CmdRing commands = command::make_cmd_ring();
    engine::ReportEnds reports = engine::make_report_ring();
    rt::SampleEnds tap;
    std::shared_ptr<engine::PositionSnapshot> snapshot = make_snapshot();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    explicit Render(std::size_t tap_samples) : tap(rt::make_sample_ring(tap_samples)) {
        testsupport::reset_rt_violations();
        thread = std::thread(run_render, RenderPorts{.commands = std::move(commands.consumer),
                                                     .reports = std::move(reports.writer),
                                                     .tap = std::move(tap.producer),
                                                     .snapshot = snapshot,
                                                     .clock = &clock,
                                                     .start_ns = 5'000'000'000,
                                                     .stop = stop,
                                                     .stopped = stopped});
    }
    ~Render() {
        stop->store(true);
        thread.join();
    }
    // Moves the clock to `frames` frames past the start and waits until they are rendered.
    bool to_frame(std::uint64_t frames) {
        clock.set(5'000'000'000 + (frames * 125000 + 5) / 6);  // rounded up: frames are due
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (snapshot->frame_end.load() < frames / block_frames * block_frames) {
            if (std::chrono::steady_clock::now() > deadline) { return false; }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST(PipeRender, renders_as_the_clock_moves_and_publishes_each_block) {
    Render r(tap_ring_samples);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.snapshot->frame_end.load(), 0u) << "nothing before 256 frames of time";

    ASSERT_TRUE(r.to_frame(255 + 256));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.snapshot->frame_end.load(), 256u) << "a block only once it is wholly due";
    EXPECT_EQ(r.tap.consumer.available(), 256u * 4);

    // A stall of ten blocks: the blocks come back to back and the lateness is kept.
    ASSERT_TRUE(r.to_frame(256 * 12));
    EXPECT_EQ(r.snapshot->frame_end.load(), 256u * 12);
    const rt::ClockPair::Value pair = r.snapshot->clock.read();
    EXPECT_EQ(pair.frame, 256u * 12);
    EXPECT_EQ(pair.host_ns, 256u * 12 * 125000 / 6);
    EXPECT_GE(r.snapshot->gap_worst_ns.load(), 256u * 9 * 125000 / 6);
    EXPECT_EQ(r.snapshot->period_ns.load(), block_ns);
    EXPECT_EQ(r.snapshot->cb_frames.load(), 256u);
    EXPECT_EQ(r.snapshot->cb_first.load(), 256u);
    EXPECT_EQ(r.snapshot->gaps.load(), 0u);
    EXPECT_EQ(testsupport::rt_violations(), 0u);
}

TEST(PipeRender, a_block_without_room_in_the_tap_ring_is_counted_not_lost_silently) {
    // Room for one block and a bit: the second block finds too little and is dropped whole.
    Render r(tap_block_samples + 100);
    ASSERT_TRUE(r.to_frame(256 * 3));
    EXPECT_EQ(r.snapshot->gaps.load(), 2u);
    EXPECT_EQ(r.tap.consumer.available(), tap_block_samples);
    // Once the writer catches up, blocks flow again.
    std::vector<float> sink(tap_block_samples);
    r.tap.consumer.pop(sink.data(), sink.size());
    ASSERT_TRUE(r.to_frame(256 * 4));
    EXPECT_EQ(r.snapshot->gaps.load(), 2u);
    EXPECT_EQ(r.tap.consumer.available(), tap_block_samples);
}

TEST(PipeRender, stops_between_blocks) {
    Render r(tap_ring_samples);
    ASSERT_TRUE(r.to_frame(256));
    r.stop->store(true);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!r.stopped->load() && std::chrono::steady_clock::now() < deadline) { std::this_thread::sleep_for(1ms); }
    EXPECT_TRUE(r.stopped->load());
    r.clock.set(10'000'000'000);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(r.snapshot->frame_end.load(), 256u);
}

}  // namespace
}  // namespace auralith::pipe_mode
