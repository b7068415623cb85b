/*
 * Runs the passes of the two threads that carry the rendering side's output to the host. Reports
 * pops engine::Back items from the report ring and either writes each as a line on the sink or
 * destroys it on this thread. On timed gates it also reads the shared position snapshot and the
 * voice figures into pos and micstat lines. SampleWriter empties the mic and tap sample rings into
 * blocks, each a header line followed by raw floats, on the same kind of sink. run_reports and
 * run_sample_writer wrap each one in a sleep-then-pass loop that watches an atomic flag.
 */
#include "control/reports.h"

#include <bit>
#include <cstdio>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/clock/clock.h"
#include "params/params.h"

namespace auralith::control {

namespace {

// Raw samples go out as they lie in memory; the stream is little-endian.
static_assert(std::endian::native == std::endian::little, "sample streams are written in native byte order");

// One shared instance, used by every Reports built without a clock port.
const platform::clock::SystemClock system_clock;

// Memory running out for the text loses the line, never the thread.
void say_patch_refused(pipe::LineSink& sink, const engine::PatchRefused& r) noexcept try {
    using Why = engine::PatchRefused::Why;
    // Building the string can throw; the function-level catch swallows that, so a refusal costs
    // only its line.
    std::string what = "patch deck " + std::to_string(r.deck) + ": ";
    switch (r.why) {
        // A refusal that carries no reason writes nothing at all.
        case Why::none: return;
        case Why::no_record: what += "no record on the deck"; break;
        case Why::stale_tid:
            what += "tid " + std::to_string(r.tid) + " is not the deck's record (id " + std::to_string(r.record_id) + ")";
            break;
        case Why::past_end:
            what += "offset " + std::to_string(r.off) + " is past the record's end (" + std::to_string(r.record_frames) +
                    " frames)";
            break;
    }
    pipe::say(sink, pipe::Out{pipe::Out::Error{what}});
} catch (...) {
}

// The count picks singular or plural, so 1 gives "1 event refused" and 3 gives "3 events refused".
void say_param_refused(pipe::LineSink& sink, const engine::ParamRefused& r) noexcept try {
    const std::string what = "param " + std::string(r.node_view()) + " " + std::string(r.name_view()) + ": " +
                             std::to_string(r.events) + " event" + (r.events == 1 ? "" : "s") +
                             " refused: a parameter holds at most " + std::to_string(params::Param::max_events) +
                             " waiting events";
    pipe::say(sink, pipe::Out{pipe::Out::Error{what}});
} catch (...) {
}

}  // namespace

// A null sink falls back to standard output and a null clock to the system clock. Both timers
// start at construction, so the first pos line comes no earlier than 20 ms later.
Reports::Reports(ReportsPorts ports)
    : ports_(std::move(ports)), sink_(ports_.sink != nullptr ? ports_.sink : &pipe::standard_output()) {
    if (ports_.clock == nullptr) { ports_.clock = &system_clock; }
    last_pos_ns_ = last_micstat_ns_ = now_ns();
}

std::uint64_t Reports::now_ns() const noexcept { return ports_.clock->now_ns(); }

void Reports::drain() noexcept {
    engine::Back back;
    // try_pop overwrites back on each turn, so a payload moved out in an earlier turn never leaks
    // into the next one.
    while (ports_.reports.try_pop(back)) {
        std::visit(
            [&](auto& payload) {
                using P = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<P, std::monostate>) {
                    // an empty slot: nothing to say or release
                } else if constexpr (std::is_same_v<P, graph::MixReport>) {
                    pipe::say_mix(*sink_, payload);
                } else if constexpr (std::is_same_v<P, engine::Dip>) {
                    pipe::say(*sink_, pipe::Out{pipe::Out::Dip{payload.fast, payload.slow, payload.frame, payload.text_view()}});
                } else if constexpr (std::is_same_v<P, engine::DeckEvent>) {
                    // The frame is the snapshot's as it stands now, whatever quantum raised it.
                    const std::uint64_t frame = ports_.snapshot->frame_end.load(std::memory_order_relaxed);
                    pipe::say(*sink_, pipe::Out{pipe::Out::Deck{payload.deck, frame, payload.report}});
                } else if constexpr (std::is_same_v<P, engine::PatchRefused>) {
                    say_patch_refused(*sink_, payload);
                } else if constexpr (std::is_same_v<P, engine::ParamRefused>) {
                    say_param_refused(*sink_, payload);
                } else {
                    // A retired record, patch planes or cue writer: released right here, off the
                    // rendering thread.
                    P released = std::move(payload);
                    (void)released;
                }
            },
            back.payload);
    }
}

