// The host developer's reference (desktop/engine/HOST.md) held to the program: its command
// words, event words and members against what auralith reads and says, and its "transport"
// example and the output level it states checked through `auralith --pipe`.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine_harness.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/signals.h"
#include "pipe/in.h"
#include "pipe/out.h"

namespace auralith::harness {
namespace {

struct Member {
    std::string name;
    std::string presence;  // "required", "optional" or "default ..."
    std::string kind;
};

struct Word {
    std::string word;
    std::vector<Member> members;
};

struct Doc {
    std::vector<Word> commands;
    std::vector<std::string> events;
    std::map<std::string, std::string> event_text;  // each event's section, heading excluded
    std::vector<std::string> example;  // the example's lines, "→ ..." and "← ...", in order
    std::string text;                  // the whole page
};

std::string read_file(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) { return {}; }
    const auto last = s.find_last_not_of(' ');
    return std::string(s.substr(first, last - first + 1));
}

// The cells of a table row "| a | b | c |".
std::vector<std::string> cells(std::string_view row) {
    std::vector<std::string> out;
    std::size_t at = 1;
    while (at < row.size()) {
        const std::size_t bar = row.find('|', at);
        if (bar == std::string_view::npos) { break; }
        out.push_back(trim(row.substr(at, bar - at)));
        at = bar + 1;
    }
    return out;
}

// `### "word"` gives word.
std::optional<std::string> quoted_heading(std::string_view line) {
    if (!line.starts_with("### \"") || !line.ends_with("\"")) { return std::nullopt; }
    return std::string(line.substr(5, line.size() - 6));
}

Doc parse_doc(const std::string& text) {
    Doc doc;
    doc.text = text;
    std::string section;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("## ")) {
            section = line.substr(3);
            continue;
        }
        const auto heading = quoted_heading(line);
        if (section == "Commands") {
            if (heading) {
                doc.commands.push_back(Word{*heading, {}});
            } else if (!doc.commands.empty() && line.starts_with("| `")) {
                const std::vector<std::string> c = cells(line);
                if (c.size() >= 3) { doc.commands.back().members.push_back(Member{c[0].substr(1, c[0].size() - 2), c[1], c[2]}); }
            }
        } else if (section == "Event lines" && heading) {
            doc.events.push_back(*heading);
        } else if (section == "Event lines" && !doc.events.empty()) {
            doc.event_text[doc.events.back()] += line + "\n";
        } else if (section == "Starting a deck at a given position") {
            const std::string t = trim(line);
            if (t.starts_with("→ ") || t.starts_with("← ")) { doc.example.push_back(t); }
        }
    }
    return doc;
}

const Doc& doc() {
    static const Doc parsed = parse_doc(read_file(AURALITH_HOST_DOC));
    return parsed;
}

// What the reader says a kind expects, for each kind name the reference uses.
const std::map<std::string, std::string> expected_of_kind = {
    {"unsigned", "an unsigned 64-bit integer"},
    {"unsigned 32", "an unsigned 32-bit integer"},
    {"signed 32", "a signed 32-bit integer"},
    {"signed 64", "a signed 64-bit integer"},
    {"number", "a number"},
    {"boolean", "a boolean"},
    {"string", "a string"},
    {"four unsigned", "an array of four unsigned 64-bit integers"},
    {"optional number", "a number or null"},
    {"optional boolean", "a boolean or null"},
    {"optional string", "a string or null"},
};

// A value the kind accepts.
Json sample_of_kind(const std::string& kind) {
    if (kind == "number" || kind == "optional number") { return 1.0; }
    if (kind == "boolean" || kind == "optional boolean") { return false; }
    if (kind == "string" || kind == "optional string") { return ""; }
    if (kind == "four unsigned") { return Json::array({0, 0, 0, 0}); }
    return 0;
}

std::string line_of(const Json& command) { return command.dump(); }

// "auralith --help" prints the usage (every mode, the offline script's shape, the environment,
// and where this reference is) and exits 0 without starting an engine; so does "-h".
TEST(HostDoc, help_prints_the_usage_and_exits_0) {
    for (const char* word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        const testsupport::ProcessResult r =
            testsupport::run_process({testsupport::built("bin/auralith_strict"), word}, {}, std::chrono::seconds(20));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: auralith", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("\"t\":\"hello\""), std::string::npos) << "no engine started";
        for (const char* must : {"--device", "--pipe", "--offline", "--processor", "--mics", "\"records\"",
                                 "\"events\"", "\"pcm\"", "\"cmd\"", "AURALITH_BLOCK", "AURALITH_PRIO", "HOST.md"}) {
            EXPECT_NE(r.out.find(must), std::string::npos) << must;
        }
    }
}

