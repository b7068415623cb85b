/*
 * Mixes one audio block from the decks to an interleaved device buffer through a fixed chain:
 * input buses, channel strips, the dry bus, the beat effect, the sends or pedals, the master
 * isolator and limiter with its meters, the output buses, then device output. process() sets the
 * block length n_ and start time t0_ that every later stage reads. The stages share the bus
 * buffers and the scratch buffers in work_, so each stage may overwrite the scratch left by the
 * one before. Reports collect in a fixed queue that is emptied at the start of each block. Gains
 * come from parameters, applied either as one flat value or as a per-sample block.
 */
#include "graph/mixer.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

namespace auralith::graph {

namespace {

using params::SingleGain;
using params::StripGain;

// There is one input bus per strip, so a deck routed past the last strip falls back to bus 0.
constexpr std::size_t bus_count = Mixer::strip_count;

// For n == 0 the loop never runs, so an empty block counts as all zero.
[[nodiscard]] bool all_zero(const float* g, std::size_t n) noexcept {
    // A NaN compares unequal to 0, so a NaN gain counts as present.
    for (std::size_t i = 0; i < n; ++i) {
        if (g[i] != 0.0f) return false;
    }
    return true;
}

// The block loops. A full block runs with the constant count 128, which even the compiler's
// cheapest vectoriser takes (it will neither version a loop for overlap nor add a tail for an
// unknown count); the pointers are __restrict because no two buses share storage. Each sample
// is the same 32-bit product and sum, in the same order, whatever the count or the vector
// width, so the bits never depend on which loop ran.
using FullBlock = std::integral_constant<std::size_t, Mixer::block_frames>;

// Body has to be a generic lambda because it is instantiated twice: once with FullBlock, whose
// value converts implicitly to std::size_t in each loop's i < n test, and once with a plain
// runtime count.
template <class Body>
void for_block(std::size_t n, Body body) noexcept {
    if (n == Mixer::block_frames) {
        body(FullBlock{});
    } else {
        body(n);
    }
}

// d += s × g, the product first.
template <class Count>
void mul_add(float* __restrict d, const float* __restrict s, const float* __restrict g, Count n) noexcept {
    // The pointer form of g is picked when the gain is a per-sample block, and the float form
    // below when it is flat; gain_add and gain_set choose between them by G.
    for (std::size_t i = 0; i < n; ++i) d[i] += s[i] * g[i];
}

template <class Count>
void mul_add(float* __restrict d, const float* __restrict s, float g, Count n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] += s[i] * g;
}

// d = s × g.
template <class Count>
void mul_set(float* __restrict d, const float* __restrict s, const float* __restrict g, Count n) noexcept {
    // d and s are __restrict, so they must not be the same buffer; gain_set sends that case to
    // mul_in_place.
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i] * g[i];
}

template <class Count>
void mul_set(float* __restrict d, const float* __restrict s, float g, Count n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i] * g;
}

// d ×= g, for a bus scaled in place.
template <class Count>
void mul_in_place(float* __restrict d, const float* __restrict g, Count n) noexcept {
    // This form has no separate source pointer, so scaling a bus onto itself never passes one
    // buffer through two __restrict pointers.
    for (std::size_t i = 0; i < n; ++i) d[i] *= g[i];
}

template <class Count>
void mul_in_place(float* __restrict d, float g, Count n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] *= g;
}

// This is a unit-gain sum with no multiply, used where a signal joins a bus with no parameter.
template <class Count>
void sum_into(float* __restrict d, const float* __restrict s, Count n) noexcept {
    for (std::size_t i = 0; i < n; ++i) d[i] += s[i];
}

// dst += src × g in 32-bit arithmetic, the product first. G is a per-sample block or one
// value for a flat one.
template <class G>
void gain_add(dsp::Stereo& dst, const dsp::Stereo& src, G g, std::size_t n) noexcept {
    // G is either float or const float*. Overload resolution inside the lambda picks the matching
    // mul_add for both the full-block and the short-block count.
    for_block(n, [&](auto count) {
        mul_add(dst.left.data(), src.left.data(), g, count);
        mul_add(dst.right.data(), src.right.data(), g, count);
    });
}

