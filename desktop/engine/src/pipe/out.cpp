/*
 * Turns engine events into lines of JSON, one object per line with its word under "t" first, and
 * writes them to a file descriptor through a LineSink. LineWriter fills the sink's fixed buffer
 * and flushes it either straight to the descriptor with blocking writes or, once set_queue has
 * given the sink a queue, into that queue, which send_queued empties as the descriptor takes
 * bytes. Whole lines and the binary blocks of write_block share the queue; what finds no room is
 * dropped, counted, and reported in a note once the queue runs empty. All sink state is used under
 * its recursive mutex.
 */
#include "pipe/out.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>

#include "common/json_text/json_text.h"
#include "platform/net/net.h"
#include "common/json_text/json_reader.h"
#include "pipe/words.h"

namespace auralith::pipe {

using json_text::write_number;

// Formats one line into a sink's buffer; the sink's lock is held for the writer's whole life.
class LineWriter {
public:
    // Marks where this line starts in the queue, so a line that runs out of room can be cut back
    // to this point.
    explicit LineWriter(LineSink& sink) noexcept : sink_(sink) { sink_.line_mark_ = sink_.end_; }

    void raw(const char* data, std::size_t bytes) noexcept {
        // After a failed direct write or a dropped line, the rest of the line is discarded.
        if (failed_ || dropped_) { return; }
        while (bytes > 0) {
            // The buffer is flushed only when full with more to write, so a line shorter than
            // buffer_bytes leaves in one piece at end().
            if (sink_.used_ == LineSink::buffer_bytes && !flush()) {
                failed_ = true;  // the rest of the object is not written
                return;
            }
            // Copies what fits: with 10 bytes free and 25 to write, 10 go in, the next pass
            // flushes the full buffer, then the other 15 go in.
            const std::size_t n = std::min(bytes, LineSink::buffer_bytes - sink_.used_);
            std::memcpy(sink_.buffer_ + sink_.used_, data, n);
            sink_.used_ += n;
            data += n;
            bytes -= n;
        }
    }
    void raw(std::string_view s) noexcept { raw(s.data(), s.size()); }
    void ch(char c) noexcept { raw(&c, 1); }

    void begin(std::string_view word) noexcept {
        raw("{\"t\":\"");
        raw(word);
        ch('"');
    }
    // The leading comma is always right because begin has already written "t"; the hand-written
    // array elements below open with raw text for the same reason.
    void key(std::string_view name) noexcept {
        raw(",\"");
        raw(name);
        raw("\":");
    }

