#pragma once
// A deck: one optional record and the transport that plays it, with the platter, key-lock and
// studio state the rendering steps keep between quanta.
//
// A Deck is built on the control thread by make_deck (it owns a time stretcher and its planes)
// and then lives inside the engine on the rendering thread: every field below is written only
// there. Positions are seconds of the record (record frames / record rate); times are engine
// seconds (rendered frames / engine rate).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "deck/grain.h"
#include "deck/record.h"
#include "deck/splice.h"
#include "deck/report.h"
#include "deck/stretch/stretch.h"
#include "dsp/dsp.h"

namespace auralith::deck {

// Frames of one engine quantum; every deck block has this length.
using dsp::quantum_frames;
// Length of each work plane of the stretcher (the largest block the studio can render).
inline constexpr std::size_t work_frames = 4096;

using StretcherBox = std::unique_ptr<stretch::Stretcher>;

// A transport that waits for its time (a seamless transport scheduled in the future).
struct PendingTransport {
    double at = 0.0;
    double pos = 0.0;
    double rate = 0.0;
    bool playing = false;
    bool immediate = false;
    bool seamless = false;
    bool ramp = false;
    bool releaseJog = false;
};

// A loop change that waits for its time.
struct PendingLoop {
    double at = 0.0;
    double start = 0.0;
    double end = 0.0;
    bool active = false;
};

// A scratch touch that brakes the platter to a stop along 1 - x².
struct TouchStop {
    bool active = false;
    double start_velocity = 0.0;
    double elapsed = 0.0;   // s
    double duration = 0.0;  // s
};

struct Deck {
    // ---- record and transport
    RecordBox record;            // taken out while the deck renders its block, put back after
    double anchor_time = 0.0;    // engine s at which anchor_pos holds
    double anchor_pos = 0.0;     // record s at anchor_time
    double rate = 1.0;           // signed transport rate, 1 = normal speed
    double trim = 1.0;           // tempo trim, slewed toward trim_target once per quantum
    double trim_target = 1.0;
    bool playing = false;
    bool ended = false;          // stopped itself at an end of the record
    double rate_since = -10.0;   // engine s of the last change of rate
    std::optional<PendingTransport> pending_transport;
    std::optional<PendingLoop> pending_loop;
    bool looping = false;
    double loop_start = 0.0;
    double loop_end = 0.0;
    bool jump = true;            // a commanded position change happened (the studio skips its step check)

    // ---- level, key and modes
    double gain = 1.0;
    bool slip = false;           // stored for the host; nothing in the engine reads it
    bool mt = false;             // key lock
    bool studio_allowed = true;
    bool studio = false;
    std::int32_t semis = 0;
    double key_ratio = 1.0;      // always 2^(semis / 12)
    bool cdj = false;            // player jog mode (frame stepping, paused preview)

    // ---- platter
    bool jog = false;            // touched
    bool scratch = false;        // platter mode rather than bend mode
    bool settling = false;       // coasting after a release or during a motor ramp
    bool motor_ramp = false;
    bool cue_jog = false;        // frame-step jog of a paused player
    double held_pos = 0.0;       // record s; the position while touched or settling
    double omega = 1.0;          // platter velocity, record s per engine s
    double hand = 1.0;           // last hand velocity
    double hand_age = 0.0;       // s since the last hand value
    double bend = 0.0;
    double mass = 1.0;
    double touch = 1.0;
    double brake = 0.02;         // s
    static constexpr double settle_time_factor = 0.07;
    double grid_origin = 0.0;    // record s; origin of the 1/150 s frame-step grid
    TouchStop touch_stop;
    double ramp_elapsed = 0.0;
    double ramp_omega = 0.0;

    // ---- rendering state: stretcher
    StretcherBox stretcher;
    double stretch_rate = 0.0;        // Hz, the rate the stretcher was built for (the engine's)
    int input_latency = 0;            // samples
    int output_latency = 0;           // samples
    int latency_sum = 0;              // input + output latency: the seek window
    std::int32_t transpose_given = 0; // semitones last passed to the stretcher
    // A stretcher the control side prepared at spare_semis for a key change, waiting for the
    // studio to let go of the current one; and one let go of, waiting to leave the rendering
    // thread (the engine sends it back to be freed after the deck's block).
    StretcherBox spare;
    std::int32_t spare_semis = 0;
    // The last key op said a stretcher prepared at `semis` follows: until it (or word that it
    // failed) arrives, the current stretcher keeps its transposition, as with a spare waiting.
    bool awaiting_stretcher = false;
    StretcherBox retired;
    std::array<std::vector<float>, 2> studio_planes;  // quantum_frames each: the studio block
    std::array<std::vector<float>, 2> seek_planes;    // latency_sum each; the head the next seek skips is stale
    std::array<std::vector<float>, 2> work_out;       // work_frames each: stretcher output
    std::vector<float> work_zero;                     // work_frames zeros: stretcher input when draining