// dst = src × g; dst may be src.
template <class G>
void gain_set(dsp::Stereo& dst, const dsp::Stereo& src, G g, std::size_t n) noexcept {
    for_block(n, [&](auto count) {
        // Passing the same Stereo as both dst and src would alias the __restrict pointers of
        // mul_set, so this check routes that case to the in-place loops.
        if (&dst == &src) {
            mul_in_place(dst.left.data(), g, count);
            mul_in_place(dst.right.data(), g, count);
        } else {
            mul_set(dst.left.data(), src.left.data(), g, count);
            mul_set(dst.right.data(), src.right.data(), g, count);
        }
    });
}

// This is the same as gain_add with a unit gain, and it skips both the parameter and the multiply.
void plain_add(dsp::Stereo& dst, const dsp::Stereo& src, std::size_t n) noexcept {
    for_block(n, [&](auto count) {
        sum_into(dst.left.data(), src.left.data(), count);
        sum_into(dst.right.data(), src.right.data(), count);
    });
}

// No __restrict and no block split here; both sides must hold at least n frames.
void copy(dsp::Stereo& dst, const dsp::Stereo& src, std::size_t n) noexcept {
    std::copy_n(src.left.data(), n, dst.left.data());
    std::copy_n(src.right.data(), n, dst.right.data());
}

// Only the first n frames are cleared; frames past the block keep whatever they held.
void zero(dsp::Stereo& s, std::size_t n) noexcept {
    std::fill_n(s.left.data(), n, 0.0f);
    std::fill_n(s.right.data(), n, 0.0f);
}

// An array of copies of v (report variants have no default state to start from).
template <class T, std::size_t... I>
std::array<T, sizeof...(I)> filled(const T& v, std::index_sequence<I...>) {
    return {((void)I, v)...};
}

// The same pack trick builds each strip from rate in place inside a brace list.
template <class Strips, std::size_t... I>
Strips make_strips(double rate, std::index_sequence<I...>) {
    return Strips{((void)I, strip::ChannelStrip(rate))...};
}

// A device pair p (channels 2p and 2p+1) fits when 2p+1 < channels.
[[nodiscard]] bool pair_fits(std::uint64_t pair, std::uint64_t channels) noexcept {
    // For example, channels 6 gives 6 / 2 = 3, so pairs 0 to 2 fit. Channels 5 gives 2, so pair 2
    // (channels 4 and 5) does not fit because channel 5 is missing. Channels 1 gives 0, so no pair
    // fits.
    return pair < channels / 2;
}

}  // namespace

// Every bus and scratch block is sized to block_frames here. process() writes only the first n_
// frames and never resizes them, so a block longer than block_frames is clamped rather than grown.
Mixer::Mixer(double rate_hz)
    : voices_in(block_frames),
      cue_device_out(block_frames),
      limited_master(block_frames),
      beat(rate_hz),
      send_fx(rate_hz),
      send_fx2(rate_hz),
      delay_pedal(true, rate_hz),
      reverb_pedal(false, rate_hz),
      rate_(rate_hz),
      strips_(make_strips<std::array<strip::ChannelStrip, strip_count>>(
          rate_hz, std::make_index_sequence<strip_count>{})),
      iso_(rate_hz),
      limiters_{master::MasterLimiter(rate_hz), master::MasterLimiter(rate_hz),
                master::MasterLimiter(rate_hz), master::MasterLimiter(rate_hz)},
      returns_{dsp::Stereo(block_frames), dsp::Stereo(block_frames)},
      pedal_out_{dsp::Stereo(block_frames), dsp::Stereo(block_frames)},
      gain_block_(block_frames, 0.0f),
      gain_block2_(block_frames, 0.0f),
      hold_block_(block_frames, 0.0f),
      chan_(block_frames),
      dry_(block_frames),
      cue_(block_frames),
      fx_(block_frames),
      send_(block_frames),
      send2_(block_frames),
      master_(block_frames),
      iso_out_(block_frames),
      main_out_(block_frames),
      phones_(block_frames),
      phones_out_(block_frames),
      mon_(block_frames),
      work_{dsp::Stereo(block_frames), dsp::Stereo(block_frames), dsp::Stereo(block_frames),
            dsp::Stereo(block_frames)},
      fx_out_(block_frames),
      send_out_{dsp::Stereo(block_frames), dsp::Stereo(block_frames)},
      reports_(filled(MixReport{MixReport::Dip{}}, std::make_index_sequence<report_room>{})) {
    // These per-strip arrays are sized in the body rather than in the initialiser list.
    for (std::size_t s = 0; s < strip_count; ++s) {
        inputs_[s] = dsp::Stereo(block_frames);
        post_bus_[s] = dsp::Stereo(block_frames);
        pre_bus_[s] = dsp::Stereo(block_frames);
    }
}

