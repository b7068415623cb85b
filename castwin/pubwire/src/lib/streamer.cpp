/*
 * Turns the caller's media into FLV packet bodies and fans each one out to the listed
 * destinations, while poll reads back each destination's queue and status figures and steps each
 * variant's bit-rate ladder. Callers' threads come in through audio, video and the header setters.
 * Each body is built once and shared, then handed to every matching Out from a copy of the
 * destination list, where push either writes it at once or queues it for that destination's
 * worker. set_output and remove_output edit the list under outs_mu and start or signal detached
 * worker threads running run_out. stop raises the stop flags and waits a bounded time for the done
 * flags.
 */
#include "lib/streamer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "flv/flv.h"
#include "common/json_text/json_text.h"
#include "platform/thread/thread.h"

namespace pubwire {

namespace {

// Never negative: a time point taken later than `now` counts as zero elapsed. For example, a
// last_at set by set_output after poll has read the clock gives zero.
Clock::duration since(Clock::time_point now, Clock::time_point then) {
    return now > then ? now - then : Clock::duration::zero();
}

// Installs `body` unless the installed header has the same bytes.
void install(std::mutex& mu, Body& slot, std::vector<std::uint8_t> body) {
    // The shared body is made before the lock, which is held only to compare and swap. A config
    // with the same bytes leaves the installed header untouched, so it does not count as a new
    // header.
    auto fresh = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
    std::lock_guard lock(mu);
    if (slot && *slot == *fresh) return;
    slot = std::move(fresh);
}

}  // namespace

// Example: at level 0, a congested poll at t=0 steps at once to level 1 (scale 0.75), because
// last_step is empty. One at t=2 s does not step but renews last_congestion, and one at t=4 s
// reaches level 2. With no congestion, level drops one 20 s after the last congestion, and the
// clock restarts, so each further climb needs another 20 s.
float Abr::tick(bool congested, Clock::time_point now) {
    using std::chrono::seconds;
    if (congested) {
        last_congestion = now;
        if (level < 7 && (!last_step || since(now, *last_step) >= seconds(4))) {
            ++level;
            last_step = now;
        }
    } else if (level > 0 && since(now, last_congestion) >= seconds(20)) {
        --level;
        last_congestion = now;
    }
    return ladder_scale[level];
}

void Out::push(Pkt packet, Variant& variant) {
    // Taken only if free: a worker holding it may be waiting for room in the socket.
    std::unique_lock send(send_mu, std::try_to_lock);
    // A direct write needs all three: the lock taken without waiting, an open session registered
    // in `writer`, and nothing pending or failed on it.
    Writer* direct = send.owns_lock() && writer != nullptr && writer->idle() ? writer : nullptr;
    bool wake_worker = false;
    {
        std::lock_guard lock(queue_mu);
        Queue& q = queue;
        // A closed queue drops the packet without counting it as dropped.
        if (!q.open) return;
        // Keyframe gate: audio always passes, but video other than a keyframe is dropped and
        // counted until a keyframe opens the gate again.
        if (packet.kind != pkt_audio && q.wait_key) {
            if (packet.kind != pkt_key) {
                ++q.dropped;
                return;
            }
            q.wait_key = false;
        }
        // Writing directly only when nothing is queued keeps packets in arrival order.
        if (direct != nullptr && q.packets.empty()) {
            // Nothing ahead of it: written below, on this thread.
        } else {
            direct = nullptr;
            q.packets.push_back(std::move(packet));

            const auto first_video = std::find_if(q.packets.begin(), q.packets.end(),
                                                  [](const Pkt& p) { return p.kind != pkt_audio; });
            // Example: if the first queued video has ts 1000 and the newest packet (audio or
            // video) has ts 2600, the 1600 ms gap exceeds 1500. All queued video goes, the gate
            // closes until a keyframe, the variant asks for a keyframe, and poll reads the
            // overflow as congestion.
            if (first_video != q.packets.end() && ts_diff(q.packets.back().ts, first_video->ts) > video_backlog_ms) {
                const auto before = q.packets.size();
                std::erase_if(q.packets, [](const Pkt& p) { return p.kind != pkt_audio; });
                q.dropped += before - q.packets.size();
                q.wait_key = true;
                q.overflow = true;
                variant.key_request.exchange(true);
            }
            // Trims from the front until the span is at most 4000 ms. With a front ts of 0 and a
            // back ts of 4500, packets are popped until the front reaches ts 500 or later.
            while (!q.packets.empty() && q.span() > queue_window_ms) {
                q.packets.pop_front();
                ++q.dropped;
            }
            // A worker that is not waiting looks at the queue before it waits again.
            wake_worker = q.waiting;
            q.waiting = false;
        }
    }
    if (direct == nullptr) {
        if (wake_worker) wake.notify_one();
        return;
    }
    // Written outside queue_mu but under send_mu, so the worker cannot write on the connection at
    // the same time.
    direct->write_headers();
    direct->write(packet);
    // A recorded failure makes idle() false, so the worker sees it and ends the session.
    if (auto failed = direct->conn.send_now()) direct->failed = std::move(failed);
    if (direct->idle()) return;
    // The socket was full or failed: the worker finishes the write (or ends the session).
    handed_over.store(true);
    send.unlock();
    { std::lock_guard lock(queue_mu); }
    wake.notify_one();
}

void Out::set(std::uint8_t state, std::string why, std::string detail) {
    std::lock_guard lock(stat_mu);
    stat.state = state;
    stat.why = std::move(why);
    stat.detail = std::move(detail);
}

std::string esc(std::string_view text) { return json_text::escaped(text); }

std::string Poll::json() const {
    // Any state above 3 is reported as "failed".
    static constexpr const char* words[] = {"starting", "live", "retry", "failed"};
    std::string s = "{\"outs\":[";
    for (std::size_t i = 0; i < outs.size(); ++i) {
        const OutView& o = outs[i];
        if (i > 0) s += ',';
        // Texts go through esc and numbers are written unquoted, giving
        // {"outs":[{...}],"variants":[{"kbps":N,"key":false}]}.
        s += "{\"id\":\"" + esc(o.id) + "\",\"name\":\"" + esc(o.name) + "\",\"state\":\"";
        s += o.state < 4 ? words[o.state] : "failed";
        s += "\",\"why\":\"" + esc(o.why) + "\",\"detail\":\"" + esc(o.detail) + "\",\"kbps\":" + std::to_string(o.kbps) +
             ",\"dropped\":" + std::to_string(o.dropped) + ",\"queueMs\":" + std::to_string(o.queue_ms) + "}";
    }
    s += "],\"variants\":[";
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) s += ',';
        s += "{\"kbps\":" + std::to_string(variants[i].first) + ",\"key\":" + (variants[i].second ? "true" : "false") + "}";
    }
    s += "]}";
    return s;
}