    void value(std::uint64_t v) noexcept {
        // A 64-bit value has at most 20 digits, so to_chars always fits in 24 bytes.
        char buf[24];
        raw(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
    }
    void value(double v) noexcept {
        char buf[32];
        raw(buf, write_number(v, buf));
    }
    void value(bool v) noexcept { raw(v ? std::string_view("true") : std::string_view("false")); }
    void value(std::string_view text) noexcept {
        ch('"');
        json_text::write_escaped(text, [this](const char* data, std::size_t bytes) noexcept { raw(data, bytes); });
        ch('"');
    }
    // The narrower unsigned types need their own overloads: converting them to uint64, double or
    // bool ranks the same, so the call would be ambiguous.
    void value(std::uint32_t v) noexcept { value(static_cast<std::uint64_t>(v)); }
    void value(std::uint16_t v) noexcept { value(static_cast<std::uint64_t>(v)); }

    template <class T>
    void field(std::string_view name, const T& v) noexcept {
        key(name);
        value(v);
    }
    // Being more specialized, this overload is the one taken for any std::optional member.
    template <class T>
    void field(std::string_view name, const std::optional<T>& v) noexcept {
        if (v) { field(name, *v); }  // an empty optional leaves its key out
    }

    // Closes the line: the line feed and the flush are attempted even after a failure. A line
    // that found no room in the queue (see LineSink::set_queue) is left out whole and counted.
    void end() noexcept {
        ch('}');
        // '}' was skipped if the line failed; clearing failed_ lets the line feed through so the
        // next line still starts on its own line. A dropped line stays dropped: raw writes nothing
        // and flush(true) only moves line_mark_ and sends what waits.
        failed_ = false;
        ch('\n');
        flush(true);
        // Counted once per line, however many pieces were refused.
        if (dropped_) { ++sink_.dropped_lines_; }
    }

private:
    // line_done: the line is complete, so the queue may send it.
    bool flush(bool line_done = false) noexcept {
        // Direct mode: the buffer is written in full, blocking, and a failed write ends the line
        // through failed_.
        if (sink_.queue_.empty()) {
            const bool ok = sink_.write_all(sink_.buffer_, sink_.used_);
            sink_.used_ = 0;
            return ok;
        }
        // Queued: the line goes into the queue piece by piece; when a piece finds no room the
        // pieces already queued are taken back, so the queue only ever holds whole lines.
        if (!dropped_ && !sink_.enqueue(sink_.buffer_, sink_.used_)) {
            // Pulling end_ back to line_mark_ removes this line's earlier pieces; send_queued
            // stops at line_mark_, so none of them had been sent.
            sink_.end_ = sink_.line_mark_;
            dropped_ = true;
        }
        sink_.used_ = 0;
        // Only at the end of the line does line_mark_ move past it, making the whole line
        // sendable.
        if (line_done) { sink_.line_mark_ = sink_.end_; }
        sink_.send_queued();
        // A queued flush never reports failure, so failed_ is set only in direct mode.
        return true;
    }

    LineSink& sink_;
    bool failed_ = false;
    bool dropped_ = false;
};

namespace {

// One row per event word: the word and the case it names.
struct EventWord {
    std::string_view word;
    // The case's position within Out::Event, which the static_assert below compares with the row's
    // own position.
    std::size_t index;
};

template <class Event>
constexpr EventWord event_row(std::string_view word) noexcept {
    return {word, case_index<Event, Out::Event>};
}

constexpr EventWord event_table[] = {
    event_row<Out::Hello>("hello"),     event_row<Out::Note>("note"),       event_row<Out::Time>("time"),
    event_row<Out::Loaded>("loaded"),   event_row<Out::Pos>("pos"),         event_row<Out::Deck>("deck"),
    event_row<Out::Meter>("meter"),     event_row<Out::Lim>("lim"),         event_row<Out::Master>("master"),
    event_row<Out::Pedal>("pedal"),     event_row<Out::MicUp>("micup"),     event_row<Out::MicStat>("micstat"),
    event_row<Out::Dip>("dip"),         event_row<Out::Error>("error"),     event_row<Out::Bye>("bye"),
    event_row<Out::Card>("card"),       event_row<Out::CueUp>("cueup"),     event_row<Out::CueFail>("cuefail"),
    event_row<Out::CueLost>("cuelost"), event_row<Out::CueStat>("cuestat"), event_row<Out::Outputs>("outputs"),
};
// The build fails unless the rows follow Out::Event's cases in order; Out::word relies on that
// when it indexes by event.index().
static_assert(one_row_per_case<Out::Event>(event_table), "one row per event word, in the order of Out::Event");

// The words alone, in the same order, for Out::words().
constexpr auto event_words = [] {
    // Filled at compile time from event_table, so words and indices cannot drift apart.
    std::array<std::string_view, std::size(event_table)> words{};
    for (std::size_t k = 0; k < words.size(); ++k) { words[k] = event_table[k].word; }
    return words;
}();

// Each fields overload writes one event's members after "t" in a fixed order; std::visit in say
// needs one for every event case.
void fields(LineWriter& w, const Out::Hello& e) noexcept {
    w.field("device", e.device);
    w.field("rate", e.rate);
    w.field("channels", e.channels);
    w.field("buffer_frames", e.buffer_frames);
    w.field("voice", e.voice);
    w.field("micin", e.micin);
    w.field("bulk_port", e.bulk_port);
    w.field("mode", e.mode);
    w.field("period_frames", e.period_frames);
    w.field("latency_ms", e.latency_ms);
    w.field("queue_frames", e.queue_frames);
    w.field("default_period_frames", e.default_period_frames);
    w.field("jogmode", e.jogmode);
    w.field("cue_pre", e.cue_pre);
    w.field("cue_dev", e.cue_dev);
}
void fields(LineWriter& w, const Out::Note& e) noexcept { w.field("what", e.what); }
void fields(LineWriter& w, const Out::Time& e) noexcept {
    w.field("id", e.id);
    w.field("host_ns", e.host_ns);
    w.field("frame", e.frame);
}
void fields(LineWriter& w, const Out::Loaded& e) noexcept {
    w.field("deck", e.deck);
    w.field("id", e.id);
    w.field("frames", e.frames);
    w.field("rate", e.rate);
    w.field("seconds", e.seconds);
    w.field("decode_ms", e.decode_ms);
}
void fields(LineWriter& w, const Out::Pos& e) noexcept {
    w.field("host_ns", e.host_ns);
    w.field("frame", e.frame);
    // decks is written by hand as an array of objects; each element's first member is raw text
    // because field would put a comma before it.
    w.key("decks");
    w.ch('[');
    for (std::size_t d = 0; d < e.decks.size(); ++d) {
        const DeckPosition& p = e.decks[d];
        if (d != 0) { w.ch(','); }
        w.raw("{\"deck\":");
        w.value(p.deck);
        w.field("id", p.id);
        w.field("pos", p.pos);
        w.field("rate", p.rate);
        w.field("playing", p.playing);
        w.ch('}');
    }
    w.ch(']');
    w.field("load", e.load);
    w.field("overs", e.overs);
    w.field("gaps", e.gaps);
    w.field("gap_worst_ms", e.gap_worst_ms);
    w.field("cb_frames", e.cb_frames);
    w.field("cb_first", e.cb_first);
    w.field("holes", e.holes);
    w.field("hole_worst_ms", e.hole_worst_ms);
}

// One overload per deck report case, chosen by std::visit in the Deck overload; a case without one
// fails the build.
void report_fields(LineWriter& w, const DeckReport::Pos& r) noexcept {
    w.field("pos", r.pos);
    w.field("rawPos", r.rawPos);
    w.field("ctxTime", r.ctxTime);
    w.field("playing", r.playing);
    w.field("trim", r.trim);
    w.field("jog", r.jog);
}
void report_fields(LineWriter& w, const DeckReport::Anchored& r) noexcept {
    w.field("pos", r.pos);
    w.field("ctxTime", r.ctxTime);
}
void report_fields(LineWriter& w, const DeckReport::Ended& r) noexcept {
    w.field("pos", r.pos);
    w.field("ctxTime", r.ctxTime);
}
void report_fields(LineWriter& w, const DeckReport::Lost& r) noexcept {
    w.field("ms", r.ms);
    w.field("seq", r.seq);
    w.field("ctxTime", r.ctxTime);
}
void report_fields(LineWriter& w, const DeckReport::Launch& r) noexcept { w.field("shortfall", r.shortfall); }
void report_fields(LineWriter& w, const DeckReport::Bend& r) noexcept { w.field("k", r.k); }
void report_fields(LineWriter& w, const DeckReport::Studio& r) noexcept {
    w.field("on", r.on);
    w.field("rate", r.rate);
}
void report_fields(LineWriter& w, const DeckReport::StudioStep& r) noexcept {
    w.field("ms", r.ms);
    w.field("jog", r.jog);
    w.field("settling", r.settling);
    w.field("omega", r.omega);
    w.field("rate", r.rate);
}
void report_fields(LineWriter& w, const DeckReport::Starved& r) noexcept {
    w.field("pos", r.pos);
    w.field("ms", r.ms);
}

void fields(LineWriter& w, const Out::Deck& e) noexcept {
    w.field("deck", e.deck);
    w.field("frame", e.frame);
    // r carries the report's own word, and its members follow at the same level as deck and frame.
    w.field("r", e.report.word());
    std::visit([&](const auto& r) { report_fields(w, r); }, e.report.event);
}
void fields(LineWriter& w, const Out::Meter& e) noexcept {
    w.field("channel", e.channel);
    w.field("peak", e.peak);
    w.field("fade", e.fade);
    w.field("bite", e.bite);
}
void fields(LineWriter& w, const Out::Lim& e) noexcept {
    w.field("which", e.which);
    w.field("gr", e.gr);
}
void fields(LineWriter& w, const Out::Master& e) noexcept {
    w.field("peakL", e.peakL);
    w.field("peakR", e.peakR);
    w.field("rms", e.rms);
}
void fields(LineWriter& w, const Out::Pedal& e) noexcept {
    w.field("pedal", e.pedal);
    w.field("r", e.r);
    w.field("at", e.at);
    w.field("now", e.now);
    w.field("bps", e.bps);
    w.field("phase", e.phase);
    w.field("anchor", e.anchor);
}
void fields(LineWriter& w, const Out::MicUp& e) noexcept {
    w.field("device", e.device);
    w.field("rate", e.rate);
    w.field("channels", e.channels);
}
void fields(LineWriter& w, const Out::MicStat& e) noexcept {
    w.field("erl", e.erl);
    w.field("erle", e.erle);
    w.field("delay", e.delay);
    w.field("residual", e.residual);
    w.field("raw_db", e.raw_db);
    w.field("out_db", e.out_db);
    w.field("frames_in", e.frames_in);
    w.field("frames_out", e.frames_out);
    w.field("ref_frames", e.ref_frames);
    w.field("ref_dropped", e.ref_dropped);
    w.field("mic_dropped", e.mic_dropped);
    w.field("voices_frames", e.voices_frames);
    w.field("voices_under", e.voices_under);
}
void fields(LineWriter& w, const Out::Dip& e) noexcept {
    w.field("fast", e.fast);
    w.field("slow", e.slow);
    w.field("frame", e.frame);
    w.field("decks", e.decks);
}
void fields(LineWriter& w, const Out::Error& e) noexcept { w.field("what", e.what); }
void fields(LineWriter& w, const Out::Bye& e) noexcept { w.field("why", e.why); }
void fields(LineWriter& w, const Out::Card& e) noexcept {
    w.field("held", e.held);
    w.field("why", e.why);
}
void fields(LineWriter& w, const Out::CueUp& e) noexcept {
    w.field("device", e.device);
    w.field("rate", e.rate);
    w.field("channels", e.channels);
    w.field("pair", e.pair);
    w.field("latency_ms", e.latency_ms);
    w.field("road", e.road);
}
void fields(LineWriter& w, const Out::CueFail& e) noexcept {
    w.field("device", e.device);
    w.field("why", e.why);
}
void fields(LineWriter& w, const Out::CueLost& e) noexcept {
    w.field("device", e.device);
    w.field("why", e.why);
}
void fields(LineWriter& w, const Out::CueStat& e) noexcept {
    w.field("ppm", e.ppm);
    w.field("late_ms", e.late_ms);
    w.field("underruns", e.underruns);
    w.field("jumps", e.jumps);
    w.field("margin_ms", e.margin_ms);
    w.field("dropped", e.dropped);
    w.field("outage_ms", e.outage_ms);
    w.field("main_gap_ms", e.main_gap_ms);
}
void fields(LineWriter& w, const Out::Outputs& e) noexcept {
    w.key("list");
    w.ch('[');
    for (std::size_t k = 0; k < e.list.size(); ++k) {
        const OutputDevice& d = e.list[k];
        if (k != 0) { w.ch(','); }
        // Same hand-written pattern as decks: the first member opens each element without a comma.
        w.raw("{\"name\":");
        w.value(d.name);
        w.field("channels", d.channels);
        w.field("rate", d.rate);
        w.field("transport", d.transport);
        w.field("latency_ms", d.latency_ms);
        w.ch('}');
    }
    w.ch(']');
}

}  // namespace

LineSink::LineSink(int fd) noexcept : fd_(fd) {
    // A host that closes its end must not end the engine: writes then fail with EPIPE instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // sigaction sets the disposition for the whole process, so SIGPIPE stays ignored for every
    // descriptor, not only fd.
    sigaction(SIGPIPE, &ignore, nullptr);
}

void LineSink::set_fd(int fd) noexcept {
    // Taken under the lock, so a line being written finishes on the descriptor it began on.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fd_ = fd;
}

void LineSink::set_queue(std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A queue is given only while nothing waits, and a size of 0 is ignored, so a sink once queued
    // stays queued.
    if (end_ != begin_ || bytes == 0) { return; }
    queue_.assign(bytes, '\0');
    begin_ = end_ = line_mark_ = 0;
}

// Example: 100 bytes of queue, begin_ 60, end_ 90 and 20 to add leave only 10 free at the back, so
// the 30 waiting bytes move to the front, giving begin_ 0, end_ 30 and 70 free; line_mark_ moves
// with them. On false nothing has been copied.
bool LineSink::enqueue(const char* data, std::size_t bytes) noexcept {
    if (queue_.size() - end_ < bytes && begin_ != 0) {
        // Out of room at the back: what waits moves to the front (once per pass over the queue).
        std::memmove(queue_.data(), queue_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        line_mark_ -= begin_;
        begin_ = 0;
    }
    if (queue_.size() - end_ < bytes) { return false; }
    std::memcpy(queue_.data() + end_, data, bytes);
    end_ += bytes;
    return true;
}

void LineSink::send_queued() noexcept {
    // Whole lines and blocks only: a line still being written (past line_mark_) waits.
    while (begin_ < line_mark_) {
        // Stopping when write_ready reports 0 bytes leaves the rest for a later send_queued, from
        // the next flush, block or drain.
        const std::size_t n = platform::net::write_ready(fd_, queue_.data() + begin_, line_mark_ - begin_);
        if (n == 0) { break; }
        begin_ += n;
    }
    // Emptied: the indices return to 0 so the whole queue is room again.
    if (begin_ == end_) { begin_ = end_ = line_mark_ = 0; }
    if (begin_ == end_ && (dropped_lines_ != 0 || dropped_blocks_ != 0)) {
        // The host reads again: say what it missed, once, before anything newer.
        const std::string what = "standard output was not read: " + std::to_string(dropped_lines_) + " event line" +
                                 (dropped_lines_ == 1 ? "" : "s") + " and " + std::to_string(dropped_blocks_) +
                                 " sample block" + (dropped_blocks_ == 1 ? "" : "s") + " dropped";
        // The counters are cleared before say, because say runs send_queued again on this thread,
        // which the recursive mutex allows, and would otherwise repeat the note.
        dropped_lines_ = 0;
        dropped_blocks_ = 0;
        say(Out{Out::Note{what}});
    }
}

bool LineSink::write_all(const char* data, std::size_t bytes) noexcept {
    while (bytes > 0) {
        // A signal interruption is retried, and 0 bytes written counts as failure so the loop
        // cannot spin.
        const ssize_t n = ::write(fd_, data, bytes);
        if (n < 0) {
            if (errno == EINTR) { continue; }
            return false;
        }
        if (n == 0) { return false; }
        data += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

void LineSink::Lock::write_raw(const void* data, std::size_t bytes) noexcept {
    // Goes straight to the descriptor, past both the line buffer and the queue, and its result is
    // dropped.
    sink_.write_all(static_cast<const char*>(data), bytes);
}

bool LineSink::write_block(const void* head, std::size_t head_bytes, const void* body, std::size_t body_bytes) noexcept {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Without a queue the block is written direct, head then body, and false as soon as either
    // write fails.
    if (queue_.empty()) {
        return write_all(static_cast<const char*>(head), head_bytes) &&
               write_all(static_cast<const char*>(body), body_bytes);
    }
    // Sending first frees room; the room counted is all that does not wait, since enqueue compacts
    // when free bytes are split between front and back. With a 1000-byte queue and 900 waiting, a
    // 16-byte head and 200-byte body need 216 but find 100, so the block is dropped and counted.
    send_queued();
    if (queue_.size() - (end_ - begin_) < head_bytes + body_bytes) {
        ++dropped_blocks_;
        return false;
    }
    // line_mark_ at the block's start lets a refused enqueue cut it back; moving it to end_
    // afterwards makes head and body sendable together, so the queue never holds a head without
    // its body.
    line_mark_ = end_;
    if (!enqueue(static_cast<const char*>(head), head_bytes) || !enqueue(static_cast<const char*>(body), body_bytes)) {
        end_ = line_mark_;  // never: the room was counted
        ++dropped_blocks_;
        return false;
    }
    line_mark_ = end_;
    send_queued();
    return true;
}

// Returns true at once in direct mode. The lock is held only for each try and released during the
// 1 ms sleep, so other threads keep saying lines; false means bytes still waited at the deadline.
bool LineSink::drain(std::chrono::milliseconds limit) noexcept {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (queue_.empty()) { return true; }
            send_queued();
            if (begin_ == end_) { return true; }
        }
        if (std::chrono::steady_clock::now() >= until) { return false; }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::uint64_t LineSink::queued_bytes() noexcept {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return end_ - begin_;
}

// Indexes the word table by the case held, in the order the static_assert checks.
std::string_view Out::word() const noexcept { return event_words[event.index()]; }

std::span<const std::string_view> Out::words() noexcept { return event_words; }

void LineSink::say(const Out& event) noexcept {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The lock is held for the writer's whole life, so lines from different threads never
    // interleave in the buffer or the queue.
    LineWriter w(*this);
    w.begin(event.word());
    std::visit([&](const auto& e) { fields(w, e); }, event.event);
    w.end();
}

LineSink& standard_output() noexcept {
    // A function-local static, built once on first use, which is also when SIGPIPE becomes
    // ignored.
    static LineSink sink(STDOUT_FILENO);
    return sink;
}

void say(const Out& event) noexcept { standard_output().say(event); }
void say(LineSink& sink, const Out& event) noexcept { sink.say(event); }

void say_mix(const graph::MixReport& report) noexcept { say_mix(standard_output(), report); }

namespace {

// The "pedal" line of one pedal report. One overload per case of the pedal's report.
void pedal_fields(Out::Pedal& line, const pedals::PedalReport::Armed& p) noexcept {
    // Each case sets r to its word and fills only the members it has; the others keep what
    // Out::Pedal starts with.
    line.r = "armed";
    line.at = p.at;
    line.now = p.now;
    line.bps = p.bps;
    line.phase = p.phase;
    line.anchor = p.anchor;
}
void pedal_fields(Out::Pedal& line, const pedals::PedalReport::Engaged& p) noexcept {
    line.r = "engaged";
    line.at = p.at;
}
void pedal_fields(Out::Pedal& line, const pedals::PedalReport::Guard&) noexcept { line.r = "guard"; }

// The line of each mixer report. std::visit needs a handler for every case, so a report added
// to the mixer without one here fails to build instead of never being said.
struct SayMix {
    LineSink& sink;

    void operator()(const graph::MixReport::PedalEvent& r) const noexcept {
        Out::Pedal line;
        // Pedal 0 is named linetime and any other number skybig.
        line.pedal = r.pedal == 0 ? "linetime" : "skybig";
        std::visit([&](const auto& p) noexcept { pedal_fields(line, p); }, r.report.event);
        sink.say(Out{line});
    }
    void operator()(const graph::MixReport::StripMeter& r) const noexcept {
        sink.say(Out{Out::Meter{r.channel, r.peak, r.fade, r.bite}});
    }
    // The three gain reports share the lim event and differ only in which.
    void operator()(const graph::MixReport::MasterGain& r) const noexcept { sink.say(Out{Out::Lim{"master", r.gr}}); }
    void operator()(const graph::MixReport::DacGain& r) const noexcept { sink.say(Out{Out::Lim{"dac", r.gr}}); }
    void operator()(const graph::MixReport::PhonesGain& r) const noexcept { sink.say(Out{Out::Lim{"phones", r.gr}}); }
    void operator()(const graph::MixReport::MasterMeter& r) const noexcept {
        sink.say(Out{Out::Master{r.peakL, r.peakR, r.rms}});
    }
    // A dip says nothing here: the engine turns it into a dip record of its own.
    void operator()(const graph::MixReport::Dip&) const noexcept {}
};

}  // namespace

// One line per report, or none for a dip.
void say_mix(LineSink& sink, const graph::MixReport& report) noexcept { std::visit(SayMix{sink}, report.report); }

}  // namespace auralith::pipe