pipe::Out::Pos Reports::pos_line() noexcept {
    engine::PositionSnapshot& s = *ports_.snapshot;
    constexpr auto relaxed = std::memory_order_relaxed;
    pipe::Out::Pos pos;
    // Host time and frame come as one pair from the clock pair, while the other fields are
    // separate relaxed loads that may come from slightly different moments.
    const rt::ClockPair::Value pair = s.clock.read();
    pos.host_ns = pair.host_ns;
    pos.frame = pair.frame;
    for (std::size_t d = 0; d < 4; ++d) {
        // Position and rate are stored as millionths, so a stored 1500000 becomes 1.5.
        pos.decks[d] = pipe::DeckPosition{d, s.id[d].load(relaxed), static_cast<double>(s.pos[d].load(relaxed)) / 1e6,
                                          static_cast<double>(s.rate[d].load(relaxed)) / 1e6,
                                          s.playing[d].load(relaxed)};
    }
    const std::uint64_t period_ns = s.period_ns.load(relaxed);
    // Load is callback time over period, so 2000000 ns over 10000000 ns gives 0.2. A period that
    // is still zero is treated as 1 ns, which avoids dividing by zero.
    pos.load = static_cast<double>(s.cb_ns.load(relaxed)) / static_cast<double>(period_ns == 0 ? 1 : period_ns);
    pos.overs = s.overs.load(relaxed);
    pos.gaps = s.gaps.load(relaxed);
    // exchange takes the value and clears it in one step, so lateness recorded between the read
    // and the reset is not lost.
    const std::uint64_t worst = ports_.reset_gap_worst ? s.gap_worst_ns.exchange(0, relaxed) : s.gap_worst_ns.load(relaxed);
    pos.gap_worst_ms = static_cast<double>(worst) / 1e6;
    pos.cb_frames = s.cb_frames.load(relaxed);
    pos.cb_first = s.cb_first.load(relaxed);
    pos.holes = 0;
    pos.hole_worst_ms = 0.0;
    return pos;
}

pipe::Out::MicStat micstat_line(const voice::VoiceStats& v) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    pipe::Out::MicStat m;
    // The figures are stored as fixed-point integers: milli values are divided by 1000 and
    // centi-dB values by 100, so -1850 becomes -18.5 dB.
    m.erl = static_cast<double>(v.erl_milli.load(relaxed)) / 1000.0;
    m.erle = static_cast<double>(v.erle_milli.load(relaxed)) / 1000.0;
    m.delay = v.delay_ms.load(relaxed);
    m.residual = static_cast<double>(v.residual_milli.load(relaxed)) / 1000.0;
    m.raw_db = static_cast<double>(v.raw_centi_db.load(relaxed)) / 100.0;
    m.out_db = static_cast<double>(v.out_centi_db.load(relaxed)) / 100.0;
    m.frames_in = v.frames_in.load(relaxed);
    m.frames_out = v.frames_out.load(relaxed);
    m.ref_frames = v.ref_frames.load(relaxed);
    m.ref_dropped = v.ref_dropped.load(relaxed);
    m.mic_dropped = v.mic_dropped.load(relaxed);
    m.voices_frames = v.voices_frames.load(relaxed);
    m.voices_under = v.voices_under.load(relaxed);
    return m;
}