Streamer::Streamer(const Config& config, const Timing& timing) : inner_(std::make_shared<Inner>()) {
    // TLS is set up before any worker can open an RTMPS connection.
    conn::init_tls();
    const auto now = Clock::now();
    for (const VariantCfg& cfg : config.variants) {
        auto v = std::make_unique<Variant>();
        v->cfg = cfg;
        v->abr.last_congestion = now;
        inner_->variants.push_back(std::move(v));
    }
    inner_->audio_rate = config.audio_rate;
    inner_->audio_kbps = config.audio_kbps;
    inner_->timing = timing;
}

// Nothing is joined. Each detached worker holds its own shared_ptr to Inner and to its Out, so
// their state lives on after the Streamer is freed.
Streamer::~Streamer() {
    inner_->stopping.store(true);
    for (const auto& out : copy_outs()) {
        out->stop.store(true);
        out->wake.notify_all();
    }
}

std::vector<std::shared_ptr<Out>> Streamer::copy_outs() {
    std::lock_guard lock(inner_->outs_mu);
    return inner_->outs;
}

template <class Wanted>
void Streamer::hand_over(const Pkt& packet, Wanted wanted) {
    // The list is copied under its lock, so that no packet holds it while writing, into a vector
    // each calling thread keeps: it allocates only when the list has grown. Emptied before
    // returning, so that a removed destination is not kept alive by it.
    thread_local std::vector<std::shared_ptr<Out>> outs;
    {
        std::lock_guard lock(inner_->outs_mu);
        outs.assign(inner_->outs.begin(), inner_->outs.end());
    }
    for (const auto& out : outs) {
        // Indexing by cfg.variant stays in range because set_output rejects an out-of-range
        // variant before listing.
        if (wanted(*out)) out->push(packet, *inner_->variants[out->cfg.variant]);
    }
    outs.clear();
}

