/*
 * Runs one castwin session on a serial work queue. start checks capture permission, the AAC
 * encoder and the window, then opens the capture, whose frames and end are posted back onto the
 * queue. Each native frame is fitted to the wide and tall pictures and encoded at a millisecond
 * time taken from the clock pair, and ticks repeat the latest frame into skipped slots.
 * Destinations decide which pictures are wanted, and that in turn sets the capture size. Encoder
 * threads hand access units to the publisher through send until stop drains them and retires it.
 */
#include "sender.h"

#include <cmath>
#include <cstdio>

#include "platform/clock/clock.h"
#include "common/json_text/json_reader.h"

namespace castwin {

namespace cap = platform::capture;
namespace video = platform::video;
using json_text::JsonKind;
using json_text::JsonReader;
using json_text::JsonValue;

namespace {

// Rounds half away from zero into an i64; none when the value does not fit.
std::optional<std::int64_t> roundToI64(double v) {
    const double r = std::round(v);
    // ±9.2e18 sits just inside int64's range of about ±9.22e18, so the cast below cannot overflow;
    // NaN and infinities fail isfinite and give none.
    if (!std::isfinite(r) || r < -9.2e18 || r > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Only the integer kind counts: every other kind gives none. A negative value may have a magnitude
// up to 2^63, a positive one up to 2^63-1.
std::optional<std::int64_t> integerOf(const JsonValue& v) {
    if (v.kind != JsonKind::integer) return std::nullopt;
    // -(m-1)-1 reaches -2^63 without negating 2^63, which int64 cannot hold.
    if (v.negative) return v.magnitude > 9223372036854775808ull ? std::nullopt : std::optional<std::int64_t>(-static_cast<std::int64_t>(v.magnitude - 1) - 1);
    if (v.magnitude > 9223372036854775807ull) return std::nullopt;
    return static_cast<std::int64_t>(v.magnitude);
}

}  // namespace

std::pair<int, int> captureSize(const channel::Rect& rect, double scale) {
    const double pw = rect.width * scale, ph = rect.height * scale;
    double f = 1;
    // A single factor f keeps the proportions; it is the smaller of the two limits and never above
    // 1. For example, 3000x2000 points at scale 2 are 6000x4000 pixels, so f = min(1, 0.64, 0.54)
    // = 0.54. A side of 1 pixel or less sets no limit.
    if (pw > 1) f = std::min(f, 3840 / pw);
    if (ph > 1) f = std::min(f, 2160 / ph);
    auto side = [f](double p) {
        // Rounding half the side and then doubling makes every side even: 6000*0.54 gives 3240.
        // The 1e300 test crop comes to 2160 each way.
        const double v = std::round(p * f * 0.5) * 2;
        // !(v >= 3) also catches NaN and gives the floor of 2, as for a 0.5-point crop at scale 2.
        // The 3840 cap bounds the result.
        return !(v >= 3) ? 2 : static_cast<int>(std::min(v, 3840.0));
    };
    return {side(pw), side(ph)};
}

std::pair<int, int> takenSize(std::pair<int, int> window, const Picture& wide, const Picture& tall) {
    // The wide picture is tried first, so it decides when both are on "vt". A picture that is not
    // wanted, is on another scaler, or gets no place from placeOf is passed over.
    for (const Picture* p : {&wide, &tall}) {
        if (!p->wanted || p->how != "vt") continue;
        const auto place = placeOf(window.first, window.second, p->width_, p->height_);
        if (place) return {place->width, place->height};
    }
    return window;
}

std::optional<Status> readStatus(std::string_view text) {
    JsonReader r(text);
    if (!r.begin_object()) return std::nullopt;
    Status status;
    bool first = true, done = false;
    std::string name;
    while (r.next_member(first, name, done)) {
        first = false;
        r.skip_space();
        const std::size_t start = r.offset();
        // Only an array value for "variants" is parsed here. start is taken after the spaces, so
        // the copied text of every other member begins at the value itself.
        if (name == "variants" && r.peek() == '[') {
            r.take('[');
            std::vector<Status::Variant> variants;
            bool firstElement = true;
            for (;;) {
                r.skip_space();
                if (r.take(']')) break;
                if (!firstElement && !r.take(',')) return std::nullopt;
                firstElement = false;
                r.skip_space();
                Status::Variant v;
                // An element that is not an object still adds a Variant with no rate and no key
                // asked. This keeps element i as variant i.
                if (r.peek() == '{') {
                    r.begin_object();
                    bool f2 = true, d2 = false;
                    std::string key;
                    while (r.next_member(f2, key, d2)) {
                        f2 = false;
                        JsonValue value;
                        if (!r.read_value(value)) return std::nullopt;
                        if (key == "kbps") v.kbps = integerOf(value);
                        // key is true only for a JSON true. Any other value leaves it false, and a
                        // later duplicate key overrides an earlier one.
                        if (key == "key") v.key = value.kind == JsonKind::boolean && value.boolean;
                    }
                    // d2 is set only when the element's closing brace was reached; a cut element
                    // makes the whole status none.
                    if (!d2) return std::nullopt;
                } else {
                    JsonValue skip;
                    if (!r.read_value(skip)) return std::nullopt;
                }
                variants.push_back(v);
            }
            status.variants = std::move(variants);
            continue;
        }
        JsonValue value;
        if (!r.read_value(value)) return std::nullopt;
        // A "variants" member that is not an array is still read, to keep the reader in step, and
        // it clears any variants read before it.
        if (name == "variants") {
            status.variants.clear();
            continue;
        }
        // members is built as comma-separated member text without braces, so onPoll can splice it
        // in after its own first member.
        if (!status.members.empty()) status.members.push_back(',');
        channel::appendString(status.members, name);
        status.members.push_back(':');
        // The slice runs from the value's start to value.end, so it keeps the value's spelling
        // exactly, as in [{"id":"a","state":"live"}].
        status.members.append(text.substr(start, value.end - start));
    }
    if (!done) return std::nullopt;
    r.skip_space();
    // Any text after the closing brace makes the status none.
    if (!r.at_end()) return std::nullopt;
    return status;
}

std::optional<Destination> readDestination(std::string_view payload) {
    JsonReader r(payload);
    if (!r.begin_object()) return std::nullopt;
    std::optional<std::string> id, base, key, name;
    bool tall = false;
    bool first = true, done = false;
    std::string member;
    while (r.next_member(first, member, done)) {
        first = false;
        JsonValue v;
        if (!r.read_value(v)) return std::nullopt;
        // A text holding NUL cannot reach the publisher's C strings whole: it counts as missing.
        const bool text = v.kind == JsonKind::string && !hasNul(v.text);
        // A later duplicate member replaces an earlier one, and a duplicate that is not text
        // clears it. So {"id":1} leaves id missing.
        auto set = [&](std::optional<std::string>& field) { field = text ? std::optional<std::string>(v.text) : std::nullopt; };
        if (member == "id") set(id);
        else if (member == "base") set(base);
        else if (member == "key") set(key);
        else if (member == "name") set(name);
        else if (member == "tall") tall = v.kind == JsonKind::boolean && v.boolean;
    }
    r.skip_space();
    // id, base and key are required; tall is true only for a JSON true. name falls back to id when
    // it is missing or not text, as with "name":5.
    if (!done || !r.at_end() || !id || !base || !key) return std::nullopt;
    return Destination{*id, *base, *key, name ? *name : *id, tall};
}

// wide is variant 0 at 1920x1080 and tall is variant 1 at 1080x1920; both hand their encoded units
// to send. The timeline passes each sound block to soundOut together with the publisher. sendTo_
// can copy h_ because h_ is declared, and so initialised, before it.
Sender::Sender(const Options& options, std::unique_ptr<Publisher> publisher, std::unique_ptr<CaptureSeam> capture,
               platform::queue::Queue& q, Exit exit)
    : wide(0, 1920, 1080, options.wideKbps, options, [this](std::uint32_t v, const video::AccessUnit& u) { send(v, u); }),
      tall(1, 1080, 1920, options.tallKbps, options, [this](std::uint32_t v, const video::AccessUnit& u) { send(v, u); }),
      timeline(options.rate, [this](std::span<const float> block) { soundOut.encode(block, h_.get()); }),
      soundOut(options.rate, options.audioKbps), options_(options), q_(q), exit_(std::move(exit)),
      h_(std::move(publisher)), sendTo_(h_.get()), capture_(std::move(capture)), crop_(options.firstCrop) {}

// The capture is stopped first, so no new frames arrive while the pictures complete. This happens
// whether or not stop ran before.
Sender::~Sender() {
    if (capture_) capture_->stop();
    wide.complete();
    tall.complete();
}

void Sender::start() {
    // A start after stop does nothing.
    if (stopping) return;
    if (!h_) {
        channel::fail("the sender would not start", false);
        return exit_(channel::exitNoStart);
    }
    std::string why;
    if (!capture_->access(why)) {
        channel::fail("the Mac's Screen Recording permission is not given to this app", true);
        return exit_(channel::exitAccess);
    }
    if (!soundOut.open(*h_)) {
        char rate[64];
        // trunc and then %.0f print the rate as whole hertz, so 12345 Hz reads "12345".
        std::snprintf(rate, sizeof rate, "%.0f", std::trunc(options_.rate));
        channel::fail(std::string("this Mac's AAC encoder would not open at ") + rate + " Hz", false);
        return exit_(channel::exitNoStart);
    }
    // The checks run in a fixed order: publisher, access, AAC encoder, window, then the capture in
    // openCapture. Each has its own exit code, and the first to fail ends start.
    const auto window = capture_->find(options_.windowID);
    if (!window) {
        channel::fail("the booth's window was not found (" + std::to_string(options_.windowID) + ")", false);
        return exit_(channel::exitNoWindow);
    }
    win_ = window;
    openCapture(*window);
}

cap::Config Sender::configuration() const {
    // Without a crop the whole window is taken, at origin 0,0 of its own frame.
    const channel::Rect rect = crop_ ? *crop_ : channel::Rect{0, 0, win_->frame.width, win_->frame.height};
    const auto [w, h] = takenSize(captureSize(rect, capture_->scale()), wide, tall);
    cap::Config config;
    config.width = w;
    config.height = h;
    // source is set only with a crop; otherwise no source rectangle is given.
    if (crop_) config.source = cap::Rect{crop_->x, crop_->y, crop_->width, crop_->height};
    // This is half a millisecond under the frame period: at 30 fps, (1/30 - 0.0005) s is 32833333
    // ns.
    config.minIntervalNs = static_cast<std::uint64_t>((1.0 / static_cast<double>(options_.fps) - 0.0005) * 1e9);
    config.depth = 5;
    return config;
}

void Sender::openCapture(const cap::Window& window) {
    const double frame[4] = {window.frame.x, window.frame.y, window.frame.width, window.frame.height};
    channel::emit(channel::Event("window").numbers("frame", frame).boolean("onScreen", window.onScreen));
    // The wide encoder is opened before any capture starts. Its error text ends the session with
    // exitNoStart.
    if (auto text = wide.openEncoder()) {
        channel::fail(*text, false);
        return exit_(channel::exitNoStart);
    }
    const cap::Config config = configuration();
    std::string why;
    bool declined = false;
    // Frames arrive on the capture's side and are posted onto the queue, as is the capture's end
    // (captureEnded). The stopping check runs when the posted work is taken, so frames posted
    // before stop are dropped.
    const bool started = capture_->start(
        options_.windowID, config,
        [this](cap::Frame f) {
            q_.post([this, picture = std::move(f.picture), pts = f.ptsNs]() mutable {
                if (!stopping) onNative(std::move(picture), static_cast<double>(pts));
            });
        },
        [this](const std::string& reason) { q_.post([this, reason] { captureEnded(reason); }); }, why, declined);
    if (!started) {
        channel::fail("the capture would not start: " + why, declined);
        return exit_(channel::exitNoCapture);
    }
    capturing_ = true;
    // taken_ lets refreshWanted skip a capture update when the size is unchanged.
    taken_ = {config.width, config.height};
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.1f", capture_->scale());
    channel::diagnose("the window is taken at " + std::to_string(config.width) + "x" + std::to_string(config.height) +
                      " (its points x " + scale + ") and brought to each picture's size here");
    // The opened event reports only the wide picture's size and hardware flag.
    channel::emit(channel::Event("opened")
                      .integer("width", wide.width_)
                      .integer("height", wide.height_)
                      .text("codec", "h264")
                      .integer("fps", options_.fps)
                      .boolean("hardware", wide.hardware));
    // Timers start only once the capture is running. refreshWanted then applies any destinations
    // set before start.
    startTimers();
    refreshWanted();
}

void Sender::startTimers() {
    if (!runTimers) return;
    // At 30 fps this gives one tick every 33333333 ns.
    const auto interval = static_cast<std::uint64_t>(1000000000 / options_.fps);
    tick_ = q_.add_timer(interval, [this] { onTick(); }, 1, 1000000);
    // Polls the publisher's status every 250 ms.
    pollTimer_ = q_.add_timer(250000000, [this] { onPoll(); }, 250000000, 0);
}

void Sender::act(channel::Frame&& frame) {
    struct Visit {
        Sender& s;
        void operator()(channel::ClockFrame& c) {
            // Taken, such a pair would leave no picture a time; the clock in force stays.
            if (!c.pair.usable()) return channel::diagnose(channel::clockRefused("castwin", c.pair));
            // A usable pair replaces the clock in force; ctxStart is left as it was.
            s.clock = c.pair;
            // A still window's one complete frame may have come before the clock, untimed.
            if (!s.ctxStart && s.capturing_) s.capture_->refresh();
        }
        void operator()(channel::SoundFrame& f) { s.onAudio(std::move(f.samples), f.at); }
        void operator()(channel::StopFrame&) { s.stop(); }
        void operator()(channel::SetOutputFrame& f) { s.setOutput(f.payload); }
        void operator()(channel::RemoveOutputFrame& f) { s.removeOutput(f.id); }
        void operator()(channel::CapFrame& f) {
            // The cap is passed on only while a publisher is held; after stop, h_ is empty.
            if (s.h_) s.h_->setCap(f.kbps);
        }
        void operator()(channel::CropFrame& f) { s.setCrop(f.rect); }
        // A ping needs no action.
        void operator()(channel::PingFrame&) {}
    };
    std::visit(Visit{*this}, frame);
}

void Sender::onAudio(std::vector<float> samples, double at) {
    // Sound that arrives after stop is dropped.
    if (stopping) return;
    timeline.onAudio(std::move(samples), at);
}

void Sender::refreshWanted() {
    bool want[2] = {false, false};
    // One destination of an orientation is enough to want that picture.
    for (const auto& [id, isTall] : outs) want[isTall ? 1 : 0] = true;
    Picture* pictures[2] = {&wide, &tall};
    for (int i = 0; i < 2; ++i) {
        Picture& p = *pictures[i];
        bool now = want[i];
        if (now && !p.wanted) {
            // A newly wanted picture must begin with a keyframe, and it drops any frame fitted
            // while it was off.
            p.forceKey = true;
            p.latest.reset();
            // The picture starts from a frame of its own, even of a window that never changes.
            if (capturing_) capture_->refresh();
            p.openLater();  // the work queue does not wait for it: see takeSessions
        }
        // A picture that is turned off is only marked unwanted; its session stays, as the tests
        // check.
        p.wanted = now;
    }
    // Frames at the size the pictures now take them at (takenSize).
    if (capturing_ && win_) {
        const cap::Config config = configuration();
        // The capture is reconfigured only when the taken size actually changes.
        if (std::make_pair(config.width, config.height) != taken_) {
            taken_ = {config.width, config.height};
            capture_->update(config);
        }
    }
}

std::optional<std::int64_t> Sender::takeMs(double t, bool starting) {
    if (stopping || !clock) return std::nullopt;
    const double ctx = clock->toCtx(t);
    // A time the clock cannot map gives none.
    if (!std::isfinite(ctx)) return std::nullopt;
    // Only a frame (starting true) fixes ctxStart and begins the sound timeline; ticks get none
    // until then. With the tests' pair {100.0, 5e9}, a frame at 5e9 gives ctxStart 100 and 0 ms,
    // and one at 5.12e9 gives 120 ms.
    if (!ctxStart) {
        if (!starting) return std::nullopt;
        ctxStart = ctx;
        timeline.begin(ctx);
    }
    return roundToI64((ctx - *ctxStart) * 1000);
}

void Sender::takeSessions() {
    for (Picture* p : {&wide, &tall}) {
        // Pictures whose session is pending or already made pass on; only a failed session is
        // reported and unwanted.
        if (p->takeOpened() != Picture::Opened::failed) continue;
        channel::fail(std::string("the ") + p->word() + " picture would not open: " + p->noEncoderText(), false);
        p->wanted = false;
    }
}

void Sender::fill(Picture& p, std::int64_t ms, int most) {
    // Nothing is filled before the first encode (lastMs < 0), without a latest frame, or across a
    // gap over 500 ms. In those cases the next encode simply jumps to ms.
    if (!p.wanted || !p.hasSession() || !p.latest || p.lastMs < 0 || ms - p.lastMs > 500) return;
    // Repeats go in while the gap exceeds one and a half slots. With 33 ms slots the threshold is
    // 49: lastMs 1000 and ms 1120 give repeats at 1033, 1066 and 1099, which leaves a gap of 21.
    const std::int64_t threshold = options_.slotMs + options_.slotMs / 2;
    // most caps the repeats: a 400 ms gap stops after 8, at lastMs 1264.
    for (int n = 0; n < most && ms - p.lastMs > threshold; ++n) {
        p.encode(p.lastMs + options_.slotMs);
        p.again = channel::bump(p.again);
    }
}

void Sender::onNative(video::Picture frame, double ptsNs) {
    // Sessions made off the queue are installed first, so a newly wanted picture can encode this
    // very frame.
    takeSessions();
    // The frame is kept so onTick can fit a picture that has no latest frame yet.
    lastNative_ = frame;
    const double now = channel::hostNowNs();
    const auto ms = takeMs(ptsNs, true);
    const double lateMs = (now - ptsNs) / 1e6;
    for (Picture* p : {&wide, &tall}) {
        if (!p->wanted) continue;
        video::Picture fitted = p->fit(frame);
        if (!fitted) continue;
        p->captured = channel::bump(p->captured);
        p->lateSum += lateMs;
        p->lateMax = std::max(p->lateMax, lateMs);
        // Before the clock arrives, frames are only fitted and kept; nothing is encoded.
        if (!ms) {
            p->latest = std::move(fitted);
            continue;
        }
        // Slots skipped since the last encode are filled with the previous frame before this one
        // replaces it.
        fill(*p, *ms, 8);
        p->latest = std::move(fitted);
        p->encode(*ms);
    }
}

void Sender::onTick() {
    if (stopping) return;
    takeSessions();
    // Ticks look holdNs back from now and pass starting false, so they can never start the
    // timeline.
    const auto ms = takeMs(channel::hostNowNs() - options_.holdNs, false);
    if (!ms) return;
    for (Picture* p : {&wide, &tall}) {
        if (!p->wanted || !p->hasSession()) continue;
        // A picture turned on since the last frame is fitted from the last native frame.
        if (!p->latest && lastNative_) p->latest = p->fit(lastNative_);
        if (!p->latest) continue;
        // With nothing encoded yet, or a gap over 500 ms, the latest frame is encoded at the
        // tick's own time. Otherwise at most three repeats fill skipped slots.
        if (p->lastMs < 0 || *ms - p->lastMs > 500) {
            p->encode(*ms);
            p->again = channel::bump(p->again);
        } else {
            fill(*p, *ms, 3);
        }
    }
}

void Sender::setOutput(std::string_view payload) {
    const auto d = readDestination(payload);
    // A payload that does not parse is dropped without any event.
    if (!d) return;
    // 0 means accepted. 2 is refused as "picture", and any other answer, or having no publisher at
    // all, is refused as "address".
    const std::int32_t r = h_ ? h_->setOutput(d->id, d->name, d->base, d->key, d->tall ? 1 : 0) : 1;
    if (r != 0) {
        channel::emit(channel::Event("refused").text("id", d->id).text("why", r == 2 ? "picture" : "address"));
        return;
    }
    // Only accepted destinations enter outs; the same id again replaces its orientation.
    outs[d->id] = d->tall;
    refreshWanted();
}

void Sender::removeOutput(const std::string& id) {
    // The publisher is told even of an id that was never added.
    if (h_) h_->removeOutput(id);
    outs.erase(id);
    refreshWanted();
}

void Sender::setCrop(std::optional<channel::Rect> rect) {
    // A crop set before the capture runs is dropped, not kept for later.
    if (!win_ || !capturing_) return;
    if (rect == crop_) return;
    crop_ = rect;
    // Every changed crop updates the capture, even when the frame size stays the same.
    const cap::Config config = configuration();
    taken_ = {config.width, config.height};
    capture_->update(config);
}

void Sender::onPoll() {
    if (stopping || !h_) return;
    // A status that fails to parse is ignored and is not counted in polls.
    const auto status = readStatus(h_->poll());
    if (!status) return;
    Picture* pictures[2] = {&wide, &tall};
    // Variant 0 feeds wide and variant 1 feeds tall; any further variants are ignored.
    for (std::size_t i = 0; i < 2 && i < status->variants.size(); ++i) {
        const auto& v = status->variants[i];
        if (v.kbps) pictures[i]->setRate(*v.kbps);
        if (v.key) pictures[i]->forceKey = true;
    }
    polls = channel::bump(polls);
    // Only every fourth parsed status writes a stream line.
    if (polls % 4 != 0) return;
    auto figures = [](const Picture& p) {
        return channel::Object()
            .integer("kbps", p.kbps)
            .integer("captured", p.captured)
            .integer("encoded", p.encoded.load(std::memory_order_relaxed))
            .boolean("on", p.wanted)
            .json();
    };
    // The line is assembled by hand so the publisher's own members follow "t" as their source
    // text.
    std::string line = "{\"t\":\"stream\"";
    if (!status->members.empty()) line += "," + status->members;
    line += ",\"wide\":" + figures(wide) + ",\"tall\":" + figures(tall) + ",\"sound\":" + std::to_string(soundOut.sent()) + "}";
    channel::emitLine(line);
}

void Sender::captureEnded(const std::string& why) {
    if (stopping) return;
    channel::fail("the capture stopped: " + why, false);
    stop();
}

std::string Sender::pictureFigures(const Picture& p) const {
    const std::int64_t encoded = p.encoded.load(std::memory_order_relaxed);
    channel::Object o;
    o.integer("captured", p.captured)
        .integer("encoded", encoded)
        .integer("again", p.again)
        .integer("moved", p.moved)
        .integer("movedMaxMs", p.movedMax)
        .text("rc", p.rateMode)
        .text("scale", p.how);
    // Both averages report 0 when there is nothing to divide by: no scaler runs, or no captured
    // frames.
    if (p.shrink.runs > 0) {
        o.number("scaleGpuMs", hundredths(p.shrink.gpuMs / static_cast<double>(p.shrink.runs)));
    } else {
        o.integer("scaleGpuMs", 0);
    }
    if (!p.shrink.recent.empty()) {
        o.number("scaleNeedsMs", hundredths(p.shrink.quickest()));
    } else {
        o.integer("scaleNeedsMs", 0);
    }
    o.integer("kbps", p.kbps)
        .integer("kbpsLow", p.kbpsLow == std::numeric_limits<std::int64_t>::max() ? p.kbps : p.kbpsLow);
    if (p.captured > 0) {
        o.integer("lateMs", roundToI64(p.lateSum / static_cast<double>(p.captured)).value_or(0));
    } else {
        o.integer("lateMs", 0);
    }
    o.integer("lateMaxMs", roundToI64(p.lateMax).value_or(0));
    return o.json();
}

void Sender::stop() {
    // A second stop does nothing, so there is exactly one stopped event and one exit.
    if (stopping) return;
    stopping = true;
    // A timer id of 0 means no timer was added, as when runTimers is off.
    if (tick_ != 0) q_.cancel_timer(tick_);
    if (pollTimer_ != 0) q_.cancel_timer(pollTimer_);
    if (capturing_) capture_->stop();
    capturing_ = false;
    // Every frame handed in reaches the publisher before it stops.
    wide.complete();
    tall.complete();
    // sendTo_ is cleared only after both pictures have completed, so send sees it change only once
    // nothing more is handed in.
    sendTo_ = nullptr;
    if (h_) h_->stop();
    retired_ = std::move(h_);  // stopped: nothing reaches it any more
    const auto& c = timeline.counters();
    const std::string sound = channel::Object()
                                  .integer("frames", soundOut.sent())
                                  .integer("lead", c.lead)
                                  .integer("fills", c.fills)
                                  .integer("filled", c.filled)
                                  .integer("trims", c.trims)
                                  .integer("trimmed", c.trimmed)
                                  .json();
    const std::string stats = channel::Object().raw("wide", pictureFigures(wide)).raw("tall", pictureFigures(tall)).raw("sound", sound).json();
    channel::emit(channel::Event("stopped")
                      .integer("wide", wide.encoded.load(std::memory_order_relaxed))
                      .integer("tall", tall.encoded.load(std::memory_order_relaxed))
                      .integer("sound", soundOut.sent())
                      .raw("stats", stats));
    // exit_ runs last, after the stopped event has been written.
    exit_(channel::exitDone);
}

void Sender::send(std::uint32_t variant, const video::AccessUnit& unit) {
    Publisher* p = sendTo_;
    // After stop, sendTo_ is null and any late unit is dropped.
    if (p == nullptr) return;
    // A keyframe carrying both SPS and PPS sends the video config for its variant first.
    if (unit.key && !unit.sps.empty() && !unit.pps.empty()) p->videoConfig(variant, unit.sps, unit.pps);
    // The unit's ms is passed as both of the publisher's times.
    p->video(variant, unit.ms, unit.ms, unit.key, unit.data);
}

}  // namespace castwin