// --- Reports ------------------------------------------------------------------------------------

void Mixer::push(const MixReport& report) noexcept {
    // Once the queue is full, a new report is dropped and counted, and the reports already queued
    // are kept. The count starts again at 0 in each process() call.
    if (report_count_ == report_room) {
        ++reports_dropped_;
        return;
    }
    reports_[report_count_++] = report;
}

// Reports come out in the order they were pushed. Any not popped before the next process() call
// are lost, because that call resets both indices.
bool Mixer::pop_report(MixReport& report) noexcept {
    if (report_next_ >= report_count_) return false;
    report = reports_[report_next_++];
    return true;
}

// Drains the pedal's own queue into the mixer's queue, tagging each report with word (0 for the
// delay pedal and 1 for the reverb pedal in sends()). r starts as Guard only because the report
// type needs an initial value.
void Mixer::take_pedal_reports(pedals::Pedal& pedal, std::uint64_t word) noexcept {
    pedals::PedalReport r{pedals::PedalReport::Guard{}};
    while (pedal.pop_report(r)) push(MixReport{MixReport::PedalEvent{r, word}});
}

// --- Gain helpers -------------------------------------------------------------------------------

const float* Mixer::fill(params::Param& p, float* block) noexcept {
    // Writes n_ gains starting at t0_. It returns the block itself so callers can pass the result
    // straight on.
    p.fill(std::span<float>(block, n_), t0_, rate_);
    return block;
}

// A gain flat over the block (no event in it, the usual case) multiplies by one value: the
// same float fill() would have written into every sample.
void Mixer::add(dsp::Stereo& dst, const dsp::Stereo& src, params::Param& p) noexcept {
    // flat_over tells whether p holds one value across the n_ frames, and if so writes that value
    // into flat.
    float flat = 0.0f;
    if (p.flat_over(n_, t0_, rate_, flat)) {
        gain_add(dst, src, flat, n_);
    } else {
        // Each helper uses gain_block_ up before it returns, so consecutive helpers can reuse the
        // same scratch block.
        gain_add(dst, src, static_cast<const float*>(fill(p, gain_block_.data())), n_);
    }
}

void Mixer::scale(dsp::Stereo& dst, const dsp::Stereo& src, params::Param& p) noexcept {
    float flat = 0.0f;
    if (p.flat_over(n_, t0_, rate_, flat)) {
        gain_set(dst, src, flat, n_);
    } else {
        gain_set(dst, src, static_cast<const float*>(fill(p, gain_block_.data())), n_);
    }
}

// Skipping a zero gain does more than save work: multiplying an infinite src sample by 0 would
// give NaN, and that NaN would be added into dst.
void Mixer::add_unless_zero(dsp::Stereo& dst, const dsp::Stereo& src, params::Param& p) noexcept {
    float flat = 0.0f;
    if (p.flat_over(n_, t0_, rate_, flat)) {
        // A NaN compares unequal to 0, so a NaN gain counts as present.
        if (flat != 0.0f) gain_add(dst, src, flat, n_);
        return;
    }
    const float* g = fill(p, gain_block_.data());
    if (!all_zero(g, n_)) gain_add(dst, src, g, n_);
}

// --- One block ----------------------------------------------------------------------------------

