#pragma once
// What leaves the rendering thread: Back records, the sink that takes them, and the report ring
// that carries them to the reports thread.
//
// A Back is a fixed-size record: a mixer report, a level dip with its deck text, a deck event, or
// an object the rendering thread let go of (a deck's record, the planes of a patch, a cue
// writer). The rendering thread frees nothing: retired objects ride the report ring and the
// reports thread releases them when it drops the Back.
//
// Full ring. A plain report that finds the ring full is dropped and counted. A record that owns
// an object is never freed on the rendering thread: it goes to a small pre-allocated overflow
// ring (overflow_capacity records) that the reports thread drains after the main ring; when the
// overflow is full too, the object is leaked on purpose and counted (a reports thread stalled
// that long is already a fault, and a free on the rendering thread would be a click). The
// counts are shared atomics that the reader side can read.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>

#include "deck/record.h"
#include "graph/report.h"
#include "command/command.h"
#include "deck/report.h"
#include "rt/ring.h"

namespace auralith::engine {

// The level dip of one quantum with the state of every loaded deck at that moment.
struct Dip {
    // Room for four decks' listings with generous number widths; a longer text is cut.
    static constexpr std::size_t text_capacity = 640;

    std::array<char, text_capacity> text{};
    std::uint16_t text_len = 0;
    double fast = 0.0;
    double slow = 0.0;
    std::uint64_t frame = 0;  // absolute frame of the quantum

    [[nodiscard]] std::string_view text_view() const noexcept { return {text.data(), text_len}; }
};

struct DeckEvent {
    deck::DeckReport report;
    std::uint64_t deck = 0;
};

// A patch the rendering thread could not apply: what it named and what the deck held, for the
// reports thread to say. The samples are retired separately.
struct PatchRefused {
    enum class Why : std::uint8_t {
        none,
        no_record,  // the deck holds no record
        stale_tid,  // the deck's record has another id
        past_end,   // the offset lies at or past the record's last frame
    };
    Why why = Why::none;
    std::uint64_t deck = 0;
    std::uint64_t tid = 0;
    std::uint64_t off = 0;
    std::uint64_t record_id = 0;      // the id of the deck's record (stale_tid)
    std::uint64_t record_frames = 0;  // its length (past_end)
};

// Parameter events the rendering thread refused for want of room (a parameter already holding
// its most events, or the event pool spent), counted over one quantum: the first refused
// parameter's node and name, and how many events in all.
struct ParamRefused {
    std::array<char, command::cmd_name_bytes> node{};
    std::uint8_t node_len = 0;
    std::array<char, command::cmd_name_bytes> name{};
    std::uint8_t name_len = 0;
    std::uint64_t events = 0;

    [[nodiscard]] std::string_view node_view() const noexcept { return {node.data(), node_len}; }
    [[nodiscard]] std::string_view name_view() const noexcept { return {name.data(), name_len}; }
};

// Tags of the records that leave the rendering thread. A mixer report keeps its own tag
// (graph::MixTag, 0-8) as the record's tag; the engine numbers its own records from 10 on, past
// every mixer tag.
enum class BackTag : std::uint64_t {
    // 0-8: the mixer's reports, as graph::MixTag numbers them.
    empty = 9,  // a slot not yet filled (a record to pop into); never sent
    dip_record = 10,
    retired_record = 11,
    retired_planes = 12,
    retired_writer = 13,
    deck_event = 14,
    patch_refused = 15,
    retired_stretcher = 16,
    param_refused = 17,
};

static_assert(static_cast<std::uint64_t>(BackTag::empty) > static_cast<std::uint64_t>(graph::MixTag::dip),
              "the engine's own tags come after every mixer tag");

[[nodiscard]] constexpr BackTag back_tag(graph::MixTag tag) noexcept { return static_cast<BackTag>(tag); }
[[nodiscard]] constexpr bool is_mixer_tag(BackTag tag) noexcept {
    return static_cast<std::uint64_t>(tag) <= static_cast<std::uint64_t>(graph::MixTag::dip);
}

struct Back {
    // Empty only in a Back not yet filled (a slot to pop into).
    std::variant<std::monostate, graph::MixReport, Dip, deck::RecordBox, command::PlanesBox, command::WriterBox, DeckEvent,
                 PatchRefused, deck::StretcherBox, ParamRefused>
        payload;