// The offline script shown under "Offline scripts" runs as it stands: five seconds of its record,
// heard on both sides.
TEST(HostDoc, the_offline_script_example_renders) {
    const std::string& text = doc().text;
    const std::size_t section = text.find("## Offline scripts");
    ASSERT_NE(section, std::string::npos);
    const std::size_t first = text.find("\n    {", section);
    ASSERT_NE(first, std::string::npos);
    const std::size_t end = text.find("\n\n", first + 1);
    const std::string script = text.substr(first + 1, end - first - 1);
    testsupport::TempDir dir;
    dir.write("script.json", script);
    const std::vector<float> tone = testsupport::sine(220500, 440.0, 44100.0, 0.5);
    std::string pcm(reinterpret_cast<const char*>(tone.data()), tone.size() * sizeof(float));
    dir.write("a.f32", pcm + pcm);
    const testsupport::ProcessResult r = testsupport::run_process(
        {"/bin/sh", "-c", "cd '" + dir.path().string() + "' && exec '" + testsupport::built("bin/auralith_strict") +
                              "' --offline script.json out.f32 >/dev/null"},
        {}, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.err << script;
    const std::string out = testsupport::TempDir::read(dir.file("out.f32"));
    ASSERT_EQ(out.size(), std::size_t{240000} * 2 * 4);
    float peak_left = 0.0f, peak_right = 0.0f;
    for (std::size_t f = 0; f < 240000; ++f) {
        float lr[2];
        std::memcpy(lr, out.data() + f * 8, 8);
        peak_left = std::max(peak_left, std::fabs(lr[0]));
        peak_right = std::max(peak_right, std::fabs(lr[1]));
    }
    EXPECT_GT(peak_left, 0.4f);
    EXPECT_GT(peak_right, 0.4f);
}

TEST(HostDoc, lists_every_command_word_and_event_word_in_the_engines_order) {
    std::vector<std::string> commands;
    for (const Word& w : doc().commands) { commands.push_back(w.word); }
    EXPECT_EQ(commands, std::vector<std::string>(pipe::In::words().begin(), pipe::In::words().end()));
    EXPECT_EQ(doc().events, std::vector<std::string>(pipe::Out::words().begin(), pipe::Out::words().end()));
    for (const Word& w : doc().commands) {
        for (const Member& m : w.members) {
            SCOPED_TRACE(w.word + " " + m.name);
            EXPECT_TRUE(expected_of_kind.contains(m.kind)) << "unknown kind \"" << m.kind << "\"";
            EXPECT_TRUE(m.presence == "required" || m.presence == "optional" || m.presence.starts_with("default "))
                << m.presence;
        }
    }
}

// A line holding every documented required member is read: the word needs nothing that the
// reference leaves out. (Read by the reader alone: through the program it would act.)
TEST(HostDoc, documented_required_members_are_all_a_word_needs) {
    for (const Word& w : doc().commands) {
        SCOPED_TRACE(w.word);
        Json line{{"t", w.word}};
        for (const Member& m : w.members) {
            if (m.presence == "required") { line[m.name] = sample_of_kind(m.kind); }
        }
        const pipe::InResult read = pipe::parse_line(line_of(line));
        EXPECT_TRUE(read.ok()) << read.error;
    }
}

// Through the program: each documented word is a word it knows, each documented member is one
// it reads with the documented kind, and each documented required member is required. Every
// line sent is refused, so nothing acts; the refusals come back in order.
TEST(HostDoc, the_program_reads_each_word_and_member_as_documented) {
    struct Probe {
        std::string line;
        std::string want;     // a part the error must hold
        std::string refusal;  // a part it must not hold
    };
    std::vector<Probe> probes;
    for (const Word& w : doc().commands) {
        // Cut short after the word: a known word reaches the syntax error, an unknown one is
        // refused as soon as it is read.
        probes.push_back({"{\"t\":\"" + w.word + "\",", "bad command: ", "unknown command word"});
        for (const Member& m : w.members) {
            const auto kind = expected_of_kind.find(m.kind);
            if (kind == expected_of_kind.end()) { continue; }  // reported by the test above
            probes.push_back({line_of(Json{{"t", w.word}, {m.name, Json::object()}}),
                              "invalid type for \"" + m.name + "\": object, expected " + kind->second + " at line", ""});
            if (m.presence != "required") { continue; }
            Json others{{"t", w.word}};
            for (const Member& o : w.members) {
                if (o.presence == "required" && o.name != m.name) { others[o.name] = sample_of_kind(o.kind); }
            }
            probes.push_back({line_of(others), "missing member \"" + m.name + "\"", ""});
        }
    }
    ASSERT_FALSE(doc().commands.empty()) << "no command sections read";

    Engine e;
    for (const Probe& p : probes) { ASSERT_TRUE(e.send(p.line)); }
    const auto errors = [&] { return e.events_of("error").size(); };
    EXPECT_TRUE(e.read_until([&] { return errors() >= probes.size(); }, 30s)) << errors() << " errors";
    const std::vector<Event> said = e.events_of("error");
    ASSERT_EQ(said.size(), probes.size());
    for (std::size_t k = 0; k < probes.size(); ++k) {
        SCOPED_TRACE(probes[k].line);
        const std::string what = said[k].json.value("what", std::string());
        EXPECT_NE(what.find(probes[k].want), std::string::npos) << what;
        if (!probes[k].refusal.empty()) { EXPECT_EQ(what.find(probes[k].refusal), std::string::npos) << what; }
    }
    e.finish();
}

// Every key of every event line a short pipe session says is named in that event's section
// (and every key of the deck positions of "pos").
TEST(HostDoc, names_every_key_of_the_event_lines_the_engine_says) {
    Engine e;
    e.send(R"({"t":"alloc","deck":0,"id":3,"frames":96000,"rate":48000})");
    e.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":true})");
    e.send(R"({"t":"time","id":2})");
    e.send(R"({"t":"nope"})");
    const auto said = [&](std::string_view word) {
        for (const Event& ev : e.events()) {
            if (ev.word() == word) { return true; }
        }
        return false;
    };
    const std::vector<std::string> wanted = {"hello", "loaded", "time", "error", "pos", "deck", "meter", "lim", "master"};
    EXPECT_TRUE(e.read_until([&] { return std::all_of(wanted.begin(), wanted.end(), said); }, 30s));
    e.finish();

    const auto named = [&](const std::string& word, const std::string& key) {
        const auto text = doc().event_text.find(word);
        return text != doc().event_text.end() && text->second.find("\"" + key + "\"") != std::string::npos;
    };
    for (const Event& ev : e.events()) {
        const std::string word = ev.word();
        for (const auto& [key, value] : ev.json.items()) {
            if (key == "t") { continue; }
            EXPECT_TRUE(named(word, key)) << "\"" << key << "\" of " << ev.line;
            if (word == "pos" && key == "decks") {
                for (const auto& [deck_key, v] : value.at(0).items()) {
                    EXPECT_TRUE(named(word, deck_key)) << "\"" << deck_key << "\" of " << ev.line;
                }
            }
        }
    }
}

