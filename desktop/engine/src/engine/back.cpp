/*
 * Builds the fixed-size Back records that leave the rendering thread and moves them through a pair
 * of record rings. Each builder fills one variant case, and tag() and owns_object() derive
 * everything from that case. ReportWriter::push tries the main ring first. If that fails, only a
 * record holding a non-empty box may try the overflow ring, and a record that neither ring takes
 * has its box released without freeing. ReportReader::try_pop empties the main ring before
 * touching the overflow, and both ends share one ReportCounts through a shared_ptr, so loss
 * figures written by the writer can be read at the reader.
 */
#include "engine/back.h"

namespace auralith::engine {

BackTag Back::tag() const noexcept {
    return std::visit(
        [](const auto& p) noexcept -> BackTag {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, graph::MixReport>) {
                // A mixer report passes its own MixTag through unchanged, so tags 0-8 follow the
                // report's current case; a strip meter, for example, gives
                // back_tag(MixTag::meter).
                return back_tag(p.tag());
            } else if constexpr (std::is_same_v<P, Dip>) {
                return BackTag::dip_record;
            } else if constexpr (std::is_same_v<P, deck::RecordBox>) {
                return BackTag::retired_record;
            } else if constexpr (std::is_same_v<P, command::PlanesBox>) {
                return BackTag::retired_planes;
            } else if constexpr (std::is_same_v<P, command::WriterBox>) {
                return BackTag::retired_writer;
            } else if constexpr (std::is_same_v<P, DeckEvent>) {
                return BackTag::deck_event;
            } else if constexpr (std::is_same_v<P, PatchRefused>) {
                return BackTag::patch_refused;
            } else if constexpr (std::is_same_v<P, deck::StretcherBox>) {
                return BackTag::retired_stretcher;
            } else if constexpr (std::is_same_v<P, ParamRefused>) {
                return BackTag::param_refused;
            } else {
                // A payload added to the variant needs its tag here first.
                static_assert(std::is_same_v<P, std::monostate>, "every payload has its tag");
                // Reached only for std::monostate, the state of a default-built Back that no
                // builder has filled.
                return BackTag::empty;
            }
        },
        payload);
}

bool Back::owns_object() const noexcept {
    return std::visit(
        [](const auto& p) noexcept -> bool {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, deck::RecordBox> || std::is_same_v<P, command::PlanesBox> ||
                          std::is_same_v<P, command::WriterBox> || std::is_same_v<P, deck::StretcherBox>) {
                // A box holding nullptr owns nothing: retired_record(nullptr) is still tagged
                // retired_record, but push treats it like a plain report.
                return p != nullptr;
            } else {
                return false;
            }
        },
        payload);
}

Back mix_back(const graph::MixReport& report) noexcept {
    // A default Back holds std::monostate; each builder then assigns exactly one case, so tag()
    // can never report empty for a built record.
    Back back;
    back.payload = report;
    return back;
}

Back retired_record(deck::RecordBox record) noexcept {
    Back back;
    back.payload = std::move(record);
    return back;
}

Back retired_planes(command::PlanesBox planes) noexcept {
    Back back;
    back.payload = std::move(planes);
    return back;
}

Back retired_writer(command::WriterBox writer) noexcept {
    Back back;
    back.payload = std::move(writer);
    return back;
}

Back retired_stretcher(deck::StretcherBox stretcher) noexcept {
    Back back;
    back.payload = std::move(stretcher);
    return back;
}

Back deck_event(const deck::DeckReport& report, std::uint64_t deck) noexcept {
    Back back;
    // The report travels together with the index of the deck it came from.
    back.payload = DeckEvent{report, deck};
    return back;
}

Back patch_refused(const PatchRefused& refusal) noexcept {
    Back back;
    back.payload = refusal;
    return back;
}

Back param_refused(const ParamRefused& refusal) noexcept {
    Back back;
    back.payload = refusal;
    return back;
}

namespace {

// Lets go of an owned object without freeing it.
void leak(Back& back) noexcept {
    std::visit(
        [](auto& p) noexcept {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, deck::RecordBox> || std::is_same_v<P, command::PlanesBox> ||
                          std::is_same_v<P, command::WriterBox> || std::is_same_v<P, deck::StretcherBox>) {
                // release() hands back the raw pointer, which is discarded, so the box is left
                // empty and its object is never destroyed.
                static_cast<void>(p.release());
            }
        },
        back.payload);
}

}  // namespace

void ReportWriter::push(Back&& back) noexcept {
    // A default-built writer has no main ring, so nothing can be queued.
    if (!main_) {
        // A writer without a ring: nothing may be freed here either.
        if (back.owns_object()) { leak(back); }
        return;
    }
    // try_push reads the consumer's position afresh once before it reports a full ring, and
    // leaves the record with us when it fails.
    if (main_.try_push(back)) { return; }
    // Only records with a non-empty box may use the overflow; every other record is lost here and
    // tallied in dropped.
    if (!back.owns_object()) {
        counts_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // An absent overflow ring, or a full one, falls through to the leak below.
    if (overflow_ && overflow_.try_push(back)) {
        counts_->overflowed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Both rings refused the record, so the object is released rather than freed and counted in
    // leaked.
    leak(back);
    counts_->leaked.fetch_add(1, std::memory_order_relaxed);
}

bool ReportReader::try_pop(Back& out) noexcept {
    if (main_.try_pop(out)) { return true; }
    // The overflow is read only once the main ring is empty, so a record parked there comes out
    // after every record still in the main ring, including ones pushed after it.
    return overflow_ && overflow_.try_pop(out);
}

ReportEnds make_report_ring(std::size_t capacity) {
    auto counts = std::make_shared<ReportCounts>();
    auto main = rt::make_record_ring<Back>(capacity);
    // The overflow always has overflow_capacity slots, whatever capacity is asked for the main
    // ring.
    auto overflow = rt::make_record_ring<Back>(overflow_capacity);
    return {ReportWriter(std::move(main.producer), std::move(overflow.producer), counts),
            ReportReader(std::move(main.consumer), std::move(overflow.consumer), counts)};
}

}  // namespace auralith::engine