    // ---- rendering state: paths and key lock
    std::uint8_t path = 0;          // path of the last block: 0 none, 1 key lock, 2 jog key lock, 3 direct
    bool path_changed = false;      // a discontinuity waits to be de-clicked
    bool stretch_flag = false;      // hysteresis of the key-lock path
    bool grain_flag = false;        // the jog grains run
    Splicer splicer;                // key-lock read heads and cross-fade
    Grains grains;                  // jog key-lock grains
    std::array<float, 2> last_out{0.0f, 0.0f};    // last written sample per channel
    std::array<float, 2> declick{0.0f, 0.0f};     // de-click offset per channel
    double declick_coef = 0.0;      // exp(-1 / (0.0015 x engine rate)): 1.5 ms fade
    std::int64_t jog_window = 0;    // frames: round(0.015 x engine rate)

    // ---- paused preview
    std::int64_t preview_interval = 1;  // frames
    double preview_base = 0.0;          // record s
    std::int64_t preview_count = -1;

    // ---- studio
    double w = 0.0;                     // studio weight 0..1
    std::optional<double> lookahead_at; // pending transport time already seeked toward
    bool fed = false;                   // the stretcher was driven in the last block
    double fed_since = std::numeric_limits<double>::infinity();
    double step_pos = 0.0;              // previous seek position (studio step reference)
    double step_velocity = 0.0;
    bool step_known = false;            // the step reference holds a seek
    double last_step_report = -1.0;     // engine s of the last studiostep event
    std::int64_t drain_left = 0;        // silent samples still worth feeding to empty the stretcher

    // ---- report counters
    std::uint64_t pos_counter = 0;      // samples since the last pos event
    std::uint64_t bend_counter = 7;     // blocks since the last bend event (7: the first reports at once)
    double starve_start = -1.0;         // engine s a starvation began (-1 = none)
    double starve_pos = 0.0;            // record s where it began
    double starve_gain = 1.0;
};

// The deck events raised while one deck renders its block or one deck command runs, drained by
// the engine right after. Fixed room: pushing never allocates, and a full list drops the event
// and counts it.
class DeckEvents {
public:
    static constexpr std::size_t capacity = 64;

    void push(const deck::DeckReport& report) noexcept {
        if (count_ == capacity) {
            ++dropped_;
            return;
        }
        events_[count_++] = report;
    }
    [[nodiscard]] std::span<const deck::DeckReport> span() const noexcept {
        return {events_.data(), count_};
    }
    void clear() noexcept { count_ = 0; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    // Events lost to a full list since construction.
    [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }

private:
    // A report has no default state, so the room is filled with placeholders up front.
    template <std::size_t... I>
    static std::array<deck::DeckReport, capacity> blank(std::index_sequence<I...>) noexcept {
        return {((void)I, deck::DeckReport{deck::DeckReport::Pos{}})...};
    }

    std::array<deck::DeckReport, capacity> events_ = blank(std::make_index_sequence<capacity>{});
    std::size_t count_ = 0;
    std::uint64_t dropped_ = 0;
};

// Control thread: a deck in its initial state for an engine running at `engine_rate` Hz, with
// its stretcher built, reset and warmed up (this takes a noticeable time: about 0.1 s) and
// every plane the rendering steps use allocated. The stretcher's vocoder runs where
// `vocoder_thread` says (a worker of its own in live mode, so that its hops never land on the
// device's thread).
[[nodiscard]] Deck make_deck(double engine_rate,
                             stretch::VocoderThread vocoder_thread = stretch::VocoderThread::caller);

// Control thread: a stretcher configured like make_deck's, reset with `semis` semitones of
// transposition given, so that the vocoder has already built what that transposition needs (a
// first block at a new transposition costs milliseconds). Null when the stretcher cannot be
// configured for this rate.
[[nodiscard]] StretcherBox make_stretcher(double engine_rate, std::int32_t semis,
                                          stretch::VocoderThread vocoder_thread = stretch::VocoderThread::caller);

// Record seconds of a record (frames / rate); 0 for none or a record without a rate.
[[nodiscard]] double duration(const Record* record) noexcept;

}  // namespace auralith::deck