// The output level the reference states for the two-channel layout (so many dB below the
// master), and the "param" line it gives to play at the master's level, measured in the tap:
// the master columns against the columns written to the device.
TEST(HostDoc, the_output_plays_below_the_master_by_the_documented_amount) {
    std::smatch below;
    ASSERT_TRUE(std::regex_search(doc().text, below, std::regex(R"(output is ([0-9.]+) dB below the master)")));
    const double documented_db = -std::stod(below[1]);
    std::smatch unity;
    ASSERT_TRUE(std::regex_search(doc().text, unity, std::regex(R"re(`(\{"t":"param","node":"mainMonGain"[^`]*)`)re")));

    struct Case {
        const char* name;
        std::string line;  // sent before measuring; empty: the defaults
        double want_db;
    };
    const Case cases[] = {
        {"the defaults", "", documented_db},
        {"the documented line for the master's level", unity[1], 0.0},
    };

    Engine e;
    e.send(R"({"t":"param","node":"deckGain0","name":"gain","op":"value","value":1})");
    e.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})");
    const std::size_t frames = 48000 * 30;
    e.send(R"({"t":"alloc","deck":0,"id":4,"frames":1440000,"rate":48000})");
    ASSERT_TRUE(e.wait_for("loaded"));
    const testsupport::Mono tone = testsupport::sine(frames, 440.0, 48000.0, 0.25);
    ASSERT_TRUE(e.patch(0, 4, 0, {tone, tone}));
    e.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true})");
    const auto master_rms = [&](std::uint64_t from, std::uint64_t to) {
        std::vector<float> master;
        for (std::uint64_t f = from; f < to; ++f) { master.push_back(e.tap()[4 * f]); }
        return testsupport::rms(master);
    };
    // The transport may overtake the patch's samples: wait until the tone sounds.
    ASSERT_TRUE(e.read_until(
        [&] {
            const std::uint64_t n = e.tap_frames();
            return n >= 4800 && master_rms(n - 4800, n) > 0.01;
        },
        30s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.line.empty()) { ASSERT_TRUE(e.send(c.line)); }
        // Half a second for the line to land, then half a second measured. The loop answers a
        // "time" after it queued the line, so the line plays from the reply's frame on, however
        // late a busy machine let the loop take it.
        ASSERT_TRUE(e.send(R"({"t":"time","id":9})"));
        const std::optional<Event> reply = e.wait_for("time");
        ASSERT_TRUE(reply);
        const std::uint64_t settled = std::max(e.tap_frames(), reply->json.at("frame").get<std::uint64_t>()) + 24000;
        ASSERT_TRUE(e.wait_tap_frames(settled + 24000, 30s));
        std::vector<float> master;
        std::vector<float> device;
        for (std::uint64_t f = settled; f < settled + 24000; ++f) {
            master.push_back(e.tap()[4 * f]);
            device.push_back(e.tap()[4 * f + 2]);
        }
        ASSERT_GT(testsupport::rms(master), 0.01);
        EXPECT_NEAR(testsupport::db(testsupport::rms(device) / testsupport::rms(master)), c.want_db, 0.02);
    }
    e.finish();
}

