/*
 * Tests the render callback directly through Rig, a RenderState built on fresh rings, shared
 * counters and a StepClock the test moves by hand, then tests open_stream through the fake host.
 * The direct tests check timing publication, gap and over counting, the 4096-frame cap, the mains
 * pair mapping, the tap rings' whole-or-partial push rules, the cue writer's push and retirement,
 * and the absence of allocation on the rendering thread. The open tests check integer conversion
 * of silence, refused formats and buffer sizes, and the error lines for stream errors and a lost
 * device.
 */
#include "live/render_callback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/audio/fake_host.h"
#include "cue/writer.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"
#include "testsupport/temp_dir.h"

using namespace auralith;
using live::RenderParts;
using live::RenderShared;
using live::RenderState;
using platform::audio::SampleFormat;

namespace {

// The clock starts at the engine clock's origin, so a callback at the start has since = 0.
constexpr std::uint64_t start_ns = 1'000'000'000;
constexpr double rate = 48000.0;

// A clock set by the test that also moves by `step` every time it is read, so a callback can be
// made to take as long as a test wants.
class StepClock final : public platform::clock::Clock {
public:
    // fetch_add returns the value before the step, so each reading returns the current time and
    // then moves it; with a step of 6 ms, render's two timing readings differ by exactly 6 ms.
    std::uint64_t now_ns() const noexcept override { return now_.fetch_add(step_.load()); }
    void set(std::uint64_t ns) noexcept { now_.store(ns); }
    void step(std::uint64_t ns) noexcept { step_.store(ns); }
    [[nodiscard]] std::uint64_t peek() const noexcept { return now_.load(); }

private:
    mutable std::atomic<std::uint64_t> now_{start_ns};
    std::atomic<std::uint64_t> step_{0};
};

// Captures what a LineSink writes, through a temporary file.
RenderParts parts_for(std::uint64_t channels, rt::SampleEnds& tap, rt::SampleEnds& render_tap,
                      engine::ReportEnds& reports, command::CmdRing& commands, const RenderShared& shared) {
    // The producer and consumer ends are moved out of the caller's rings, which keep the other
    // ends for the test to read; shared is copied, so both sides share the same snapshot and
    // counters.
    RenderParts p;
    p.engine = engine::make_engine(rate);
    p.commands = std::move(commands.consumer);
    p.reports = std::move(reports.writer);
    p.tap = std::move(tap.producer);
    p.render_tap = std::move(render_tap.producer);
    p.shared = shared;
    p.start_ns = start_ns;
    p.rate = rate;
    p.channels = channels;
    return p;
}

struct Rig {
    // By default the tap ring holds 2 s of four-sample frames and the render tap 2 s of stereo
    // frames at 48 kHz.
    explicit Rig(std::uint64_t channels = 2, std::size_t tap_samples = 48000 * 8, std::size_t render_tap_samples = 48000 * 4)
        : tap(rt::make_sample_ring(tap_samples)), render_tap(rt::make_sample_ring(render_tap_samples)), ch(channels) {
        state = std::make_unique<RenderState>(parts_for(channels, tap, render_tap, reports, commands, shared), clock);
    }
    std::vector<float> render(std::size_t frames, std::uint64_t delay_ns = 0) {
        // Filled with 7.0 so any sample the callback leaves untouched shows up as non-zero.
        std::vector<float> out(frames * ch, 7.0f);
        state->render(out, delay_ns);
        return out;
    }
    engine::PositionSnapshot& snap() { return *shared.snapshot; }

    StepClock clock;
    command::CmdRing commands = command::make_cmd_ring();
    engine::ReportEnds reports = engine::make_report_ring();
    rt::SampleEnds tap;
    rt::SampleEnds render_tap;
    RenderShared shared;
    std::uint64_t ch;
    std::unique_ptr<RenderState> state;
};

// 256 / 48000 s = 5,333,333.33 ns.
constexpr std::uint64_t period_256 = 5'333'333;  // 256 frames at 48 kHz, truncated

}  // namespace

