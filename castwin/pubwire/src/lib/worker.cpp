// The destination worker: connects, sends the stream metadata, opens the queue and drains it
// into RTMP messages with stream timestamps from the session's first keyframe (callers' threads
// write packets that find nothing ahead of them themselves, through the same Writer); reads what
// the server says; on failure it reports why, backs off and connects again, and gives up after
// repeated refusals.

#include <algorithm>
#include <thread>

#include "flv/flv.h"
#include "lib/streamer.h"

namespace pubwire {

namespace {

using conn::ConnFail;
using conn::FailKind;

// What the server sends (acknowledgements, pings, status) is read on a pass without packets, and
// otherwise at most this often: a read that finds nothing is a system call per packet saved.
constexpr auto service_every = std::chrono::milliseconds(50);

void close_queue(Out& out) {
    std::lock_guard lock(out.queue_mu);
    out.queue.open = false;
    out.queue.packets.clear();
}

// A video packet that cannot be sent: the next video must be a keyframe, and the encoder is
// asked for one.
void drop_video(Out& out, Variant& variant) {
    {
        std::lock_guard lock(out.queue_mu);
        out.queue.wait_key = true;
        ++out.queue.dropped;
    }
    variant.key_request.exchange(true);
}

struct SessionEnd {
    bool stopped = false;  // ended by a stop, after goodbye
    bool live = false;     // the session had become live
    ConnFail fail;         // when not stopped
};

// Lists the writer for callers' threads while it lives (plain TCP only: a TLS write that could
// not finish must be repeated by the thread that holds it, so TLS sessions write on the worker).
class Listing {
public:
    Listing(Out& out, Writer& writer) : out_(out) {
        if (!writer.conn.plain()) return;
        std::lock_guard lock(out_.send_mu);
        out_.writer = &writer;
    }
    ~Listing() { unlist(); }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    // Under send_mu, or before the session's connection goes.
    void unlist_locked() noexcept { out_.writer = nullptr; }
    void unlist() {
        std::lock_guard lock(out_.send_mu);
        out_.writer = nullptr;
    }

private:
    Out& out_;
};

// Runs one session on an open connection until a stop (after goodbye) or a failure.
SessionEnd run_session(Inner& inner, Out& out, Variant& variant, conn::ConnPtr c) {
    const Timing& timing = inner.timing;
    Writer w{*c, inner, out, variant, {}, std::nullopt};
    // The worker's own: when the session began and became live, when the server was last
    // read, how many of the connection's bytes the status has counted.
    struct {
        Clock::time_point start;
        bool live = false;
        Clock::time_point serviced;
        std::uint64_t counted = 0;
    } s;
    {
        std::lock_guard lock(out.queue_mu);
        out.queue.packets.clear();
        out.queue.open = true;
        out.queue.wait_key = true;
        out.queue.overflow = false;
    }
    variant.key_request.exchange(true);
    s.start = Clock::now();
    Listing listing(out, w);

    // Swapped with the queue: a pass takes everything queued at once, and the two keep their room.
    std::deque<Pkt> taken;
    for (;;) {
        if (inner.is_stopping(out)) {
            listing.unlist();
            conn::Conn::goodbye(std::move(c), out.target.key);
            close_queue(out);
            return {true, s.live, {}};
        }
        {
            std::unique_lock lock(out.queue_mu);
            if (out.queue.packets.empty() && !out.handed_over.load()) {
                out.queue.waiting = true;
                out.wake.wait_for(lock, timing.pass_wait, [&] {
                    return !out.queue.packets.empty() || out.handed_over.load() || inner.is_stopping(out);
                });
                out.queue.waiting = false;
            }
        }

        std::optional<ConnFail> failed;
        bool took = false;
        std::uint64_t written = 0;
        bool keyframe_written = false;
        {
            std::lock_guard send(out.send_mu);
            {
                std::lock_guard lock(out.queue_mu);
                taken.swap(out.queue.packets);
            }
            out.handed_over.store(false);
            failed = std::move(w.failed);
            w.failed.reset();
            took = !taken.empty();
            if (!failed) {
                w.write_headers();
                for (const Pkt& p : taken) w.write(p);
            }
            taken.clear();
            if (!failed) failed = c->flush();
            const auto now = Clock::now();
            if (!failed && (!took || now - s.serviced >= service_every)) {
                failed = c->service();
                s.serviced = now;
            }
            if (failed) listing.unlist_locked();
            written = c->bytes_out();
            keyframe_written = w.session.keyframe_written;
        }
        if (failed) {
            c.reset();
            close_queue(out);
            return {false, s.live, std::move(*failed)};
        }

        if (written > s.counted) {
            std::lock_guard lock(out.stat_mu);
            out.stat.bytes_total += written - s.counted;
            s.counted = written;
        }

        if (!s.live && keyframe_written && Clock::now() - s.start >= timing.live_after) {
            s.live = true;
            out.set(state_live, {}, {});
        }
    }
}

// Waits `total`, looking at the stop flags every tick; false when a stop came.
bool back_off(const Inner& inner, const Out& out, std::chrono::milliseconds total) {
    const auto deadline = Clock::now() + total;
    while (Clock::now() < deadline) {
        if (inner.is_stopping(out)) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(inner.timing.stop_tick, deadline - Clock::now()));
    }
    return !inner.is_stopping(out);
}

}  // namespace

