/*
 * Turns parsed command lines into the rendering thread's command records. mixer_cmd and deck_cmd
 * each visit the line's variant and, only for their own family of words, call the overload of
 * mixer_op or deck_op for that case. Names are copied into fixed-size fields by cut_name, and
 * times are settled by resolve. It prefers an explicit "at", then the clock's engine time for
 * "at_ns", and then a per-word fallback. Route values are clamped into range rather than refused,
 * so a route line always yields a command.
 */
#include "pipe/translate.h"

#include <algorithm>
#include <cstring>

namespace auralith::pipe {

using command::Cmd;
using command::cmd_name_bytes;
using command::DeckOp;
using command::ParamOp;

namespace {

// Keeps the first min(length, 31) bytes, cut on bytes even inside a character; the rest of the
// field stays zero.
std::uint8_t cut_name(std::string_view text, std::array<char, cmd_name_bytes>& field) noexcept {
    // When the field is shorter than the text, the byte count is the field's size; the returned
    // length lets readers view only the copied bytes.
    const std::size_t n = std::min(text.size(), cmd_name_bytes);
    std::memcpy(field.data(), text.data(), n);
    return static_cast<std::uint8_t>(n);
}

// Exact, case-sensitive matches: "Set" or "jump" give none, and mixer_op then yields no command at
// all.
std::optional<ParamOp> param_op(std::string_view word) noexcept {
    if (word == "value") { return ParamOp::value; }
    if (word == "set") { return ParamOp::set; }
    if (word == "ramp") { return ParamOp::ramp; }
    if (word == "target") { return ParamOp::target; }
    if (word == "cancel") { return ParamOp::cancel; }
    return std::nullopt;
}

// "at" when given, else the engine time of "at_ns", else none.
std::optional<double> resolve(const std::optional<double>& at, std::int64_t at_ns, const rt::HostClock& clock) noexcept {
    // An explicit "at" wins even when "at_ns" is also set; otherwise the result is whatever the
    // clock gives, which is none for an "at_ns" of 0.
    if (at) { return at; }
    return clock.engine_seconds(at_ns);
}

// One translator per deck word and per mixer word: deck_cmd and mixer_cmd call the one of the
// word they are given, so a word added to is_deck_word or is_mixer_word without its translator
// here fails to build.

DeckOp deck_op(const In::Transport& w, const rt::HostClock& clock) noexcept {
    // Transport has no optional time: with neither "at" nor a usable "at_ns" it is scheduled at
    // engine time 0, not at now.
    return DeckOp{DeckOp::Transport{w.pos, w.rate, w.playing, resolve(w.at, w.at_ns, clock).value_or(0.0), w.immediate,
                                    w.seamless, w.ramp, w.releaseJog}};
}
DeckOp deck_op(const In::Loop& w, const rt::HostClock& clock) noexcept {
    // Loop keeps the optional, so "no time" reaches the rendering thread as none.
    return DeckOp{DeckOp::Loop{w.active, w.startSec, w.endSec, resolve(w.at, w.at_ns, clock)}};
}
DeckOp deck_op(const In::Gain& w, const rt::HostClock&) noexcept { return DeckOp{DeckOp::Gain{w.value}}; }
DeckOp deck_op(const In::Slip& w, const rt::HostClock&) noexcept { return DeckOp{DeckOp::Slip{w.value}}; }
DeckOp deck_op(const In::Jog& w, const rt::HostClock&) noexcept {
    return DeckOp{DeckOp::Jog{w.active, w.scratch, w.hand, w.deadStop}};
}
DeckOp deck_op(const In::JogFeel& w, const rt::HostClock&) noexcept {
    return DeckOp{DeckOp::JogFeel{w.mass, w.touch, w.brake}};
}
DeckOp deck_op(const In::Mt& w, const rt::HostClock&) noexcept { return DeckOp{DeckOp::Mt{w.on, w.studio}}; }
DeckOp deck_op(const In::Key& w, const rt::HostClock&) noexcept { return DeckOp{DeckOp::Key{w.semis}}; }
DeckOp deck_op(const In::Trim& w, const rt::HostClock&) noexcept { return DeckOp{DeckOp::Trim{w.value}}; }
DeckOp deck_op(const In::JogMode& w, const rt::HostClock&) noexcept { return DeckOp{DeckOp::JogMode{w.cdj}}; }

std::optional<Cmd> mixer_op(const In::Param& p, const rt::HostClock& clock, double now) {
    const std::optional<ParamOp> op = param_op(p.op);
    if (!op) { return std::nullopt; }
    Cmd::Param c;
    c.op = *op;
    c.node_len = cut_name(p.node, c.node);
    c.name_len = cut_name(p.name, c.name);
    c.value = p.value;
    // Unlike the deck words, a param without any time falls back to the caller's now.
    c.at = resolve(p.at, p.at_ns, clock).value_or(now);
    c.tau = p.tau;
    return Cmd{c};
}
std::optional<Cmd> mixer_op(const In::Grid& g, const rt::HostClock& clock, double now) {
    return Cmd{Cmd::Grid{resolve(g.at, g.at_ns, clock).value_or(now), g.phase, g.bps}};
}
std::optional<Cmd> mixer_op(const In::Route& r, const rt::HostClock&, double) {
    // The whole route record is copied first, so fields not clamped below (such as out_channels
    // and the flags) pass through unchanged.
    Cmd::Route c = r;
    for (std::uint64_t& channel : c.deck_channel) { channel = channel < 6 ? channel : 0; }
    c.mains_pair = r.mains_pair < 32 ? r.mains_pair : 0;
    // The order matters: both pairs are clamped before the clash check. For example, phones 40
    // with mains 1 clamps phones to 1, which now equals the mains, so the phones move to 0.
    c.phones_pair = r.phones_pair < 32 ? r.phones_pair : 1;
    // The phones never share the mains' pair.
    if (c.phones_pair == c.mains_pair) { c.phones_pair = c.mains_pair != 1 ? 1 : 0; }
    return Cmd{c};
}
std::optional<Cmd> mixer_op(const In::Mute& m, const rt::HostClock&, double) { return Cmd{Cmd::Mute{m.on}}; }

}  // namespace

std::optional<Cmd> mixer_cmd(const In& in, const rt::HostClock& clock, double now) {
    return std::visit(
        [&](const auto& w) -> std::optional<Cmd> {
            // Chosen at compile time per case: any word outside is_mixer_word, deck words
            // included, yields none without reaching mixer_op.
            if constexpr (is_mixer_word<std::decay_t<decltype(w)>>) {
                return mixer_op(w, clock, now);
            } else {
                return std::nullopt;
            }
        },
        in.command);
}

std::optional<Cmd> deck_cmd(const In& in, const rt::HostClock& clock) {
    return std::visit(
        [&](const auto& w) -> std::optional<Cmd> {
            if constexpr (is_deck_word<std::decay_t<decltype(w)>>) {
                // The deck number is taken from the word unchecked, and the op from the deck_op
                // overload matching the word's type.
                return Cmd{Cmd::Deck{w.deck, deck_op(w, clock)}};
            } else {
                return std::nullopt;
            }
        },
        in.command);
}

}  // namespace auralith::pipe
