/*
 * Builds benchmark scenes for the engine: a synthetic record per deck plus lists of JSON command
 * lines that start playback and load the mixer and effects. set_up installs one generated record
 * on each deck, then passes every line through line_cmds, which parses it with the pipe reader and
 * translates it into engine commands applied at time 0. A line that yields no command stops
 * set_up, which then returns false. defaults_lines and full_load_lines only produce text, so their
 * lines take effect only once fed through set_up.
 */
#include "scene.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "deck/test_records.h"
#include "pipe/in.h"
#include "pipe/translate.h"
#include "rt/clock.h"

namespace auralith::bench {

// Ten seconds of stereo at 44100 Hz: left and right are sines whose pitch scales with id (id 2
// gives 220 Hz left and 330 Hz right), plus one noise value added on the left and subtracted on
// the right.
deck::RecordBox make_record(std::uint64_t id) {
    const std::size_t frames = 10 * 44100;
    std::uint32_t noise = 12345u * static_cast<std::uint32_t>(id);
    // Called frame by frame in order, so the noise runs on from one frame to the next.
    return deck::testing::whole_record_box(
        frames, 44100.0,
        [&](std::uint64_t k, float& left, float& right) {
            // Linear congruential step, reduced mod 2^32 by unsigned wraparound.
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(k) / 44100.0;
            // Takes the top 24 bits as a fraction in [0, 1), centres it and scales it, so the
            // noise stays within about ±0.025.
            const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05;
            left = static_cast<float>(0.3 * std::sin(2 * M_PI * 110.0 * static_cast<double>(id) * t) + n);
            right = static_cast<float>(0.3 * std::sin(2 * M_PI * 165.0 * static_cast<double>(id) * t) - n);
        },
        id);
}

std::vector<command::Cmd> line_cmds(std::string_view line, double now, deck::stretch::VocoderThread vocoder_thread) {
    std::vector<command::Cmd> cmds;
    const pipe::InResult read = pipe::parse_line(line);
    // An unparsable line returns an empty vector, which set_up reports as a failed scene line.
    if (!read.ok()) { return cmds; }
    // Pipe mode's clock: a pair that stays (0, 0), so "at_ns" counts from the engine's start.
    static const rt::ClockPair pair;
    // Its rate of 48000 is what send_deck_cmd receives as the host rate.
    const rt::HostClock no_clock(pair, 48000.0);
    // Deck commands are tried first and the mixer only if the line is not a deck command;
    // send_deck_cmd may emit several commands through the callback.
    if (auto cmd = pipe::deck_cmd(*read.in, no_clock)) {
        command::send_deck_cmd(
            std::move(*cmd), no_clock.rate_hz(), [&](command::Cmd c) { cmds.push_back(std::move(c)); }, vocoder_thread);
    } else if (auto mixer = pipe::mixer_cmd(*read.in, no_clock, now)) {
        cmds.push_back(std::move(*mixer));
    }
    return cmds;
}

bool set_up(engine::Engine& e, const std::vector<std::string>& lines, const engine::BackSink& sink) {
    for (std::uint64_t d = 0; d < engine::deck_count; ++d) {
        // Record ids start at 1, so deck 0 plays 110 and 165 Hz and no deck gets a zero noise
        // seed.
        engine::command(e, command::Cmd{command::Cmd::Install{d, make_record(d + 1)}}, sink, 0.0);
    }
    for (const std::string& line : lines) {
        std::vector<command::Cmd> cmds = line_cmds(line, 0.0, e.vocoder_thread);
        if (cmds.empty()) {
            std::fprintf(stderr, "scene line gives no command: %s\n", line.c_str());
            return false;
        }
        for (command::Cmd& cmd : cmds) { engine::command(e, std::move(cmd), sink, 0.0); }
    }
    return true;
}

namespace {

// members is appended right after the deck number, so it must start with a comma, as every
// caller's does.
std::string deck_line(const char* word, std::uint64_t d, const std::string& members) {
    return std::string("{\"t\":\"") + word + "\",\"deck\":" + std::to_string(d) + members + "}";
}

std::string param_line(const std::string& node, const char* name, double value) {
    // %.17g keeps enough digits for the value to read back as the same double; snprintf cuts off
    // text longer than the buffer.
    char text[160];
    std::snprintf(text, sizeof text, R"({"t":"param","node":"%s","name":"%s","op":"value","value":%.17g})",
                  node.c_str(), name, value);
    return text;
}

std::string gain_line(const std::string& node, double value) { return param_line(node, "gain", value); }

void play(std::vector<std::string>& lines, std::uint64_t d, double rate) {
    // The loop ends at 9.5 s, inside the 10 s record that make_record builds.
    lines.push_back(deck_line("loop", d, R"(,"active":true,"startSec":0,"endSec":9.5)"));
    char members[96];
    std::snprintf(members, sizeof members, R"(,"pos":0,"rate":%.17g,"playing":true)", rate);
    lines.push_back(deck_line("transport", d, members));
}

}  // namespace

std::vector<std::string> defaults_lines() {
    std::vector<std::string> lines;
    // Deck d plays at rates[d], so deck 3 runs half again as fast.
    const double rates[4] = {1.0, 1.03, 0.97, 1.5};
    for (std::uint64_t d = 0; d < 4; ++d) { play(lines, d, rates[d]); }
    return lines;
}

std::string studio_line(std::uint64_t deck) { return deck_line("mt", deck, R"(,"on":true,"studio":true)"); }

std::vector<std::string> full_load_lines(bool chained) {
    std::vector<std::string> lines;
    // The chained scene differs only in the extra "a9":true member on the route line.
    lines.push_back(chained ? R"({"t":"route","deckChannel":[0,1,2,3],"outChannels":2,"a9":true})"
                            : R"({"t":"route","deckChannel":[0,1,2,3],"outChannels":2})");
    lines.push_back(R"({"t":"grid","phase":0,"bps":2})");

    lines.push_back(studio_line(0));
    lines.push_back(deck_line("key", 0, R"(,"semis":2)"));
    lines.push_back(studio_line(1));
    lines.push_back(deck_line("key", 1, R"(,"semis":-3)"));
    lines.push_back(deck_line("mt", 2, R"(,"on":true,"studio":false)"));
    // Rates all slightly off 1, so every deck keeps stretching, while the key lines shift decks 0
    // and 1 by 2 and -3 semitones.
    const double rates[4] = {1.03, 0.97, 1.06, 1.02};
    for (std::uint64_t d = 0; d < 4; ++d) {
        play(lines, d, rates[d]);
        lines.push_back(gain_line("deckGain" + std::to_string(d), 2.0));
    }

    // Six strips, each given the same seventeen parameters and three send gains of 0.5.
    for (int s = 0; s < 6; ++s) {
        const std::string i = std::to_string(s);
        const std::string strip = "strip" + i;
        // Model 3's channel path with every stage at work: drive, both two-pole filters, the
        // sculpt peak and the multi-filter; the compressor in front; colour on (its effects are
        // model 2's, so at model 3 the section only lets earlier effects ring out).
        for (const auto& [name, value] : std::initializer_list<std::pair<const char*, double>>{
                 {"model", 3}, {"fader", 0.9}, {"trim", 0.8}, {"comp", 0.5}, {"colorOn", 1},
                 {"colorType", 0}, {"color", 0.7}, {"drive", 0.6}, {"lpf", 0.7}, {"hpf", 0.2},
                 {"sculptFreq", 0.4}, {"sculptGain", 0.8}, {"filterMode", 1}, {"mfOn", 1},
                 {"mfLpf", 0.8}, {"mfHpf", 0.2}, {"mfRes", 0.5}}) {
            lines.push_back(param_line(strip, name, value));
        }
        lines.push_back(gain_line("fxSend" + i, 0.5));
        lines.push_back(gain_line("sendGain" + i, 0.5));
        lines.push_back(gain_line("send2Gain" + i, 0.5));
    }
    // Every submix and thru gain is set to 0.3, and masterDry to 2.0 after them.
    for (const char* g : {"mcSub0", "mcSub1", "mcSub2", "mcSub3", "mcLtThru", "mcSbThru"}) {
        lines.push_back(gain_line(g, 0.3));
    }
    lines.push_back(gain_line("masterDry", 2.0));

    lines.push_back(param_line("fx", "on", 1));
    lines.push_back(param_line("fx", "fx", 5));
    lines.push_back(param_line("fx", "depth", 0.8));
    lines.push_back(param_line("sendFx", "type", 3));
    lines.push_back(param_line("sendFx2", "type", 3));
    lines.push_back(param_line("linetime", "type", 3));
    lines.push_back(param_line("linetime", "bypass", 0));
    // Dual's dearest knobs: filter, grit and modulation all working.
    lines.push_back(param_line("linetime", "filter", 0.5));
    lines.push_back(param_line("linetime", "grit", 0.5));
    lines.push_back(param_line("linetime", "depth", 0.6));
    // From here the remaining effect sections are switched on with their bypass off, so that all
    // of them run during the bench.
    lines.push_back(param_line("skybig", "type", 10));
    lines.push_back(param_line("skybig", "bypass", 0));
    lines.push_back(param_line("iso", "on", 1));
    lines.push_back(param_line("iso", "model", 4));
    lines.push_back(param_line("iso", "lo", 0.35));
    lines.push_back(param_line("iso", "hi", 0.7));
    lines.push_back(param_line("limiter", "on", 1));
    lines.push_back(param_line("limiter", "model", 1));
    return lines;
}

}  // namespace auralith::bench