void Writer::write_headers() {
    Body header;
    {
        std::lock_guard lock(variant.video_header_mu);
        header = variant.video_header;
    }
    if (header && header != session.sent_video) {
        (void)conn.media(true, session.last_video, header);
        session.sent_video = header;
    }
    {
        std::lock_guard lock(inner.audio_header_mu);
        header = inner.audio_header;
    }
    if (header && header != session.sent_audio) {
        (void)conn.media(false, session.last_audio, header);
        session.sent_audio = header;
    }
}

void Writer::write(const Pkt& p) {
    Session& s = session;
    const bool is_audio = p.kind == pkt_audio;
    const bool basing = !s.based && p.kind == pkt_key;
    if (basing) {
        s.base = p.ts;
        s.based = true;
    }
    if (!s.based && is_audio) {
        s.early_audio.push_back(p);
        if (s.early_audio.size() > early_audio_most) s.early_audio.pop_front();
        return;
    }
    if (!s.based || p.ts < s.base) {
        if (!is_audio) drop_video(out, variant);
        return;
    }
    if (basing) {
        write(p);
        std::deque<Pkt> early;
        early.swap(s.early_audio);
        for (const Pkt& a : early) write(a);  // those before the base are dropped there
        return;
    }
    const auto rel = static_cast<std::uint32_t>(std::min<std::int64_t>(ts_diff(p.ts, s.base), 4294967295));
    if (is_audio) {
        if (!s.sent_audio) return;
        const std::uint32_t ts = std::max(s.last_audio, rel);
        if (conn.media(false, ts, p.body)) s.last_audio = ts;
    } else {
        if (!s.sent_video) {
            drop_video(out, variant);
            return;
        }
        const std::uint32_t ts = std::max(s.last_video, rel);
        // A message too large to be sent is not a keyframe that went out.
        if (conn.media(true, ts, p.body)) {
            s.last_video = ts;
            if (p.kind == pkt_key) s.keyframe_written = true;
        }
    }
}

void run_out(const std::shared_ptr<Inner>& inner_ptr, const std::shared_ptr<Out>& out_ptr) {
    Inner& inner = *inner_ptr;
    Out& out = *out_ptr;
    Variant& variant = *inner.variants.at(out.cfg.variant);
    if (inner.stopping.load()) return;

    std::uint32_t failures = 0;
    auto backoff = inner.timing.first_backoff;
    while (!out.stop.load()) {
        conn::Opened opened = conn::Conn::open(out.target, out.stop, inner.timing.limits);
        ConnFail fail;
        if (!opened.conn) {
            fail = std::move(opened.fail);
            if (fail.kind == FailKind::key_refused || fail.kind == FailKind::dropped) ++failures;
        } else {
            conn::ConnPtr c = std::move(opened.conn);
            const VariantCfg& cfg = variant.cfg;
            c->metadata(flv::metadata(cfg.width, cfg.height, cfg.fps, cfg.kbps, inner.audio_rate, inner.audio_kbps));
            SessionEnd end;
            if (auto f = c->flush()) {
                end.fail = std::move(*f);
            } else if (inner.stopping.load()) {
                conn::Conn::goodbye(std::move(c), out.target.key);
                return;
            } else {
                end = run_session(inner, out, variant, std::move(c));
                if (end.stopped) return;
            }
            fail = std::move(end.fail);
            if (fail.kind == FailKind::dropped) ++failures;
            if (end.live) {
                failures = 0;
                backoff = inner.timing.first_backoff;
            }
        }
        if (inner.is_stopping(out)) return;
        if (failures >= 2) {
            out.set(state_failed, why_text(fail.kind, out.cfg.name, true), fail.text);
            return;
        }
        out.set(state_retry, why_text(fail.kind, out.cfg.name, false), fail.text);
        if (!back_off(inner, out, backoff)) return;
        backoff = 2 * std::min(backoff, inner.timing.backoff_limit);
        if (inner.stopping.load()) return;
    }
}

}  // namespace pubwire