TEST(RenderCallback, publishes_timing_and_counts_gaps_and_overs) {
    Rig r;
    // The callback begins 10 ms after the origin, so since = 10 ms.
    r.clock.set(start_ns + 10'000'000);
    r.render(256, 2'000'000);
    auto& s = r.snap();
    EXPECT_EQ(s.cb_first.load(), 256u);
    EXPECT_EQ(s.cb_frames.load(), 256u);
    EXPECT_EQ(s.frame_end.load(), 256u);
    EXPECT_EQ(r.shared.frame_counter->load(), 256u);
    EXPECT_EQ(s.period_ns.load(), period_256);
    const auto pair = s.clock.read();
    EXPECT_EQ(pair.frame, 256u);
    EXPECT_EQ(pair.host_ns, 10'000'000u + 2'000'000u + period_256) << "the frame after the buffer, when it is heard";
    EXPECT_EQ(s.gaps.load(), 0u) << "the first callback has nothing to be late after";

    // Begins exactly P + P/2 after the previous callback ended: on time.
    r.clock.set(r.clock.peek() + period_256 + period_256 / 2);
    r.render(256);
    EXPECT_EQ(s.gaps.load(), 0u);
    // Begins 2P after: one gap, at least P late.
    r.clock.set(r.clock.peek() + 2 * period_256);
    r.render(256);
    EXPECT_EQ(s.gaps.load(), 1u);
    EXPECT_GE(s.gap_worst_ns.load(), period_256);
    EXPECT_EQ(s.overs.load(), 0u);

    // A callback that takes longer than its audio lasts.
    r.clock.step(6'000'000);
    r.render(256);
    r.clock.step(0);
    EXPECT_EQ(s.overs.load(), 1u);
    EXPECT_EQ(s.cb_ns.load(), 6'000'000u);
    EXPECT_EQ(s.frame_end.load(), 1024u);
    EXPECT_EQ(s.cb_first.load(), 256u) << "cb_first keeps the first callback's frames";
}

TEST(RenderCallback, renders_at_most_4096_frames_and_silences_the_rest) {
    Rig r;
    // 8192 frames are cut to 4096 rendered; the idle engine's frames and the silenced rest must
    // all be 0.
    const auto out = r.render(8192);
    EXPECT_EQ(r.snap().frame_end.load(), 4096u);
    EXPECT_EQ(r.snap().cb_frames.load(), 4096u);
    for (std::size_t i = 0; i < out.size(); ++i) { ASSERT_EQ(out[i], 0.0f) << "sample " << i; }

    // A remainder of fewer samples than channels is silenced too.
    std::vector<float> odd(2 * 100 + 1, 7.0f);
    r.state->render(odd, 0);
    EXPECT_EQ(odd.back(), 0.0f);
    EXPECT_EQ(r.snap().frame_end.load(), 4196u);
}