void Reports::pass() noexcept {
    // The ring is drained on every 4 ms pass, whether or not a pos line is due.
    drain();
    const std::uint64_t now = now_ns();
    // A clock that went backwards counts as too early.
    if (now < last_pos_ns_ || now - last_pos_ns_ < static_cast<std::uint64_t>(pos_period.count())) { return; }
    last_pos_ns_ = now_ns();
    const pipe::Out::Pos pos = pos_line();
    // The micstat gate sits inside the pos gate, so it is checked at most once per pos line. Its
    // line is written before that pos line.
    if (ports_.stats && ports_.stats->running.load(std::memory_order_relaxed)) {
        const std::uint64_t t = now_ns();
        if (t >= last_micstat_ns_ && t - last_micstat_ns_ >= static_cast<std::uint64_t>(micstat_period.count())) {
            last_micstat_ns_ = now_ns();
            pipe::say(*sink_, pipe::Out{micstat_line(*ports_.stats)});
        }
    }
    pipe::say(*sink_, pipe::Out{pos});
}

void run_reports(ReportsPorts ports, const std::atomic<bool>* stop) {
    Reports reports(std::move(ports));
    // Each pass comes after a sleep, so the first one runs 4 ms after start. Once stop is seen,
    // the loop returns without a final pass.
    while (stop == nullptr || !stop->load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(reports_period);
        reports.pass();
    }
}

SampleWriter::SampleWriter(WriterPorts ports)
    : ports_(std::move(ports)), sink_(ports_.sink != nullptr ? ports_.sink : &pipe::standard_output()) {
    // This reserves room for 32768 tap floats and 4096 mic floats. Both vectors only ever grow,
    // through resize, and never shrink.
    tap_.reserve(131072 / sizeof(float));
    mic_.reserve(16384 / sizeof(float));
}

bool SampleWriter::mic_block() {
    if (!ports_.voice) { return false; }
    // The slot's lock is held until the block is out, so the control loop cannot swap the ring
    // away under a block being written.
    std::lock_guard slot_lock(ports_.voice->mutex);
    if (!ports_.voice->ring) { return false; }
    rt::SampleConsumer& ring = *ports_.voice->ring;
    const std::size_t n = ring.available();
    if (n == 0) { return false; }
    if (mic_.size() < n) { mic_.resize(n); }
    // pop may return fewer than n samples, so the header and the byte count both use taken. The
    // stream is mono, so samples are frames.
    const std::size_t taken = ring.pop(mic_.data(), n);
    char header[96];
    const int len = std::snprintf(header, sizeof header, "{\"t\":\"mic\",\"frames\":%zu,\"rate\":%u}\n", taken,
                                  static_cast<unsigned>(mic_rate));
    (void)sink_->write_block(header, static_cast<std::size_t>(len), mic_.data(), taken * sizeof(float));
    return true;
}

bool SampleWriter::tap_block() {
    const std::size_t available = ports_.tap.available();
    // Ten available samples give 8, which is 2 whole frames. Their 32 bytes go out as frames times
    // 16, which is four 4-byte floats per frame.
    const std::size_t samples = available - available % 4;  // whole frames; a partial one waits
    if (samples == 0) { return false; }
    if (tap_.size() < samples) { tap_.resize(samples); }
    const std::size_t taken = ports_.tap.pop(tap_.data(), samples);
    const std::uint64_t frames = taken / 4;
    char header[96];
    const int len = std::snprintf(header, sizeof header, "{\"t\":\"tap\",\"frames\":%llu,\"at\":%llu}\n",
                                  static_cast<unsigned long long>(frames), static_cast<unsigned long long>(at_));
    at_ += frames;  // counted even when the write fails, so "at" stays the frame count
    // A block the host has no room for is dropped whole (and counted by the sink), never cut.
    (void)sink_->write_block(header, static_cast<std::size_t>(len), tap_.data(), frames * 16);
    return true;
}

void run_sample_writer(WriterPorts ports, const std::atomic<bool>* finish, std::atomic<bool>* drained) {
    SampleWriter writer(std::move(ports));
    while (finish == nullptr || !finish->load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(writer_period);
        writer.pass();
    }
    // After finish, only the tap ring is emptied, repeating until no whole frame remains.
    while (writer.tap_block()) {}
    // The release store pairs with an acquire load by whoever waits on drained, so every block
    // written above happens before that load sees true.
    if (drained != nullptr) { drained->store(true, std::memory_order_release); }
}

}  // namespace auralith::control