int Streamer::set_output(const OutputCfg& cfg) {
    // The variant is checked first, so an out-of-range variant returns 2 even when the URL is also
    // unusable.
    if (cfg.variant >= inner_->variants.size()) return 2;
    auto target = conn::Target::parse(cfg.url, cfg.key);
    if (!target) return 1;

    auto out = std::make_shared<Out>();
    out->cfg = cfg;
    out->target = std::move(*target);
    out->stat.last_at = Clock::now();
    std::shared_ptr<Out> replaced;
    {
        std::lock_guard lock(inner_->outs_mu);
        auto& outs = inner_->outs;
        // An id already listed with the same name, URL, key and variant, and a worker still
        // running, is left alone. If its worker has ended or never started, a fresh Out replaces
        // it, so repeating the call restarts a failed destination.
        const auto it = std::find_if(outs.begin(), outs.end(), [&](const auto& o) { return o->cfg.id == cfg.id; });
        if (it != outs.end()) {
            const OutputCfg& old = (*it)->cfg;
            if (old.name == cfg.name && old.url == cfg.url && old.key == cfg.key && old.variant == cfg.variant &&
                !(*it)->done.load()) {
                return 0;
            }
            replaced = *it;
            replaced->stop.store(true);
            outs.erase(it);
        }
        outs.push_back(out);
    }
    // Woken after the list lock is released: a worker waiting on its queue holds that lock only.
    if (replaced) {
        { std::lock_guard q(replaced->queue_mu); }
        replaced->wake.notify_all();
    }

    platform::thread::Started worker =
        platform::thread::start("stream-" + out->cfg.id, platform::thread::StartClass::as_starter, [inner = inner_, out] {
            try {
                run_out(inner, out);
            } catch (...) {
                // Nothing may leave a worker thread; the destination simply ends.
            }
            // Set however run_out ends. stop waits on it, and set_output uses it to decide whether
            // an identical config needs a restart.
            out->done.store(true);
        });
    if (worker.failure) {
        // No thread: the destination stays listed, and the same call may start it again.
        out->done.store(true);
        return 1;
    }
    // Never joined; stop learns that a worker has ended only through `done`.
    worker.thread.detach();
    return 0;
}

void Streamer::remove_output(std::string_view id) {
    std::shared_ptr<Out> removed;
    {
        std::lock_guard lock(inner_->outs_mu);
        auto& outs = inner_->outs;
        const auto it = std::find_if(outs.begin(), outs.end(), [&](const auto& o) { return o->cfg.id == id; });
        // An unknown id changes nothing.
        if (it == outs.end()) return;
        removed = *it;
        removed->stop.store(true);
        outs.erase(it);
    }
    { std::lock_guard q(removed->queue_mu); }
    removed->wake.notify_all();
}

void Streamer::audio_config(std::span<const std::uint8_t> config) {
    // A config shorter than 2 bytes is ignored and leaves the installed header as it was.
    if (config.size() < 2) return;
    install(inner_->audio_header_mu, inner_->audio_header, flv::aac_seq_header(config));
}

bool Streamer::video_config(std::uint32_t variant, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
    if (variant >= inner_->variants.size()) return false;
    auto body = flv::avc_seq_header(sps, pps);
    // When no header can be built from the SPS and PPS, false is returned and the installed header
    // stays.
    if (!body) return false;
    Variant& v = *inner_->variants[variant];
    install(v.video_header_mu, v.video_header, std::move(*body));
    return true;
}

void Streamer::video_annexb(std::uint32_t variant, std::int64_t pts, std::int64_t dts, std::span<const std::uint8_t> bytes) {
    const flv::Access access = flv::annexb(bytes);
    // A unit carrying both SPS and PPS installs them as the header before its frame is handed out,
    // so the header is in place before that frame.
    if (access.sps && access.pps) (void)video_config(variant, *access.sps, *access.pps);
    video(variant, pts, dts, access.key, access.data);
}

void Streamer::audio(std::int64_t ts, std::span<const std::uint8_t> frame) {
    if (frame.empty()) return;
    const Pkt packet{std::make_shared<const std::vector<std::uint8_t>>(flv::aac_frame(frame)), ts, pkt_audio};
    // Audio goes to every listed destination, whichever variant it carries.
    hand_over(packet, [&](const Out& out) { return out.cfg.variant < inner_->variants.size(); });
}

void Streamer::video(std::uint32_t variant, std::int64_t pts, std::int64_t dts, bool key,
                     std::span<const std::uint8_t> access_unit) {
    if (variant >= inner_->variants.size() || access_unit.empty()) return;
    // Composition offset pts - dts, limited to 0..10000 ms. For example, pts 1033 with dts 1000
    // gives 33, and a pts before its dts gives 0. The packet's own ts is the dts.
    const std::int64_t ct = std::clamp<std::int64_t>(ts_diff(pts, dts), 0, 10000);
    const Pkt packet{std::make_shared<const std::vector<std::uint8_t>>(flv::avc_frame(key, static_cast<std::int32_t>(ct), access_unit)),
                     dts, key ? pkt_key : pkt_video};
    hand_over(packet, [&](const Out& out) { return out.cfg.variant == variant; });
}

