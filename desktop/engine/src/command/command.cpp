/*
 * Queues commands toward the rendering thread and builds the stretcher command that follows a key
 * change. send_cmd and feed_cmds share the ring producer and the backlog. A command goes straight
 * into the ring only while the backlog is empty. feed_cmds runs each control pass and drains the
 * backlog oldest first, so order holds across both.
 */
#include "command/command.h"

namespace auralith::command {

bool send_cmd(CmdProducer& ring, CmdBacklog& backlog, Cmd cmd) {
    if (!backlog.empty()) {
        if (backlog.size() >= cmd_backlog_limit) { return false; }  // cmd is released on return
        backlog.push_back(std::move(cmd));
        return true;
    }
    // try_push refreshes its view of the consumer once before it reports the ring full.
    if (!ring.try_push(cmd)) { backlog.push_back(std::move(cmd)); }
    return true;
}

void feed_cmds(CmdProducer& ring, CmdBacklog& backlog) noexcept {
    while (!backlog.empty()) {
        // Stops at the first refusal and leaves the rest for the next call.
        if (!ring.try_push(backlog.front())) { return; }  // stays at the front
        backlog.pop_front();
    }
}

std::optional<Cmd> prepared_stretcher(const Cmd& cmd, double engine_rate,
                                      deck::stretch::VocoderThread vocoder_thread) {
    const std::optional<std::int32_t> semis = key_semis(cmd);
    if (!semis) { return std::nullopt; }
    deck::StretcherBox box = deck::make_stretcher(engine_rate, *semis, vocoder_thread);
    if (!box) { return std::nullopt; }
    // key_semis gives a value only for a Deck command, so this get finds that case.
    return Cmd{Cmd::Stretcher{std::get<Cmd::Deck>(cmd.command).deck, *semis, std::move(box)}};
}

std::optional<std::int32_t> key_semis(const Cmd& cmd) noexcept {
    const auto* c = std::get_if<Cmd::Deck>(&cmd.command);
    const auto* key = c != nullptr ? std::get_if<DeckOp::Key>(&c->op.op) : nullptr;
    if (key == nullptr) { return std::nullopt; }
    return key->semis;
}

}  // namespace auralith::command