// The example's own numbers agree with the rule it states: at frame F the deck is at
// pos + F / 48000 - at.
struct Example {
    Json alloc, time_request, time_reply, transport, pos;
};

Example example() {
    Example x;
    for (const std::string& line : doc().example) {
        const bool host = line.starts_with("→ ");
        std::string body = line.substr(line.find(' ') + 1);
        // The documented pos line elides its tail with "...".
        if (const auto cut = body.find(",...]"); cut != std::string::npos) {
            body = body.substr(0, cut) + "]}";
        }
        const Json j = Json::parse(body);
        const std::string t = j.value("t", std::string());
        if (host && t == "alloc") { x.alloc = j; }
        if (host && t == "time") { x.time_request = j; }
        if (!host && t == "time") { x.time_reply = j; }
        if (host && t == "transport") { x.transport = j; }
        if (!host && t == "pos") { x.pos = j; }
    }
    return x;
}

TEST(HostDoc, the_transport_example_is_consistent_with_itself) {
    const Example x = example();
    ASSERT_FALSE(x.transport.is_null());
    ASSERT_FALSE(x.pos.is_null());
    ASSERT_FALSE(x.time_reply.is_null());
    const double at = x.transport.at("at").get<double>();
    const double lead = at - x.time_reply.at("frame").get<double>() / 48000.0;
    EXPECT_GT(lead, 0.0);
    EXPECT_LT(lead, 1.0);
    const double t = x.pos.at("frame").get<double>() / 48000.0;
    const Json& deck = x.pos.at("decks").at(0);
    EXPECT_TRUE(deck.at("playing").get<bool>());
    EXPECT_NEAR(deck.at("pos").get<double>(), x.transport.at("pos").get<double>() + (t - at), 1e-6);
}