void Mixer::process(const std::array<dsp::Stereo, dsp::deck_count>& decks, std::span<float> out, std::uint64_t channels,
                   double t0) noexcept {
    // Reports start empty every block, even when the block returns early below.
    report_count_ = 0;
    report_next_ = 0;
    // The whole of out is cleared, including frames past n × channels, and this happens before the
    // early returns, so channels == 0 or n == 0 leaves silence.
    std::fill(out.begin(), out.end(), 0.0f);
    if (channels == 0) return;
    // For example, with out.size() 1024 and 4 channels, n is 256 frames; it is clamped to 128 and
    // then to the shortest deck side.
    std::size_t n = static_cast<std::size_t>(out.size() / channels);
    n = std::min(n, block_frames);
    for (const dsp::Stereo& d : decks) n = std::min({n, d.left.size(), d.right.size()});
    if (n == 0) return;
    n_ = n;
    t0_ = t0;

    // The order is fixed: each stage reads buses that the earlier stages filled.
    input_buses(decks);
    strips();
    dry_bus();
    beat_effect();
    sends();
    master_chain();
    output_buses();
    device_output(out.first(n * channels), channels);
    // Every parameter is pruned each block, whether the block read it or not.
    params.prune(t0);
}

// The decks and the pedals' returns onto the six input buses; the block's other sums start empty.
void Mixer::input_buses(const std::array<dsp::Stereo, dsp::deck_count>& decks) noexcept {
    const std::size_t n = n_;
    for (dsp::Stereo& in : inputs_) in.clear();
    for (std::size_t d = 0; d < deck_count; ++d) {
        std::uint64_t bus = route.deck_channel[d];
        // A deck_channel past the last bus goes to bus 0 rather than being dropped.
        if (bus >= bus_count) bus = 0;
        add(inputs_[bus], decks[d], params.deck_gain(d));
    }
    if (route.pedals) {
        // The pedals' returns of the previous block re-enter here, one block late.
        add(inputs_[route.m1 ? 4 : 0], returns_[0], params.return_in(0));
        // The first return goes to bus 4 when route.m1 is set and to bus 0 otherwise; the second
        // return always goes to bus 5.
        add(inputs_[5], returns_[1], params.return_in(1));
    }
    // Later stages only add into these five sums, so each must start at zero every block. master_
    // is cleared later, in dry_bus().
    zero(dry_, n);
    zero(cue_, n);
    zero(fx_, n);
    zero(send_, n);
    zero(send2_, n);
}

// The strips in index order: strips 0-3 feed strip 4's input through the sub mix in this block.
void Mixer::strips() noexcept {
    const std::size_t n = n_;
    for (std::size_t s = 0; s < strip_count; ++s) {
        params::StripParams knobs{};
        // The knobs are read once at t0_, so strip settings hold for the whole block.
        params.strip[s].refresh(knobs, t0_);
        const strip::StereoIn in{{inputs_[s].left.data(), n}, {inputs_[s].right.data(), n}};
        const strip::StereoOut post{{post_bus_[s].left.data(), n}, {post_bus_[s].right.data(), n}};
        const strip::StereoOut pre{{pre_bus_[s].left.data(), n}, {pre_bus_[s].right.data(), n}};
        // process() gives an optional meter, and a report is queued only when it holds one.
        if (const auto meter = strips_[s].process(&in, post, &pre, knobs)) {
            push(MixReport{MixReport::StripMeter{s, meter->peak, meter->fade, meter->bite}});
        }
        // chan_ is rebuilt for each strip as its post-fader signal scaled by chanGain.
        scale(chan_, post_bus_[s], strip_gain(StripGain::chanGain, s));
        // Strips 0 to 3 add into inputs_[4], which strip 4 reads later in this same loop, so the
        // loop must run in index order. Strips above 4 add nothing here.
        if (s < 4) {
            add_unless_zero(inputs_[4], chan_, params.mc_sub(s));
        } else if (s == 4) {
            add_unless_zero(send_, chan_, single(SingleGain::mcSubSend));
        }
        add(dry_, chan_, strip_gain(StripGain::dry, s));
        add(fx_, chan_, strip_gain(StripGain::fxSend, s));
        // work_[0] holds this strip's send mix, post-fader and pre-fader; scale() overwrites it
        // before any add, so the previous strip's contents do not leak in.
        dsp::Stereo& w = work_[0];
        scale(w, chan_, strip_gain(StripGain::sendPost, s));
        add(w, pre_bus_[s], strip_gain(StripGain::sendPre, s));
        add(send_, w, strip_gain(StripGain::sendGain, s));
        // Send bus 2 takes the post-fader channel itself, not the send signal.
        add(send2_, chan_, strip_gain(StripGain::send2Gain, s));
        // The cue is taken from the pre-fader bus.
        add(cue_, pre_bus_[s], strip_gain(StripGain::cue, s));
    }
}