TEST(RenderCallback, mains_pair_channels) {
    struct Case {
        std::uint64_t channels, pair, left, right;
    };
    // Five channels cannot hold pair 2's channel 5, and UINT64_MAX must fall back without
    // overflow.
    const Case cases[] = {{2, 0, 0, 1}, {2, 1, 0, 1}, {6, 2, 4, 5}, {6, 1, 2, 3}, {5, 2, 0, 1},
                          {1, 0, 0, 0}, {1, 3, 0, 0}, {8, UINT64_MAX, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, pair " + std::to_string(c.pair));
        const auto got = live::mains_channels(c.channels, c.pair);
        EXPECT_EQ(got.left, c.left);
        EXPECT_EQ(got.right, c.right);
    }
}

TEST(RenderCallback, tap_ring_takes_whole_buffers_and_render_tap_counts_drops) {
    // Room for one 256-frame buffer of tap frames and 100 frames of render tap.
    Rig r(2, 4 * 256 + 3, 2 * 100);
    r.render(256);
    EXPECT_EQ(r.tap.consumer.available(), 4u * 256);
    EXPECT_EQ(r.render_tap.consumer.available(), 0u) << "no render tap while no microphone runs";
    EXPECT_EQ(r.shared.voice_stats->ref_dropped.load(), 0u);
    EXPECT_EQ(r.shared.voice_stats->reference_heard.read().host_ns, 0u);

    r.shared.mic_on->store(true);
    r.clock.set(start_ns + 10'000'000);
    r.render(256, 2'000'000);
    // The second buffer needs 1024 more samples but only 3 remain, so none of it is pushed.
    EXPECT_EQ(r.tap.consumer.available(), 4u * 256) << "a buffer that does not fit whole leaves no frames";
    EXPECT_EQ(r.render_tap.consumer.available(), 2u * 100);
    // 256 frames offered, 100 fit: 156 dropped.
    EXPECT_EQ(r.shared.voice_stats->ref_dropped.load(), 156u);
    // The echo reference's newest frame (the 100th of the buffer) and when it is heard, on the
    // render clock: the buffer's latency and the 99 frames played before it.
    const auto heard = r.shared.voice_stats->reference_heard.read();
    EXPECT_EQ(heard.frame, 100u);
    // Clock at origin + 10 ms, plus 2 ms latency, plus 99 frames at 48 kHz (2,062,500 ns).
    EXPECT_EQ(heard.host_ns, start_ns + 10'000'000u + 2'000'000u + 2'062'500u);

    std::vector<float> taken(2 * 100);
    // Popping frees room for 100 frames, so the next 50-frame buffer fits whole: 100 + 50 = 150
    // frames, and its newest is heard 49 frames (1,020,833 ns) after the first.
    r.render_tap.consumer.pop(taken.data(), taken.size());
    r.clock.set(start_ns + 20'000'000);
    r.render(50, 1'000'000);
    EXPECT_EQ(r.shared.voice_stats->reference_heard.read().frame, 150u) << "frames pushed so far";
    EXPECT_EQ(r.shared.voice_stats->reference_heard.read().host_ns, start_ns + 20'000'000u + 1'000'000u + 1'020'833u);

    std::vector<float> got(4 * 256);
    // Only the first buffer was ever pushed to the tap ring.
    r.tap.consumer.pop(got.data(), got.size());
    for (float v : got) { ASSERT_EQ(v, 0.0f) << "an idle engine taps silence"; }
}

TEST(RenderCallback, cue_push_publishes_the_link_and_counts_drops) {
    Rig r;
    auto link = std::make_shared<cue::Link>();
    auto ring = rt::make_sample_ring(2 * 300);
    // The cue ring holds 300 stereo frames: the first 256-frame buffer fits, the second does not.
    r.state->engine().cue_writer = cue::box_writer(std::make_unique<cue::Writer>(rate, 1000, std::move(ring.producer), link));
    cue::Writer& w = *r.state->engine().cue_writer;

    r.clock.set(start_ns + 10'000'000);
    r.render(256, 2'000'000);
    EXPECT_EQ(ring.consumer.available(), 512u);
    EXPECT_EQ(w.frames, 256u);
    // The writer gets the time since the engine origin, not the raw clock reading.
    EXPECT_EQ(w.last_callback_ns, 10'000'000u);
    EXPECT_EQ(w.period_ns, period_256);
    const cue::Link::View v = link->snapshot().value();
    EXPECT_EQ(v.frames_written, 256u);
    EXPECT_EQ(v.block, 256u);
    EXPECT_EQ(v.callback_ns, 10'000'000u);
    EXPECT_EQ(v.heard_ns, 10'000'000u + 2'000'000u + 1000u) << "the heard clock's first tick is the measured time";
    EXPECT_TRUE(w.clock.started);

    // 3 ms late, and the ring has no room for another buffer.
    r.clock.set(start_ns + 10'000'000 + period_256 + 3'000'000);
    r.render(256);
    EXPECT_EQ(link->dropped.load(), 256u);
    EXPECT_EQ(link->main_gap_us.load(), 3000u);
    EXPECT_FALSE(w.clock.started) << "the heard clock restarts after a drop";
    EXPECT_EQ(w.frames, 256u);

    // The road closes: the next callback retires the writer through the report ring.
    link->closed.store(true);
    // Seeing the closed link, render moves the writer into the report ring.
    r.render(256);
    EXPECT_FALSE(r.state->engine().cue_writer);
    bool retired = false;
    engine::Back back;
    // Drains every report, looking for the retired writer among them.
    while (r.reports.reader.try_pop(back)) { retired = retired || back.tag() == engine::BackTag::retired_writer; }
    EXPECT_TRUE(retired);
}

TEST(RenderCallback, never_allocates_on_the_rendering_thread) {
    // Six channels, a cue writer and a running microphone make the callback take every path.
    Rig r(6);
    auto link = std::make_shared<cue::Link>();
    auto ring = rt::make_sample_ring(cue::cue_ring_samples);
    r.state->engine().cue_writer = cue::box_writer(std::make_unique<cue::Writer>(rate, 0, std::move(ring.producer), link));
    r.shared.mic_on->store(true);
    std::vector<float> out(6 * 5000);
    testsupport::reset_rt_violations();
    // Sizes include a single frame, an empty buffer and one above the 4096-frame cap.
    for (std::size_t frames : {1u, 100u, 256u, 5000u, 0u, 512u}) {
        r.state->render(std::span<float>(out).first(6 * frames), 1'000'000);
    }
    EXPECT_EQ(testsupport::rt_violations(), 0u);
}

TEST(OpenStream, integer_devices_get_converted_silence_and_odd_formats_are_refused) {
    struct Case {
        SampleFormat format;
        std::uint32_t frames;
        std::vector<std::uint8_t> sample;  // one silent sample's bytes
    };
    // Unsigned 16-bit silence is the middle of the range, 0x8000, little-endian 00 80; the
    // 8192-frame cases check that frames past the cap are converted silence too.
    const Case cases[] = {{SampleFormat::f32, 256, {0, 0, 0, 0}},
                          {SampleFormat::i32, 256, {0, 0, 0, 0}},
                          {SampleFormat::i16, 256, {0, 0}},
                          {SampleFormat::u16, 256, {0x00, 0x80}},
                          {SampleFormat::i16, 8192, {0, 0}},
                          {SampleFormat::u16, 8192, {0x00, 0x80}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::audio::format_name(c.format)) + " " + std::to_string(c.frames));
        platform::audio::FakeHost host;
        platform::audio::FakeHost::Device d;
        d.info = {"o", "Out", true, false};
        host.add_device(d);
        testsupport::Capture<pipe::LineSink> lines;
        rt::SampleEnds tap = rt::make_sample_ring(1 << 16), rtap = rt::make_sample_ring(1 << 16);
        engine::ReportEnds reports = engine::make_report_ring();
        command::CmdRing cmds = command::make_cmd_ring();
        RenderShared shared;
        StepClock clock;
        auto opened = live::open_stream(host, d.info, {48000, 2, c.format, c.frames},
                                        parts_for(2, tap, rtap, reports, cmds, shared), lines.sink(), clock);
        ASSERT_TRUE(opened.stream) << opened.error;
        ASSERT_TRUE(opened.stream->start().ok());
        const auto bytes = host.streams()[0]->render();
        ASSERT_EQ(bytes.size(), c.frames * 2 * c.sample.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            ASSERT_EQ(bytes[i], c.sample[i % c.sample.size()]) << "byte " << i;
        }
        // Rendering stops at 4096 frames however large the device buffer.
        EXPECT_EQ(shared.snapshot->frame_end.load(), std::min<std::uint64_t>(c.frames, 4096));
        EXPECT_EQ(lines.text(), "");
    }

    platform::audio::FakeHost host;
    platform::audio::FakeHost::Device d;
    d.info = {"o", "Out", true, false};
    host.add_device(d);
    testsupport::Capture<pipe::LineSink> lines;
    rt::SampleEnds tap = rt::make_sample_ring(16), rtap = rt::make_sample_ring(16);
    engine::ReportEnds reports = engine::make_report_ring();
    command::CmdRing cmds = command::make_cmd_ring();
    RenderShared shared;
    StepClock clock;
    // i8 has no device callback, so it is refused before the host builds anything.
    auto refused = live::open_stream(host, d.info, {48000, 2, SampleFormat::i8, 256},
                                     parts_for(2, tap, rtap, reports, cmds, shared), lines.sink(), clock);
    EXPECT_FALSE(refused.stream);
    EXPECT_EQ(refused.error, "unsupported sample format I8");
    EXPECT_TRUE(testsupport::lines_equal(lines.text(), {R"({"t":"error","what":"unsupported sample format I8"})"}));
    EXPECT_TRUE(host.builds().empty()) << "nothing is built for a format without a callback";
}