    // The tag, taken from the payload itself, so that the two can never disagree.
    [[nodiscard]] BackTag tag() const noexcept;
    // Whether the record owns an object that must be freed (a box that is not empty).
    [[nodiscard]] bool owns_object() const noexcept;
};

static_assert(std::is_nothrow_move_constructible_v<Back> && std::is_nothrow_move_assignable_v<Back>);

// Builders of each kind of record.
[[nodiscard]] Back mix_back(const graph::MixReport& report) noexcept;
[[nodiscard]] Back retired_record(deck::RecordBox record) noexcept;
[[nodiscard]] Back retired_planes(command::PlanesBox planes) noexcept;
[[nodiscard]] Back retired_writer(command::WriterBox writer) noexcept;
[[nodiscard]] Back retired_stretcher(deck::StretcherBox stretcher) noexcept;
[[nodiscard]] Back deck_event(const deck::DeckReport& report, std::uint64_t deck) noexcept;
[[nodiscard]] Back patch_refused(const PatchRefused& refusal) noexcept;
[[nodiscard]] Back param_refused(const ParamRefused& refusal) noexcept;

// Where the engine puts each Back. Non-owning: a context pointer and a function; copying it is
// free. Rendering thread (or the offline loop): every call takes one record by value.
class BackSink {
public:
    using Fn = void (*)(void* context, Back&& back) noexcept;

    BackSink(void* context, Fn fn) noexcept : context_(context), fn_(fn) {}

    // A sink over any object callable as target(Back&&) noexcept; the object must outlive the
    // sink.
    template <class Target>
    [[nodiscard]] static BackSink of(Target& target) noexcept {
        return BackSink(&target, [](void* context, Back&& back) noexcept {
            (*static_cast<Target*>(context))(std::move(back));
        });
    }

    void operator()(Back&& back) const noexcept { fn_(context_, std::move(back)); }

private:
    void* context_;
    Fn fn_;
};

// The report ring's loss figures, shared by its two ends.
struct ReportCounts {
    std::atomic<std::uint64_t> dropped{0};     // plain reports lost to a full ring
    std::atomic<std::uint64_t> overflowed{0};  // owning records that went to the overflow ring
    std::atomic<std::uint64_t> leaked{0};      // owning records leaked: both rings were full
};

// Capacity of the main report ring.
inline constexpr std::size_t report_ring_capacity = 4096;
// Owning records that can wait in the overflow while the main ring is full: one full command
// ring's worth of retired objects.
inline constexpr std::size_t overflow_capacity = 1024;

// The report ring's writing end. Rendering thread only; never allocates, frees, locks or waits.
class ReportWriter {
public:
    ReportWriter() = default;
    ReportWriter(rt::RecordProducer<Back> main, rt::RecordProducer<Back> overflow,
                 std::shared_ptr<ReportCounts> counts) noexcept
        : main_(std::move(main)), overflow_(std::move(overflow)), counts_(std::move(counts)) {}

    // Queues one record, by the full-ring policy of this header.
    void push(Back&& back) noexcept;
    void operator()(Back&& back) noexcept { push(std::move(back)); }

    [[nodiscard]] BackSink sink() noexcept { return BackSink::of(*this); }
    [[nodiscard]] const ReportCounts& counts() const noexcept { return *counts_; }
    explicit operator bool() const noexcept { return static_cast<bool>(main_); }

private:
    rt::RecordProducer<Back> main_;
    rt::RecordProducer<Back> overflow_;
    std::shared_ptr<ReportCounts> counts_;
};

// The report ring's reading end. Reports thread only.
class ReportReader {
public:
    ReportReader() = default;
    ReportReader(rt::RecordConsumer<Back> main, rt::RecordConsumer<Back> overflow,
                 std::shared_ptr<ReportCounts> counts) noexcept
        : main_(std::move(main)), overflow_(std::move(overflow)), counts_(std::move(counts)) {}

    // The oldest record of the main ring, else one from the overflow; false when both are empty.
    [[nodiscard]] bool try_pop(Back& out) noexcept;

    [[nodiscard]] const ReportCounts& counts() const noexcept { return *counts_; }
    explicit operator bool() const noexcept { return static_cast<bool>(main_); }

private:
    rt::RecordConsumer<Back> main_;
    rt::RecordConsumer<Back> overflow_;
    std::shared_ptr<ReportCounts> counts_;
};

struct ReportEnds {
    ReportWriter writer;
    ReportReader reader;
};

// Control thread: a report ring of `capacity` records with its overflow.
[[nodiscard]] ReportEnds make_report_ring(std::size_t capacity = report_ring_capacity);

}  // namespace auralith::engine