// The dry bus onto the sends, the master and the beat effect's bus.
void Mixer::dry_bus() noexcept {
    const std::size_t n = n_;
    // masterSend is always applied, while mcMainSend is added only when it is not zero over the
    // block.
    add(send_, dry_, single(SingleGain::masterSend));
    add_unless_zero(send_, dry_, single(SingleGain::mcMainSend));
    // master_ is cleared here because dry_bus() is its first writer in the block.
    zero(master_, n);
    add(master_, dry_, single(SingleGain::masterDry));
    add(fx_, dry_, single(SingleGain::masterFxSend));
}

// The beat effect over its bus, into the master.
void Mixer::beat_effect() noexcept {
    const std::size_t n = n_;
    params::BeatParams beat_knobs{};
    params.fx.refresh(beat_knobs, t0_);
    beat.process(fx_.left.data(), fx_.right.data(), fx_out_.left.data(), fx_out_.right.data(), n, beat_knobs,
                 t0_);
    // The effect output joins the master at unit gain.
    plain_add(master_, fx_out_, n);
}

void Mixer::run_pedal(pedals::Pedal& pedal, const params::NodeMap& map, const dsp::Stereo& in, dsp::Stereo& out,
                      std::uint64_t word) noexcept {
    // Pedal knobs are sampled once at the block start.
    const params::PedalKnobs knobs = params::pedal_knobs_at(map, t0_, pedal.is_delay());
    pedal.process(in.left.data(), in.right.data(), out.left.data(), out.right.data(), n_, knobs, t0_);
    // Reports are drained straight after process(), so they keep their order relative to the
    // mixer's own reports.
    take_pedal_reports(pedal, word);
}

void Mixer::sends() noexcept {
    const std::size_t n = n_;
    // Pedal mode takes precedence over route.a9; the plain path runs only when neither flag is
    // set.
    if (route.pedals) {
        // Pedal mode: nothing reaches the master in this block; the returns re-enter through
        // the input buses of the next block.
        run_pedal(delay_pedal, params.linetime, send_, pedal_out_[0], 0);
        // returns_ keeps these signals until the next block's input_buses().
        scale(returns_[0], pedal_out_[0], single(SingleGain::sendReturn));
        add(cue_, pedal_out_[0], single(SingleGain::returnCue0));
        run_pedal(reverb_pedal, params.skybig, send2_, pedal_out_[1], 1);
        scale(returns_[1], pedal_out_[1], single(SingleGain::sendReturn2));
        add(cue_, pedal_out_[1], single(SingleGain::returnCue1));
        return;
    }

    if (route.a9) {
        // Chained: delay pedal into reverb pedal, each optionally with its input passed by.
        run_pedal(delay_pedal, params.linetime, send_, pedal_out_[0], 0);
        dsp::Stereo& v = work_[0];
        // v is the delay output plus send_ × mcLtThru. c below is the reverb output plus v ×
        // mcSbThru, so each pass-through adds the signal that fed that pedal.
        copy(v, pedal_out_[0], n);
        add_unless_zero(v, send_, single(SingleGain::mcLtThru));
        run_pedal(reverb_pedal, params.skybig, v, pedal_out_[1], 1);
        dsp::Stereo& c = work_[1];
        copy(c, pedal_out_[1], n);
        add_unless_zero(c, v, single(SingleGain::mcSbThru));
        dsp::Stereo& w = work_[2];
        scale(w, c, single(SingleGain::sendReturn));
        add(master_, w, single(SingleGain::sendMasterGate));
        // In chained mode the second send still runs through send_fx2, and no send adds anything
        // to the cue bus.
        send_fx2.process(send2_.left.data(), send2_.right.data(), send_out_[1].left.data(),
                         send_out_[1].right.data(), n, params::send_params_at(params.send_fx2, t0_));
        add(master_, send_out_[1], single(SingleGain::sendReturn2));
        return;
    }

    // Plain: the two send effects.
    send_fx.process(send_.left.data(), send_.right.data(), send_out_[0].left.data(), send_out_[0].right.data(), n,
                    params::send_params_at(params.send_fx, t0_));
    dsp::Stereo& w = work_[0];
    // The first return reaches the master scaled by both sendReturn and sendMasterGate, while the
    // cue takes the unscaled send output.
    scale(w, send_out_[0], single(SingleGain::sendReturn));
    add(master_, w, single(SingleGain::sendMasterGate));
    add(cue_, send_out_[0], single(SingleGain::returnCue0));
    send_fx2.process(send2_.left.data(), send2_.right.data(), send_out_[1].left.data(), send_out_[1].right.data(),
                     n, params::send_params_at(params.send_fx2, t0_));
    add(master_, send_out_[1], single(SingleGain::sendReturn2));
    add(cue_, send_out_[1], single(SingleGain::returnCue1));
}

