#pragma once
// The publisher behind the C interface: picture variants with their sequence headers and
// bit-rate ladders, the destinations with their queues and status, and the poll that turns it
// all into the status text. Locks: the destination list, the audio header, each variant's video
// header and ladder, each destination's connection, queue and status. Only the connection's lock
// is held while taking another (the queue, a header); no other operation holds two at once.
//
// A packet goes to a destination one of two ways. When the destination's queue is empty, its
// connection has nothing left to write and no worker holds it, the caller's thread writes the
// packet itself with one non-blocking write, and whatever the socket did not take at once is
// left to the worker. Otherwise the packet is queued and the worker, woken only if it was
// waiting, writes everything queued in one gathered write. Either way a packet is written as
// soon as it comes, never held back for a later one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conn/conn.h"
#include "conn/target.h"

namespace pubwire {

using Clock = std::chrono::steady_clock;
// One packet's bytes, made once and shared by every destination's queue and connection.
using Body = chunk::Shared;

// The worker's timings. The defaults are the product's; tests shorten them.
struct Timing {
    conn::Limits limits;
    std::chrono::milliseconds first_backoff{2000};  // the wait after a failure; doubles after each
    std::chrono::milliseconds backoff_limit{15000};  // next wait = 2 x min(wait, this): 2, 4, 8, 16, 30, 30 s
    std::chrono::milliseconds live_after{4000};    // a session with a keyframe written is live this long after it began
    std::chrono::milliseconds pass_wait{100};      // longest wait for packets in one pass
    std::chrono::milliseconds stop_tick{50};       // how often stop flags are looked at while waiting
    std::chrono::milliseconds stop_wait{2000};     // how long Streamer::stop waits for workers
};

struct VariantCfg {
    std::uint32_t width = 0, height = 0, fps = 0, kbps = 0;
};

struct Config {
    std::vector<VariantCfg> variants;  // one or two
    std::uint32_t audio_rate = 48000;
    std::uint32_t audio_kbps = 128;
};

struct OutputCfg {
    std::string id, name, url, key;
    std::uint32_t variant = 0;
};

// The bit-rate ladder of one picture variant: falls one level per congested poll (at most one
// every 4 s), climbs one level per 20 s without congestion.
struct Abr {
    std::optional<Clock::time_point> last_step;
    int level = 0;  // 0..7
    Clock::time_point last_congestion;

    float tick(bool congested, Clock::time_point now);
};

inline constexpr float ladder_scale[8] = {1.0f, 0.75f, 0.55f, 0.4f, 0.28f, 0.2f, 0.14f, 0.1f};

struct Variant {
    VariantCfg cfg;
    std::mutex video_header_mu;
    Body video_header;
    std::mutex abr_mu;
    Abr abr;
    std::atomic<bool> key_request{false};
};

// a - b for two of the caller's timestamps, which may be anything the interface allows: taken
// exactly and limited to the 64-bit range, so that two extreme times compare as far apart
// instead of overflowing.
[[nodiscard]] constexpr std::int64_t ts_diff(std::int64_t a, std::int64_t b) noexcept {
    const __int128 diff = static_cast<__int128>(a) - b;
    return static_cast<std::int64_t>(std::clamp<__int128>(diff, INT64_MIN, INT64_MAX));
}

enum PktKind : std::uint8_t { pkt_video = 0, pkt_key = 1, pkt_audio = 2 };

struct Pkt {
    Body body;
    std::int64_t ts = 0;  // ms: decode time of video, time of audio
    std::uint8_t kind = pkt_video;
};

struct Queue {
    std::deque<Pkt> packets;
    std::uint64_t dropped = 0;
    bool open = false;
    bool wait_key = true;
    bool overflow = false;
    bool waiting = false;  // the worker waits for packets: the next one wakes it, later ones need not

    // Back ts minus front ts (limited to the 64-bit range); 0 when empty.
    [[nodiscard]] std::int64_t span() const noexcept {
        return packets.empty() ? 0 : ts_diff(packets.back().ts, packets.front().ts);
    }
};

enum OutState : std::uint8_t { state_starting = 0, state_live = 1, state_retry = 2, state_failed = 3 };

struct Stat {
    std::string why, detail;
    Clock::time_point last_at;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_last = 0;
    std::uint32_t kbps = 0;
    std::uint8_t state = state_starting;
};

// Video that runs this far ahead of the oldest queued video is thrown away up to the next keyframe.
inline constexpr std::int64_t video_backlog_ms = 1500;
// No queue holds more than this span of media.
inline constexpr std::int64_t queue_window_ms = 4000;
// A queue spanning more than this makes its picture congested.
inline constexpr std::int64_t congested_ms = 700;

struct Out;
struct Inner;

// What one session has written: the stream times count from its first keyframe, never go back
// on a track, and follow the headers last sent.
struct Session {
    bool keyframe_written = false;
    bool based = false;
    std::int64_t base = 0;
    std::uint32_t last_video = 0;
    std::uint32_t last_audio = 0;
    Body sent_video, sent_audio;
    // Audio that came before the first keyframe, oldest first. The encoder's keyframe reaches
    // the queue later than the sound of the same moment (a picture takes longer to encode), so
    // the sound from the keyframe's time on is written behind it instead of being lost.
    std::deque<Pkt> early_audio;
};
// Early audio kept per session: about 2.7 s of AAC at 48 kHz, more than a keyframe ever lags.
inline constexpr std::size_t early_audio_most = 128;

// An open session: its connection and what was written on it. Used only under the destination's
// `send_mu`, by its worker or by a caller's thread.
struct Writer {
    conn::Conn& conn;
    Inner& inner;
    Out& out;
    Variant& variant;
    Session session;
    std::optional<conn::ConnFail> failed;  // a caller's write failed: the worker ends the session

