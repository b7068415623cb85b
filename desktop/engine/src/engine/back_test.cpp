/*
 * Tests the Back records and the report ring. It checks that a record's tag follows its payload,
 * that a full ring drops plain reports and parks owning records in the overflow, and that an
 * owning record is leaked only when both rings are full. It also checks that a BackSink forwards
 * each record to its target. The pushes run inside an AllocGuard scope.
 */
#include "engine/back.h"

#include <gtest/gtest.h>

#include <vector>

#include "testsupport/alloc_guard.h"

using namespace auralith;
using namespace auralith::engine;

namespace {

// A strip meter report for the given channel; its tag is back_tag(MixTag::meter) whatever the
// channel.
Back meter(std::uint64_t channel) {
    return mix_back(graph::MixReport{graph::MixReport::StripMeter{channel, 0.5, 0.25, 0.125}});
}

TEST(Back, tags_follow_the_payload) {
    const graph::MixReport pedal{
        graph::MixReport::PedalEvent{pedals::PedalReport{pedals::PedalReport::Guard{}}, 1}};
    Back dip;
    dip.payload = Dip{};
    // Each case pairs a record with the tag it should report. The null boxes show that the tag
    // comes from the variant case, not from whether the box holds an object.
    const struct {
        const char* name;
        Back back;
        BackTag tag;
    } cases[] = {
        {"pedal guard keeps the mixer's tag", mix_back(pedal), back_tag(graph::MixTag::pedal_guard)},
        {"strip meter keeps the mixer's tag", meter(0), back_tag(graph::MixTag::meter)},
        {"dip record", std::move(dip), BackTag::dip_record},
        {"retired record", retired_record(nullptr), BackTag::retired_record},
        {"retired planes", retired_planes(nullptr), BackTag::retired_planes},
        {"retired writer", retired_writer(nullptr), BackTag::retired_writer},
        {"deck event", deck_event(deck::DeckReport{deck::DeckReport::Bend{0.5}}, 3), BackTag::deck_event},
        {"a slot not yet filled", Back{}, BackTag::empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.back.tag(), c.tag);
    }
    // Mixer tags end at 8 and the engine's own tags start at 10, leaving 9 to the empty slot.
    EXPECT_EQ(static_cast<std::uint64_t>(back_tag(graph::MixTag::dip)), 8u);
    EXPECT_EQ(static_cast<std::uint64_t>(BackTag::deck_event), 14u);
    EXPECT_TRUE(is_mixer_tag(mix_back(pedal).tag()));
    EXPECT_FALSE(is_mixer_tag(BackTag::dip_record));
    const Back e = deck_event(deck::DeckReport{deck::DeckReport::Bend{0.5}}, 3);
    EXPECT_EQ(std::get<DeckEvent>(e.payload).deck, 3u);
    // A null box is tagged as retired but owns nothing; a box with an object owns it.
    EXPECT_FALSE(retired_record(nullptr).owns_object());
    EXPECT_TRUE(retired_planes(std::make_unique<command::Planes>()).owns_object());
}

TEST(ReportWriter, a_full_ring_drops_reports_and_keeps_owned_objects_off_the_rendering_thread) {
    // With a main ring of two, the third meter finds it full and is dropped. Each owning record
    // then goes to the overflow, which gives dropped 1 and overflowed 2.
    ReportEnds ends = make_report_ring(2);
    std::vector<std::unique_ptr<command::Planes>> boxes;
    for (int i = 0; i < 3; ++i) { boxes.push_back(std::make_unique<command::Planes>(1, deck::Plane(64))); }
    {
        testsupport::AllocGuard guard;
        ends.writer.push(meter(0));
        ends.writer.push(meter(1));
        ends.writer.push(meter(2));                             // dropped
        ends.writer.push(retired_planes(std::move(boxes[0])));  // to the overflow
        ends.writer.push(retired_planes(std::move(boxes[1])));
    }
    EXPECT_EQ(ends.reader.counts().dropped.load(), 1u);
    EXPECT_EQ(ends.reader.counts().overflowed.load(), 2u);

    // The main ring first, in order, then the overflow.
    std::vector<BackTag> tags;
    Back b;
    // Pops until both rings are empty: the two meters from the main ring, then the two planes from
    // the overflow.
    while (ends.reader.try_pop(b)) { tags.push_back(b.tag()); }
    const BackTag meter_tag = back_tag(graph::MixTag::meter);
    EXPECT_EQ(tags, (std::vector<BackTag>{meter_tag, meter_tag, BackTag::retired_planes, BackTag::retired_planes}));

    // Room again: everything goes through the main ring.
    ends.writer.push(retired_planes(std::move(boxes[2])));
    // Both rings were emptied, so this record goes through the main ring and comes out still
    // owning its planes.
    ASSERT_TRUE(ends.reader.try_pop(b));
    EXPECT_TRUE(b.owns_object());
}

TEST(ReportWriter, with_both_rings_full_an_owned_object_is_leaked_and_counted_not_freed) {
    // With a main ring of one and overflow_capacity + 2 owning records, the first fills the main
    // ring and the next 1024 fill the overflow. Only the last record is leaked.
    ReportEnds ends = make_report_ring(1);
    std::vector<Back> boxes;
    for (std::size_t i = 0; i < overflow_capacity + 2; ++i) {
        boxes.push_back(retired_planes(std::make_unique<command::Planes>()));
    }
    Back* last = &boxes.back();
    // The raw pointer is taken before the push moves the box away, so the test can still free the
    // leaked object.
    command::Planes* leaked = std::get<command::PlanesBox>(last->payload).get();
    {
        testsupport::AllocGuard guard;
        for (Back& b : boxes) { ends.writer.push(std::move(b)); }
    }
    EXPECT_EQ(ends.reader.counts().leaked.load(), 1u);
    EXPECT_EQ(ends.reader.counts().overflowed.load(), overflow_capacity);
    delete leaked;  // the test owns up to the leak
}

TEST(BackSink, calls_its_target_with_each_record) {
    struct Count {
        int n = 0;
        void operator()(Back&&) noexcept { ++n; }
    } count;
    // The sink keeps only a pointer to count, which lives to the end of this test.
    const BackSink sink = BackSink::of(count);
    sink(meter(0));
    sink(meter(1));
    EXPECT_EQ(count.n, 2);
}

}  // namespace