void Mixer::master_chain() noexcept {
    const std::size_t n = n_;
    params::IsoParams iso_knobs{};
    params.iso.refresh(iso_knobs, t0_);
    iso_.process(master_.left.data(), master_.right.data(), iso_out_.left.data(), iso_out_.right.data(), n,
                 iso_knobs);

    // The law is kept for the mains-and-voices limiter in device_output(), which reads it later in
    // the same block.
    const params::LimiterParams lim = params::limiter_params_at(params.limiter, t0_);
    main_law_ = lim.law;
    // A report is queued only when the limiter returns a gain-reduction value.
    if (const auto gr = limiters_[master_lim].process(iso_out_.left.data(), iso_out_.right.data(),
                                                      limited_master.left.data(), limited_master.right.data(),
                                                      n, lim)) {
        push(MixReport{MixReport::MasterGain{*gr}});
    }

    // Meter accumulation; a NaN sample changes no peak.
    double b = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double l = limited_master.left[i];
        const double r = limited_master.right[i];
        if (std::fabs(l) > peak_l_) peak_l_ = std::fabs(l);
        if (std::fabs(r) > peak_r_) peak_r_ = std::fabs(r);
        b += l * l + r * r;
    }
    sum_sq_ += b;
    counted_ += n;

    const double nd = static_cast<double>(n);
    // This is the RMS of both channels: 128 frames of 0.5 on each side give b = 64, and sqrt(64 /
    // 256) = 0.5.
    const double level = std::sqrt(b / (2.0 * nd));
    // These are one-pole followers with coefficient n / (time × rate). At 48 kHz and n = 128, that
    // is 128 / 1296 ≈ 0.099 for the fast follower and 128 / 24000 ≈ 0.0053 for the slow one,
    // capped at 1.
    env_fast_ += std::min(nd / (0.027 * rate_), 1.0) * (level - env_fast_);
    env_slow_ += std::min(nd / (0.5 * rate_), 1.0) * (level - env_slow_);

    // Level dip: watching -> dipped -> cooling down (about a second) -> watching.
    if (dip_cooldown_ > 0) {
        --dip_cooldown_;
    } else if (!dip_on_) {
        if (env_slow_ > 0.02 && env_fast_ < env_slow_ * 0.125) {
            dip_on_ = true;
            push(MixReport{MixReport::Dip{env_fast_, env_slow_}});
        }
    } else if (env_fast_ > env_slow_ * 0.5) {
        dip_on_ = false;
        dip_cooldown_ = static_cast<std::uint64_t>(std::floor(rate_ / nd));
    }

    // At 48 kHz the window needs 1600 frames, so with 128-frame blocks a report goes out after 13
    // blocks (1664 frames).
    if (static_cast<double>(counted_) >= rate_ / 30.0) {
        const double rms = std::sqrt(sum_sq_ / (2.0 * static_cast<double>(counted_)));
        push(MixReport{MixReport::MasterMeter{peak_l_, peak_r_, rms}});
        peak_l_ = 0.0;
        peak_r_ = 0.0;
        sum_sq_ = 0.0;
        counted_ = 0;
    }
}

