/*
 * Tests the reports side of the control layer against captured output. SampleWriter turns a tap
 * ring and a voice slot's ring into JSON header lines, each followed by raw float bytes.
 * run_sample_writer empties the tap ring once it is told to finish. Reports drains the engine's
 * report ring and says pos and micstat lines, timed by a manual clock. Each fixture wires fresh
 * rings to a Capture sink, so the whole output can be compared as one text.
 */
#include "control/reports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"

namespace auralith::control {
namespace {

// Builds the payload that follows a block's header line: the floats' native bytes, four per float,
// so {1, 2, 3, 4} gives 16 bytes.
std::string floats_bytes(const std::vector<float>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

// The writer takes the tap ring's consumer end while the test keeps the producer end; emplace runs
// in the constructor body, after every member initialiser, so tap and slot already exist when they
// are handed over.
struct Writer {
    testsupport::Capture<pipe::LineSink> out;
    rt::SampleEnds tap = rt::make_sample_ring(64);
    std::shared_ptr<VoiceOutSlot> slot = std::make_shared<VoiceOutSlot>();
    std::optional<SampleWriter> writer;
    Writer() { writer.emplace(WriterPorts{std::move(tap.consumer), slot, &out.sink()}); }
};

TEST(SampleWriter, tap_blocks_take_whole_frames_and_count_at) {
    Writer w;
    EXPECT_FALSE(w.writer->tap_block());
    const std::vector<float> seven{1, 2, 3, 4, 5, 6, 7};
    w.tap.producer.push(seven.data(), seven.size());
    // Seven samples hold one whole four-float frame, as the expected bytes show, so one block of
    // one frame is written and three samples stay behind.
    EXPECT_TRUE(w.writer->tap_block());
    std::string want = "{\"t\":\"tap\",\"frames\":1,\"at\":0}\n" + floats_bytes({1, 2, 3, 4});
    EXPECT_EQ(w.out.text(), want);

    // The three samples left wait for the fourth; the next block says "at":1.
    EXPECT_FALSE(w.writer->tap_block());
    const std::vector<float> more{8, 9, 10, 11, 12};
    w.tap.producer.push(more.data(), more.size());
    EXPECT_TRUE(w.writer->tap_block());
    // Three left plus five new make eight samples, two frames; "at" is the frame count written
    // before this block, 1.
    want += "{\"t\":\"tap\",\"frames\":2,\"at\":1}\n" + floats_bytes({5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(w.out.text(), want);
    // 1 + 2 frames written in all.
    EXPECT_EQ(w.writer->at(), 3u);
}

TEST(SampleWriter, mic_blocks_only_while_a_ring_holds_samples) {
    Writer w;
    EXPECT_FALSE(w.writer->mic_block());  // no ring in the slot
    rt::SampleEnds voice = rt::make_sample_ring(1024);
    w.slot->ring = std::move(voice.consumer);
    EXPECT_FALSE(w.writer->mic_block());  // an empty ring
    EXPECT_EQ(w.out.text(), "");

    std::vector<float> samples(240);
    // Distinct values make a reordered or cut payload fail the comparison; the header counts 240
    // frames for 240 samples.
    for (std::size_t i = 0; i < samples.size(); ++i) { samples[i] = static_cast<float>(i) * 0.25f; }
    voice.producer.push(samples.data(), samples.size());
    EXPECT_TRUE(w.writer->mic_block());
    EXPECT_EQ(w.out.text(), "{\"t\":\"mic\",\"frames\":240,\"rate\":48000}\n" + floats_bytes(samples));
}

// The finishing writer empties the tap ring before it reports itself drained.
TEST(SampleWriter, finishing_writes_out_every_whole_frame) {
    testsupport::Capture<pipe::LineSink> out;
    rt::SampleEnds tap = rt::make_sample_ring(40000);
    // 39998 samples make 9999 four-float frames with two samples left over, which are not written.
    std::vector<float> samples(40000 - 2, 0.5f);
    tap.producer.push(samples.data(), samples.size());
    // finish is already set, so the call drains the ring and returns on this thread instead of
    // running on.
    std::atomic<bool> finish{true};
    std::atomic<bool> drained{false};
    // No voice slot: only the tap ring is served.
    run_sample_writer(WriterPorts{std::move(tap.consumer), nullptr, &out.sink()}, &finish, &drained);
    EXPECT_TRUE(drained.load());
    const std::string text = out.text();
    const std::string header = "{\"t\":\"tap\",\"frames\":9999,\"at\":0}\n";
    ASSERT_GE(text.size(), header.size());
    EXPECT_EQ(text.substr(0, header.size()), header);
    // Each frame is 4 floats of 4 bytes, so 9999 frames are 159984 bytes after the header.
    EXPECT_EQ(text.size(), header.size() + 9999 * 16);
}

struct Thread {
    testsupport::Capture<pipe::LineSink> out;
    engine::ReportEnds ring = engine::make_report_ring(16);
    std::shared_ptr<engine::PositionSnapshot> snapshot = std::make_shared<engine::PositionSnapshot>();
    std::shared_ptr<voice::VoiceStats> stats = std::make_shared<voice::VoiceStats>();
    // The clock starts at 1 s; at_ms sets times relative to that start.
    platform::clock::ManualClock clock{1'000'000'000};
    std::optional<Reports> reports;

    // with_stats false leaves the stats pointer null, which the pipe-mode test uses to check that
    // no micstat is said.
    explicit Thread(bool with_stats = true, bool reset_gap_worst = false) {
        reports.emplace(ReportsPorts{.reports = std::move(ring.reader),
                                     .snapshot = snapshot,
                                     .stats = with_stats ? stats : nullptr,
                                     .reset_gap_worst = reset_gap_worst,
                                     .sink = &out.sink(),
                                     .clock = &clock});
    }
    void push(engine::Back back) { ring.writer.push(std::move(back)); }
    void at_ms(std::uint64_t ms) { clock.set(1'000'000'000 + ms * 1'000'000); }
};

TEST(Reports, drain_says_each_report_and_releases_retired_objects) {
    Thread t;
    // The deck line's "frame" is taken from the snapshot's frame_end, 96000, not from the event.
    t.snapshot->frame_end.store(96000);
    t.push(engine::mix_back(graph::MixReport{graph::MixReport::StripMeter{2, 0.5, 0.25, 0.0}}));
    engine::Dip dip;
    const std::string_view decks = "0,1";
    // Dip carries its deck list in a fixed buffer with an explicit length; text_len must match the
    // copied bytes or the "decks" text is wrong.
    std::memcpy(dip.text.data(), decks.data(), decks.size());
    dip.text_len = static_cast<std::uint16_t>(decks.size());
    dip.fast = 0.5;
    dip.slow = 0.25;
    dip.frame = 1280;
    t.push(engine::Back{dip});
    // The retired record and planes produce no line; drain only releases them, so three lines are
    // expected from five entries.
    t.push(engine::retired_record(std::make_unique<deck::Record>(deck::Record::empty(3, 16, 48000.0))));
    t.push(engine::retired_planes(std::make_unique<command::Planes>(2, deck::Plane(8))));
    t.push(engine::deck_event(deck::DeckReport{deck::DeckReport::Bend{1.5}}, 2));
    t.reports->drain();
    EXPECT_TRUE(testsupport::lines_equal(t.out.text(),
                                         {R"({"t":"meter","channel":2,"peak":0.5,"fade":0.25,"bite":0.0})",
                                          R"({"t":"dip","fast":0.5,"slow":0.25,"frame":1280,"decks":"0,1"})",
                                          R"({"t":"deck","deck":2,"frame":96000,"r":"bend","k":1.5})"}));
}

TEST(Reports, pos_and_micstat_cadence) {
    Thread t;
    // Position and rate are stored in millionths: 12500000 says 12.5 and 1000000 says 1.0.
    t.snapshot->pos[1].store(12'500'000);
    t.snapshot->rate[1].store(1'000'000);
    t.snapshot->id[1].store(7);
    t.snapshot->playing[1].store(true);
    t.snapshot->cb_ns.store(2'000'000);  // period 0: load is cb_ns itself
    t.snapshot->gap_worst_ns.store(3'000'000);

    t.at_ms(19);
    t.reports->pass();
    EXPECT_EQ(t.out.text(), "") << "within 20 ms of the start";
    t.at_ms(20);
    t.reports->pass();
    const std::string pos =
        R"({"t":"pos","host_ns":0,"frame":0,"decks":[{"deck":0,"id":0,"pos":0.0,"rate":0.0,"playing":false},)"
        R"({"deck":1,"id":7,"pos":12.5,"rate":1.0,"playing":true},{"deck":2,"id":0,"pos":0.0,"rate":0.0,"playing":false},)"
        R"({"deck":3,"id":0,"pos":0.0,"rate":0.0,"playing":false}],"load":2000000.0,"overs":0,"gaps":0,)"
        R"("gap_worst_ms":3.0,"cb_frames":0,"cb_first":0,"holes":0,"hole_worst_ms":0.0})";
    EXPECT_TRUE(testsupport::lines_equal(t.out.text(), {pos}));

    // The voice path runs: the first micstat comes a second after the start, before its pos.
    t.stats->running.store(true);
    t.stats->erl_milli.store(-1500);
    t.stats->delay_ms.store(12);
    t.stats->frames_in.store(480);
    t.at_ms(999);  // pos; a second has not passed for micstat
    t.reports->pass();
    t.at_ms(1010);  // within 20 ms of the last pos: nothing at all
    t.reports->pass();
    t.at_ms(1020);  // micstat, then pos
    t.reports->pass();
    t.at_ms(2000);  // pos; micstat waits for its second
    t.reports->pass();
    // Five lines: pos at 20 ms, pos at 999, micstat and pos at 1020, pos at 2000.
    const std::vector<std::string> lines = testsupport::split_lines(t.out.text());
    ASSERT_EQ(lines.size(), 5u);
    // erl_milli of -1500 is said as -1.5; figures never set report their zero or floor values.
    EXPECT_EQ(lines[2], R"({"t":"micstat","erl":-1.5,"erle":0.0,"delay":12,"residual":0.0,"raw_db":-120.0,)"
                        R"("out_db":-120.0,"frames_in":480,"frames_out":0,"ref_frames":0,"ref_dropped":0,)"
                        R"("mic_dropped":0,"voices_frames":0,"voices_under":0})");
    EXPECT_EQ(lines[3].substr(0, 10), R"({"t":"pos")");
    EXPECT_EQ(lines[4].substr(0, 10), R"({"t":"pos")");
}

TEST(Reports, pipe_mode_takes_the_worst_lateness_per_line_and_says_no_micstat) {
    // Pipe mode: no stats, and the worst gap is reset after each pos line.
    Thread t(/*with_stats=*/false, /*reset_gap_worst=*/true);
    t.snapshot->gap_worst_ns.store(4'000'000);
    // At 2 s a micstat would be due if stats existed; none may appear.
    t.at_ms(2000);
    t.reports->pass();
    t.at_ms(2020);
    t.reports->pass();
    const std::vector<std::string> lines = testsupport::split_lines(t.out.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("gap_worst_ms":4.0,)"), std::string::npos) << lines[0];
    // The reset after the first line leaves 0 for the second, 20 ms later.
    EXPECT_NE(lines[1].find(R"("gap_worst_ms":0.0,)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace auralith::control
