#pragma once
// Scenes for the engine benchmarks: the records the decks play and the host command lines that
// set a scene up. Lines go through the same reading and translation as the control loop's, so a
// scene is exactly what a host can ask for; records are installed whole, as the loader hands
// them over after a "load".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deck/record.h"
#include "engine/back.h"
#include "engine/engine.h"
#include "command/command.h"

namespace auralith::bench {

// Ten seconds of two planes at 44.1 kHz: a few partials and a little noise, different per id.
[[nodiscard]] deck::RecordBox make_record(std::uint64_t id);

// The rendering-thread commands of one host line, in order, as the control loop makes them for
// an engine at 48 kHz (a key line brings its prepared stretcher first); none for a line that
// does not parse or is no deck, param, grid, route or mute word. now: engine seconds. A prepared
// stretcher's vocoder runs where vocoder_thread says (as the engine's own do).
[[nodiscard]] std::vector<command::Cmd> line_cmds(std::string_view line, double now,
                                               deck::stretch::VocoderThread vocoder_thread);

// Installs a record on each of the four decks and applies every line; false (with the line on
// standard error) when a line gives no command, so a typo never benchmarks the wrong scene.
[[nodiscard]] bool set_up(engine::Engine& e, const std::vector<std::string>& lines, const engine::BackSink& sink);

// Four decks looping their records on the direct path at rates 1, 1.03, 0.97 and 1.5; mixer at
// its starting values.
[[nodiscard]] std::vector<std::string> defaults_lines();

// Everything a performer can turn on at once: decks 0 and 1 on the studio key lock at 1.03 and
// 0.97 with a key shift, deck 2 on the splicer at 1.06, deck 3 direct at 1.02; all six strips at
// model 3 with every stage working and colour on; the beat effect's plate (type 5); both send
// effects on their plate (type 3); the delay pedal on Dual (3) and the reverb pedal on Nonlinear
// (10); the master isolator in crossover mode with its bands away from unity; the limiter's
// clipper driven into clipping. The send modes exclude one another: `chained` puts both pedals
// in the send path (delay into reverb, with send effect 2 beside them); otherwise both send
// effects run and the pedals are out of the path.
[[nodiscard]] std::vector<std::string> full_load_lines(bool chained);

// The line that puts a deck on the studio key lock.
[[nodiscard]] std::string studio_line(std::uint64_t deck);

}  // namespace auralith::bench