void Mixer::output_buses() noexcept {
    const std::size_t n = n_;
    // The cue takes the master after the isolator but before the limiter.
    add(cue_, iso_out_, single(SingleGain::masterCue));

    dsp::Stereo& a = work_[0];
    dsp::Stereo& b = work_[1];
    scale(a, limited_master, single(SingleGain::monitorGain));
    scale(b, a, single(SingleGain::talkOver));
    scale(main_out_, b, single(SingleGain::mainOut));

    // Cue source: the split folds the cue to mono on the left and frees the right.
    const dsp::Stereo* c = &cue_;
    // The fold gives left = l + gi × (r − l) / 2 and right = r × (1 − gi). At gi = 1 that is left
    // (l + r) / 2 and right 0; at gi = 0 the cue passes unchanged.
    const float* g = fill(single(SingleGain::mcSplitCue), gain_block_.data());
    if (!all_zero(g, n)) {
        dsp::Stereo& split = work_[2];
        for (std::size_t i = 0; i < n; ++i) {
            const double l = cue_.left[i];
            const double r = cue_.right[i];
            const double gi = g[i];
            split.left[i] = static_cast<float>((r * 0.5 - l * 0.5) * gi + l);
            split.right[i] = static_cast<float>(r - gi * r);
        }
        c = &split;
    }
    scale(phones_, *c, single(SingleGain::phonesCueBlend));

    // On fewer than four output channels the phones carry the cue alone; the master blend below is
    // skipped.
    if (route.out_channels < 4) {
        scale(phones_, phones_, single(SingleGain::cueMonLevel));
    } else {
        // The two gains go into separate blocks because the loop below reads both at once, and one
        // shared block would overwrite the other.
        const float* g1 = fill(single(SingleGain::mcPhonesPre), gain_block_.data());
        const float* g2 = fill(single(SingleGain::mcSplitMain), gain_block2_.data());
        const bool pre = !all_zero(g1, n);
        const bool split = !all_zero(g2, n);
        const dsp::Stereo* m = &iso_out_;
        if (pre || split) {
            dsp::Stereo& part = work_[3];
            for (std::size_t i = 0; i < n; ++i) {
                double l = iso_out_.left[i];
                double r = iso_out_.right[i];
                if (pre) {
                    // A move toward the master before the isolator.
                    l += (static_cast<double>(master_.left[i]) - l) * g1[i];
                    r += (static_cast<double>(master_.right[i]) - r) * g1[i];
                }
                if (split) {
                    const double gi = g2[i];
                    const double l2 = l - gi * l;
                    // r is computed from l before l changes, which is why the new left is held in
                    // l2 until after. At gi = 1 the left becomes 0 and the right becomes (l + r) /
                    // 2.
                    r = (l * 0.5 - r * 0.5) * gi + r;
                    l = l2;
                }
                part.left[i] = static_cast<float>(l);
                part.right[i] = static_cast<float>(r);
            }
            m = &part;
        }
        add(phones_, *m, single(SingleGain::phonesMasterBlend));
    }
    scale(phones_out_, phones_, single(SingleGain::phones));
}

// Frame i of channel c sits at out[i × channels + c]. Each sample is voice × voice_share + src,
// times the hold gain of that frame.
void Mixer::write_pair(std::span<float> out, std::uint64_t channels, std::uint64_t pair, const dsp::Stereo& src,
                       const dsp::Stereo* voices, float voice_share) noexcept {
    const std::size_t n = n_;
    const float* h = hold_block_.data();
    const auto sample = [&](const std::vector<float>& s, const std::vector<float>* v, std::size_t i) {
        const float x = v != nullptr ? (*v)[i] * voice_share + s[i] : s[i];
        return x * h[i];
    };
    // Pair 0 skips pair_fits, which would reject it when channels is 1.
    if (pair == 0) {
        // The mains pair 0 is written even on a one-channel device: its left signal alone.
        for (std::size_t i = 0; i < n; ++i) {
            out[i * channels] = sample(src.left, voices ? &voices->left : nullptr, i);
            if (channels > 1) out[i * channels + 1] = sample(src.right, voices ? &voices->right : nullptr, i);
        }
        return;
    }
    // A pair that does not fit writes nothing.
    if (!pair_fits(pair, channels)) return;
    // For example, pair 2 writes channels 4 and 5 of each frame.
    const std::size_t base = static_cast<std::size_t>(2 * pair);
    for (std::size_t i = 0; i < n; ++i) {
        out[i * channels + base] = sample(src.left, voices ? &voices->left : nullptr, i);
        out[i * channels + base + 1] = sample(src.right, voices ? &voices->right : nullptr, i);
    }
}