    // Headers that changed since they were last sent; called before the packets that follow them.
    void write_headers();
    // The packet at its stream time, or nothing for a packet before the base (a video packet not
    // written is counted as dropped and a keyframe is asked for). Audio before the first
    // keyframe waits for it, and what of it falls at or after the keyframe's time follows it.
    void write(const Pkt& packet);
    // Nothing queued in the connection and nothing failed: a caller may write.
    [[nodiscard]] bool idle() const noexcept { return !failed && !conn.pending(); }
};

struct Out {
    OutputCfg cfg;
    conn::Target target;
    // Held by whoever writes to the connection: the worker for a whole pass (which may wait for
    // the socket), a caller's thread only when it gets it without waiting.
    std::mutex send_mu;
    Writer* writer = nullptr;  // under send_mu: the open session of a plain TCP connection
    std::mutex queue_mu;
    Queue queue;
    std::condition_variable wake;
    // A caller's write left bytes queued in the connection, or failed: the worker takes over.
    std::atomic<bool> handed_over{false};
    std::mutex stat_mu;
    Stat stat;
    // Raised when the destination is removed or replaced, and by every stop of the publisher
    // (after `Inner::stopping`, for a destination listed then; one listed later sees `stopping`
    // before it first connects), so that a connection being opened gives up at its next look.
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};

    // Caller's threads: admits one packet (keyframe gate, backlog limits), then writes it at once
    // when nothing is ahead of it, or queues it and wakes the worker if it waits. Never waits for
    // the worker or the socket.
    void push(Pkt packet, Variant& variant);
    // Worker: replaces the state and its texts.
    void set(std::uint8_t state, std::string why, std::string detail);
};

struct Inner {
    std::vector<std::unique_ptr<Variant>> variants;
    std::mutex audio_header_mu;
    Body audio_header;
    std::mutex outs_mu;
    std::vector<std::shared_ptr<Out>> outs;
    std::uint32_t audio_rate = 0;
    std::uint32_t audio_kbps = 0;
    std::atomic<std::uint32_t> cap{0};
    std::atomic<bool> stopping{false};
    Timing timing;

    [[nodiscard]] bool is_stopping(const Out& out) const noexcept { return stopping.load() || out.stop.load(); }
};

struct OutView {
    std::string id, name, why, detail;
    std::uint64_t dropped = 0;
    std::int64_t queue_ms = 0;
    std::uint32_t kbps = 0;
    std::uint8_t state = state_starting;
};

struct Poll {
    std::vector<OutView> outs;
    std::vector<std::pair<std::uint32_t, bool>> variants;  // target kbps, keyframe request

    [[nodiscard]] std::string json() const;
};

// Text escaped for a JSON string as json_text writes every program's strings (without quotes).
[[nodiscard]] std::string esc(std::string_view text);

class Streamer {
public:
    explicit Streamer(const Config& config, const Timing& timing = {});
    // Freeing: raises the stop flag and wakes every worker, without waiting.
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // 0 started or unchanged, 1 rejected, 2 variant out of range.
    int set_output(const OutputCfg& cfg);
    void remove_output(std::string_view id);
    void audio_config(std::span<const std::uint8_t> config);
    bool video_config(std::uint32_t variant, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
    void video_annexb(std::uint32_t variant, std::int64_t pts, std::int64_t dts, std::span<const std::uint8_t> bytes);
    void audio(std::int64_t ts, std::span<const std::uint8_t> frame);
    void video(std::uint32_t variant, std::int64_t pts, std::int64_t dts, bool key, std::span<const std::uint8_t> access_unit);
    void set_cap(std::uint32_t kbps);
    [[nodiscard]] Poll poll();
    // Stops every worker, waiting at most Timing::stop_wait for them to end.
    void stop();

    [[nodiscard]] const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

private:
    std::vector<std::shared_ptr<Out>> copy_outs();
    // Hands one packet to every listed destination that `wanted` accepts.
    template <class Wanted>
    void hand_over(const Pkt& packet, Wanted wanted);

    std::shared_ptr<Inner> inner_;
};

// The worker's whole life for one destination (runs on its "stream-" thread).
void run_out(const std::shared_ptr<Inner>& inner, const std::shared_ptr<Out>& out);

// Status texts shown for a failure of the given kind; `failed` when the worker gives up.
[[nodiscard]] std::string why_text(conn::FailKind kind, const std::string& name, bool failed);

}  // namespace pubwire