TEST(OpenStream, reports_stream_errors_and_the_lost_device_and_passes_on_refusals) {
    platform::audio::FakeHost host;
    platform::audio::FakeHost::Device d;
    d.info = {"o", "Out", true, false};
    // The fake device refuses fixed buffer sizes, so the first open fails with the host's text.
    d.refuse_fixed_buffer = true;
    host.add_device(d);
    testsupport::Capture<pipe::LineSink> lines;
    rt::SampleEnds tap = rt::make_sample_ring(1 << 16), rtap = rt::make_sample_ring(1 << 16);
    engine::ReportEnds reports = engine::make_report_ring();
    command::CmdRing cmds = command::make_cmd_ring();
    RenderShared shared;
    StepClock clock;
    auto fixed = live::open_stream(host, d.info, {48000, 2, SampleFormat::f32, 256},
                                   parts_for(2, tap, rtap, reports, cmds, shared), lines.sink(), clock);
    EXPECT_FALSE(fixed.stream);
    EXPECT_EQ(fixed.error, "buffer size 256 is not supported");

    rt::SampleEnds tap2 = rt::make_sample_ring(1 << 16), rtap2 = rt::make_sample_ring(1 << 16);
    engine::ReportEnds reports2 = engine::make_report_ring();
    command::CmdRing cmds2 = command::make_cmd_ring();
    // Buffer size 0 asks for the device's own size, which the fake accepts.
    auto own = live::open_stream(host, d.info, {48000, 2, SampleFormat::f32, 0},
                                 parts_for(2, tap2, rtap2, reports2, cmds2, shared), lines.sink(), clock);
    ASSERT_TRUE(own.stream) << own.error;
    ASSERT_TRUE(own.stream->start().ok());
    auto* fake = host.streams()[0];
    // 300 frames x 2 channels x 4 bytes per f32 sample.
    EXPECT_EQ(fake->render(300).size(), 300u * 2 * 4) << "the device's own block may be any size";
    fake->fail("underrun in the server");
    // A callback time that cannot be converted is reported as a stream error, yet the buffer still
    // renders.
    EXPECT_FALSE(fake->render(300, platform::audio::CallbackTime{false, 0}).empty());
    // Losing the device pauses the stream, so a later render yields no bytes.
    fake->lose();
    EXPECT_FALSE(fake->running()) << "a lost device's stream is paused";
    EXPECT_TRUE(fake->render(300).empty());
    EXPECT_TRUE(testsupport::lines_equal(
        lines.text(),
        {R"({"t":"error","what":"stream: underrun in the server"})",
         R"({"t":"error","what":"stream: the buffer's host time cannot be converted"})",
         R"({"t":"error","what":"stream: The requested device is no longer available. For example, it has been unplugged."})"}));
}