// The starts the reference describes, each on its own deck of one running engine: the example
// itself (a time from a "time" reply plus its lead, "seamless"), a transport with no time (it
// catches up with the whole engine time), and "immediate" with the reply's time (it starts at
// pos where it lands and says "launch" with how late that was).
TEST(HostDoc, the_documented_transport_starts_where_the_reference_says) {
    const Example x = example();
    ASSERT_FALSE(x.alloc.is_null());
    ASSERT_FALSE(x.time_request.is_null());
    const double lead = x.transport.at("at").get<double>() - x.time_reply.at("frame").get<double>() / 48000.0;
    const double pos = x.transport.at("pos").get<double>();

    enum class Start { example, no_time, immediate };
    struct Case {
        const char* name;
        Start start;
    };
    const Case cases[] = {
        {"example: at from a time reply plus lead, seamless", Start::example},
        {"no at: catches up with the whole engine time", Start::no_time},
        {"immediate, at from a time reply: starts at pos where it lands", Start::immediate},
    };

    Engine e;
    // The engine builds itself before it renders: wait for a reply with a frame above 0.
    const auto time_now = [&]() -> std::optional<Json> {
        e.send(line_of(x.time_request));
        const auto reply = e.wait_for("time");
        return reply ? std::optional<Json>(reply->json) : std::nullopt;
    };
    ASSERT_TRUE(e.read_until(
        [&] {
            const auto reply = time_now();
            return reply && reply->at("frame").get<std::uint64_t>() > 0;
        },
        30s));

    for (std::size_t d = 0; d < std::size(cases); ++d) {
        const Case& c = cases[d];
        SCOPED_TRACE(c.name);
        Json alloc = x.alloc;
        alloc["deck"] = d;
        ASSERT_TRUE(e.send(line_of(alloc)));
        ASSERT_TRUE(e.wait_for("loaded"));
        const auto reply = time_now();
        ASSERT_TRUE(reply);
        const double reply_s = reply->at("frame").get<double>() / 48000.0;

        Json transport = x.transport;
        transport["deck"] = d;
        transport.erase("at");
        transport.erase("seamless");
        double anchor = 0.0;  // the engine time at which the deck is at pos
        if (c.start == Start::example) {
            transport["at"] = reply_s + lead;
            transport["seamless"] = true;
            anchor = reply_s + lead;
        } else if (c.start == Start::immediate) {
            transport["at"] = reply_s;
            transport["immediate"] = true;
        }
        const std::size_t from = e.events().size();
        ASSERT_TRUE(e.send(line_of(transport)));

        if (c.start == Start::immediate) {
            std::optional<double> shortfall;
            ASSERT_TRUE(e.read_until(
                [&] {
                    for (std::size_t k = from; k < e.events().size(); ++k) {
                        const Json& j = e.events()[k].json;
                        if (j.value("t", "") == "deck" && j.value("deck", std::size_t{9}) == d && j.value("r", "") == "launch") {
                            shortfall = j.at("shortfall").get<double>();
                            return true;
                        }
                    }
                    return false;
                },
                10s));
            EXPECT_GE(*shortfall, 0.0);
            // Less than 150 ms late starts at pos now; later than that catches up from "at".
            anchor = *shortfall < 0.15 ? reply_s + *shortfall : reply_s;
        }

        // Positions over the next half second of engine time, once the deck plays: exactly in
        // the deck's own position reports (a position and its engine time), and within a few
        // blocks in "pos" lines (which read the deck and the frame apart).
        std::size_t checked = 0;
        std::size_t seen = from;
        bool started = false;
        ASSERT_TRUE(e.read_until(
            [&] {
                for (; seen < e.events().size(); ++seen) {
                    const Json& j = e.events()[seen].json;
                    const std::string word = j.value("t", "");
                    if (word == "deck" && j.value("deck", std::size_t{9}) == d && j.value("r", "") == "pos") {
                        const double t = j.at("ctxTime").get<double>();
                        EXPECT_NEAR(j.at("pos").get<double>(), pos + (t - anchor), 0.001) << j.dump();
                        ++checked;
                        // A busy machine drops position reports when the report ring is full:
                        // read on until a few have been held to their position.
                        if (t > std::max(anchor, reply_s) + 0.5 && checked > 5) { return true; }
                    } else if (word == "pos") {
                        const double t = j.at("frame").get<double>() / 48000.0;
                        const Json& deck = j.at("decks").at(d);
                        if (deck.at("playing").get<bool>()) {
                            // Not before its time: a deck that started early would be short of
                            // pos + (t - anchor).
                            EXPECT_NEAR(deck.at("pos").get<double>(), pos + (t - anchor), 0.03) << j.dump();
                            started = true;
                        } else {
                            // Once playing it plays on. (A line that came after the lead ran out
                            // on a busy machine may still find it waiting: it then starts where
                            // it would have been.)
                            EXPECT_FALSE(started) << j.dump();
                        }
                    }
                }
                return false;
            },
            20s));
        EXPECT_GT(checked, 5u);
    }
    e.finish();
}

}  // namespace
}  // namespace auralith::harness