void Streamer::set_cap(std::uint32_t kbps) { inner_->cap.store(kbps); }

Poll Streamer::poll() {
    const auto now = Clock::now();
    const auto outs = copy_outs();
    // A variant is congested when any of its destinations is.
    std::vector<bool> congested(inner_->variants.size(), false);
    Poll poll;
    for (const auto& out : outs) {
        std::int64_t span = 0;
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(out->queue_mu);
            span = out->queue.span();
            // overflow is raised by push and cleared here, so each backlog purge counts as
            // congestion in one poll only. A queue that is open and spans more than 700 ms also
            // counts.
            if (out->queue.overflow || (out->queue.open && span > congested_ms)) {
                if (out->cfg.variant < congested.size()) congested[out->cfg.variant] = true;
            }
            out->queue.overflow = false;
            dropped = out->queue.dropped;
        }
        std::lock_guard lock(out->stat_mu);
        Stat& st = out->stat;
        const auto elapsed = since(now, st.last_at);
        // The rate is recomputed only after at least 500 ms, otherwise the previous figure is
        // reported. Example: 250000 bytes over 1 s gives 250000 × 8 / 1000 = 2000 kbps.
        if (elapsed >= std::chrono::milliseconds(500)) {
            const double seconds = std::chrono::duration<double>(elapsed).count();
            const double kbps = static_cast<double>(st.bytes_total - st.bytes_last) * 8.0 / 1000.0 / seconds;
            st.kbps = static_cast<std::uint32_t>(std::clamp(std::round(kbps), 0.0, 4294967295.0));
            st.bytes_last = st.bytes_total;
            st.last_at = now;
        }
        poll.outs.push_back(OutView{out->cfg.id, out->cfg.name, st.why, st.detail, dropped, span, st.kbps, st.state});
    }
    const std::uint32_t cap = inner_->cap.load();
    for (std::size_t i = 0; i < inner_->variants.size(); ++i) {
        Variant& v = *inner_->variants[i];
        float scale = 1.0f;
        {
            std::lock_guard lock(v.abr_mu);
            scale = v.abr.tick(congested[i], now);
        }
        // Example: a 6000 kbps variant at level 2 gives 0.55 × 6000 = 3300; a cap of 2500 lowers
        // that to 2500. At level 7 a 1000 kbps variant gives 100, raised to 150. The 150 floor
        // applies even above a lower cap.
        const float product = std::round(scale * static_cast<float>(v.cfg.kbps));
        std::uint32_t target = product <= 0.0f ? 0u
                               : static_cast<double>(product) >= 4294967295.0 ? 4294967295u
                                                                               : static_cast<std::uint32_t>(product);
        if (cap != 0) target = std::min(target, cap);
        target = std::max<std::uint32_t>(target, 150);
        // The keyframe request is cleared as it is read, so each request is reported once.
        poll.variants.emplace_back(target, v.key_request.exchange(false));
    }
    return poll;
}

void Streamer::stop() {
    inner_->stopping.store(true);
    const auto outs = copy_outs();
    for (const auto& out : outs) {
        out->stop.store(true);  // what an opening connection looks at
        { std::lock_guard q(out->queue_mu); }
        out->wake.notify_all();
    }
    const auto deadline = Clock::now() + inner_->timing.stop_wait;
    // Checks every 20 ms until all workers are done or the deadline passes; it returns the same
    // way in either case.
    while (Clock::now() < deadline) {
        if (std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o->done.load(); })) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string why_text(conn::FailKind kind, const std::string& name, bool failed) {
    using conn::FailKind;
    // Giving up after repeated drops gets its own text; every other kind of final failure is shown
    // as the key being refused.
    if (failed) {
        // A destination that kept dropping the stream is not said to have refused the key.
        if (kind == FailKind::dropped) return name + " dropped the stream every time -- check it";
        return name + " turned the key down -- check it";
    }
    switch (kind) {
    case FailKind::unreachable: return "cannot reach " + name + " -- trying again";
    case FailKind::address_refused: return name + " turned the address down -- check the server URL";
    case FailKind::key_refused: return name + " turned the key down -- check it";
    // dropped, stalled and stopped fall through to the generic "trying again" text below.
    case FailKind::dropped:
    case FailKind::stalled:
    case FailKind::stopped: break;
    }
    return name + " dropped the stream -- trying again";
}

}  // namespace pubwire