void Mixer::device_output(std::span<float> out, std::uint64_t channels) noexcept {
    const std::size_t n = n_;
    // `out` is already zero.
    if (cue_linked) zero(cue_device_out, n);
    // hold_block_ is filled once here and read by both write_pair() and the linked cue loop.
    fill(single(SingleGain::hold), hold_block_.data());
    const float* h = hold_block_.data();
    const std::uint64_t mains = route.mains_pair;

    if (route.out_channels < 4) {
        // Monitor source: the split folds the main signal to mono on the right.
        const dsp::Stereo* s = &main_out_;
        // This is the mirror of the cue split: at gi = 1 the left becomes 0 and the right becomes
        // (l + r) / 2.
        const float* g = fill(single(SingleGain::mcSplitMon), gain_block2_.data());
        if (!all_zero(g, n)) {
            dsp::Stereo& split = work_[0];
            for (std::size_t i = 0; i < n; ++i) {
                const double l = main_out_.left[i];
                const double r = main_out_.right[i];
                const double gi = g[i];
                split.left[i] = static_cast<float>(l - gi * l);
                split.right[i] = static_cast<float>((l * 0.5 - r * 0.5) * gi + r);
            }
            s = &split;
        }
        scale(mon_, *s, single(SingleGain::mainMonGain));
        // Phones and voices join the monitor at unit gain before the DAC limiter, and only the
        // mains pair receives the result.
        plain_add(mon_, phones_out_, n);
        plain_add(mon_, voices_in, n);
        dsp::Stereo& w = work_[1];
        const params::LimiterParams lim = params::limiter_params_at(params.dac_limiter, t0_);
        if (const auto gr = limiters_[dac_lim].process(mon_.left.data(), mon_.right.data(), w.left.data(),
                                                       w.right.data(), n, lim)) {
            push(MixReport{MixReport::DacGain{*gr}});
        }
        write_pair(out, channels, mains, w, nullptr, 0.0f);
        return;
    }

    // The mains are written first without voices and are overwritten at 637 when voices go to the
    // mains.
    write_pair(out, channels, mains, main_out_, nullptr, 0.0f);
    bool voices_in_mains = false;
    // Here pair_fits also gates pair 0: with a one-channel device, 1 / 2 = 0, so voices never
    // reach the mains there.
    if (pair_fits(mains, channels) && route.voices_main) {
        copy(mon_, main_out_, n);
        plain_add(mon_, voices_in, n);
        dsp::Stereo& w = work_[0];
        // Only the law is taken from the master limiter, so master_chain() must run earlier in the
        // block. This limiter's gain reduction is discarded, and no report is queued.
        const params::LimiterParams lim{1.0, 0.0, main_law_};
        (void)limiters_[mains_voices_lim].process(mon_.left.data(), mon_.right.data(), w.left.data(),
                                                  w.right.data(), n, lim);
        write_pair(out, channels, mains, w, nullptr, 0.0f);
        voices_in_mains = true;
    }

    dsp::Stereo& w = work_[1];
    const params::LimiterParams lim = params::limiter_params_at(params.phones_limiter, t0_);
    if (const auto gr = limiters_[phones_lim].process(phones_out_.left.data(), phones_out_.right.data(),
                                                      w.left.data(), w.right.data(), n, lim)) {
        push(MixReport{MixReport::PhonesGain{*gr}});
    }
    // Voices go to the phones at full share unless they already reached the mains and voices_both
    // is clear.
    const float v = voices_in_mains && !route.voices_both ? 0.0f : 1.0f;
    // A linked cue sends the phones to cue_device_out instead of to a device pair.
    if (cue_linked) {
        for (std::size_t i = 0; i < n; ++i) {
            cue_device_out.left[i] = (voices_in.left[i] * v + w.left[i]) * h[i];
            cue_device_out.right[i] = (voices_in.right[i] * v + w.right[i]) * h[i];
        }
        return;
    }
    const std::uint64_t phones = route.phones_pair;
    // The phones pair is written only when it differs from the mains pair and fits the device;
    // otherwise the phones do not reach out.
    if (phones != mains && pair_fits(phones, channels)) write_pair(out, channels, phones, w, &voices_in, v);
}

}  // namespace auralith::graph
