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
    const std::size_t n = std::min(text.size(), cmd_name_bytes);
    std::memcpy(field.data(), text.data(), n);
    return static_cast<std::uint8_t>(n);
}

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
    if (at) { return at; }
    return clock.engine_seconds(at_ns);
}

}  // namespace

std::optional<Cmd> mixer_cmd(const In& in, const rt::HostClock& clock, double now) {
    if (const auto* p = in.get_if<In::Param>()) {
        const std::optional<ParamOp> op = param_op(p->op);
        if (!op) { return std::nullopt; }
        Cmd::Param c;
        c.op = *op;
        c.node_len = cut_name(p->node, c.node);
        c.name_len = cut_name(p->name, c.name);
        c.value = p->value;
        c.at = resolve(p->at, p->at_ns, clock).value_or(now);
        c.tau = p->tau;
        return Cmd{c};
    }
    if (const auto* g = in.get_if<In::Grid>()) {
        return Cmd{Cmd::Grid{resolve(g->at, g->at_ns, clock).value_or(now), g->phase, g->bps}};
    }
    if (const auto* r = in.get_if<In::Route>()) {
        Cmd::Route c = *r;
        for (std::uint64_t& channel : c.deck_channel) { channel = channel < 6 ? channel : 0; }
        c.mains_pair = r->mains_pair < 32 ? r->mains_pair : 0;
        c.phones_pair = r->phones_pair < 32 ? r->phones_pair : 1;
        // The phones never share the mains' pair.
        if (c.phones_pair == c.mains_pair) { c.phones_pair = c.mains_pair != 1 ? 1 : 0; }
        return Cmd{c};
    }
    if (const auto* m = in.get_if<In::Mute>()) { return Cmd{Cmd::Mute{m->on}}; }
    return std::nullopt;
}

std::optional<Cmd> deck_cmd(const In& in, const rt::HostClock& clock) {
    return std::visit(
        [&](const auto& w) -> std::optional<Cmd> {
            using W = std::decay_t<decltype(w)>;
            const auto make = [](std::uint64_t deck, auto op) { return Cmd{Cmd::Deck{deck, DeckOp{op}}}; };
            if constexpr (std::is_same_v<W, In::Transport>) {
                return make(w.deck, DeckOp::Transport{w.pos, w.rate, w.playing, resolve(w.at, w.at_ns, clock).value_or(0.0),
                                              w.immediate, w.seamless, w.ramp, w.releaseJog});
            } else if constexpr (std::is_same_v<W, In::Loop>) {
                return make(w.deck, DeckOp::Loop{w.active, w.startSec, w.endSec, resolve(w.at, w.at_ns, clock)});
            } else if constexpr (std::is_same_v<W, In::Gain>) {
                return make(w.deck, DeckOp::Gain{w.value});
            } else if constexpr (std::is_same_v<W, In::Slip>) {
                return make(w.deck, DeckOp::Slip{w.value});
            } else if constexpr (std::is_same_v<W, In::Jog>) {
                return make(w.deck, DeckOp::Jog{w.active, w.scratch, w.hand, w.deadStop});
            } else if constexpr (std::is_same_v<W, In::JogFeel>) {
                return make(w.deck, DeckOp::JogFeel{w.mass, w.touch, w.brake});
            } else if constexpr (std::is_same_v<W, In::Mt>) {
                return make(w.deck, DeckOp::Mt{w.on, w.studio});
            } else if constexpr (std::is_same_v<W, In::Key>) {
                return make(w.deck, DeckOp::Key{w.semis});
            } else if constexpr (std::is_same_v<W, In::Trim>) {
                return make(w.deck, DeckOp::Trim{w.value});
            } else if constexpr (std::is_same_v<W, In::JogMode>) {
                return make(w.deck, DeckOp::JogMode{w.cdj});
            } else {
                return std::nullopt;
            }
        },
        in.command);
}

}  // namespace auralith::pipe
