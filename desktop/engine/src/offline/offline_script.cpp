/*
 * Parses an offline script from JSON text and, as a separate step, checks its values against fixed
 * limits. read_offline_script drives read_script, which gives each known field index to
 * read_struct. read_struct accepts either an object or a positional array and calls back once per
 * field, while read_list walks the arrays of records and events. The scalar readers each take one
 * value and, on a wrong kind, leave a typed fault with its position in the JsonReader, which the
 * caller copies out. check_offline_script is called on a successful read and returns the text of
 * the first limit it finds broken.
 */
#include "offline/offline_script.h"

#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <utility>

namespace auralith::main {
namespace {

using json_text::JsonKind;
using json_text::JsonReader;
using json_text::JsonValue;

// One named slot of a record. Its index in its table is both its position in the array form and
// the case number the read_field callback switches on.
struct Field {
    std::string_view name;
    bool required;  // else the field has a default and may be left out
};

// Fields in their fixed order (the order of the array form).
constexpr Field script_fields[] = {{"rate", true},     {"frames", true},   {"block", false}, {"records", true},
                                   {"events", true},   {"channels", false}, {"mixer", false}};
// Index order must match the switch in read_record: 0 id, 1 rate, 2 frames, 3 channels, 4 pcm.
constexpr Field record_fields[] = {
    {"id", true}, {"rate", true}, {"frames", true}, {"channels", true}, {"pcm", true}};
// Index 0 is read as a number and every other index as a command by read_event.
constexpr Field event_fields[] = {{"frame", true}, {"cmd", true}};

// Sizes the seen array in read_struct, so it must be at least the length of the longest table
// (script_fields, 7), or seen[k] would index past its end.
constexpr std::size_t most_fields = 7;

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Records the fault at the end of the offending value and returns false, so callers can end with
// `return wrong(...)`.
bool wrong(JsonReader& r, const JsonValue& v, std::string_view name, std::string_view want) {
    r.fail("invalid type for " + quoted(name) + ": " + json_text::describe(v) + ", expected " + std::string(want), v.end);
    return false;
}

// Only the integer kind passes; a float such as 1.0 is a type fault and -1 is a value fault.
bool read_u64(JsonReader& r, std::string_view name, std::uint64_t& out) {
    JsonValue v;
    if (!r.read_value(v)) { return false; }
    constexpr std::string_view want = "an unsigned 64-bit integer";
    if (v.kind != JsonKind::integer) { return wrong(r, v, name, want); }
    // A negative zero has magnitude 0, so "-0" passes and reads as 0.
    if (v.negative && v.magnitude != 0) {
        r.fail("invalid value for " + quoted(name) + ": " + json_text::describe(v) + ", expected " + std::string(want),
               v.end);
        return false;
    }
    out = v.magnitude;
    return true;
}

// Integers are widened to double, so magnitudes above 2^53 may round.
bool read_f64(JsonReader& r, std::string_view name, double& out) {
    JsonValue v;
    if (!r.read_value(v)) { return false; }
    if (v.kind == JsonKind::floating) {
        out = v.floating;
    } else if (v.kind == JsonKind::integer) {
        const auto magnitude = static_cast<double>(v.magnitude);
        out = v.negative ? -magnitude : magnitude;
    } else {
        return wrong(r, v, name, "a number");
    }
    return true;
}

bool read_bool(JsonReader& r, std::string_view name, bool& out) {
    JsonValue v;
    if (!r.read_value(v)) { return false; }
    if (v.kind != JsonKind::boolean) { return wrong(r, v, name, "a boolean"); }
    out = v.boolean;
    return true;
}

bool read_text(JsonReader& r, std::string_view name, std::string& out) {
    JsonValue v;
    if (!r.read_value(v)) { return false; }
    if (v.kind != JsonKind::string) { return wrong(r, v, name, "a string"); }
    out = std::move(v.text);
    return true;
}

// Reads one record in either form. read_field(k) reads the value of field k from the reader,
// which then stands at its first character (after white space).
template <class ReadField>
bool read_struct(JsonReader& r, std::string_view what, std::span<const Field> fields, ReadField&& read_field) {
    // White space is skipped first so that peek sees the bracket that picks the form.
    r.skip_space();
    if (r.peek() == '{') {
        r.begin_object();
        // Indexed by table position; unknown members never reach it, so they may repeat freely.
        std::array<bool, most_fields> seen{};
        bool first = true;
        std::string name;
        for (;;) {
            bool done = false;
            // next_member returns false both at the closing brace and on a fault; done tells the
            // two apart.
            if (!r.next_member(first, name, done)) {
                if (done) { break; }
                return false;
            }
            std::size_t k = 0;
            while (k < fields.size() && fields[k].name != name) { ++k; }
            if (k == fields.size()) {
                if (!r.skip_value()) { return false; }
                continue;
            }
            if (seen[k]) {
                r.fail("duplicate member " + quoted(name), r.offset());
                return false;
            }
            if (!read_field(k)) { return false; }
            seen[k] = true;
        }
        // Required members are checked only after the closing brace, so the fault points at the
        // end of the object.
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].required && !seen[k]) {
                r.fail("missing member " + quoted(fields[k].name) + " in " + std::string(what), r.offset());
                return false;
            }
        }
        return true;
    }
    // In the array form element k fills field k, so only trailing fields that have a default can
    // be left out.
    if (r.peek() == '[') {
        r.take('[');
        std::size_t k = 0;
        for (;; ++k) {
            r.skip_space();
            if (r.peek() == ']') {
                r.take(']');
                break;
            }
            if (r.at_end()) {
                r.fail("EOF while parsing a list", r.offset());
                return false;
            }
            // Every element but the first needs a comma before it, and a comma followed by ']' is
            // refused.
            if (k > 0) {
                if (!r.take(',')) {
                    r.fail("expected `,` or `]`", r.offset() + 1);
                    return false;
                }
                r.skip_space();
                if (r.peek() == ']') {
                    r.fail("trailing comma", r.offset() + 1);
                    return false;
                }
            }
            // An element beyond the table is refused before it is read; for Script the eighth
            // element fails.
            if (k == fields.size()) {
                r.fail("invalid length, expected " + std::string(what) + " with at most " +
                           std::to_string(fields.size()) + " elements",
                       r.offset() + 1);
                return false;
            }
            if (!read_field(k)) { return false; }
        }
        // k is now the number of elements read. For [48000, 0, 0, []] k is 4 and field 4
        // ("events") is required, giving "invalid length 4 ... at element 4".
        for (std::size_t m = k; m < fields.size(); ++m) {
            if (fields[m].required) {
                r.fail("invalid length " + std::to_string(k) + ", expected " + std::string(what) + " with " +
                           quoted(fields[m].name) + " at element " + std::to_string(m),
                       r.offset());
                return false;
            }
        }
        return true;
    }
    // Neither bracket: the whole value is read so the fault can describe it and point at its end,
    // as with `7` giving "invalid type: integer 7".
    JsonValue v;
    if (!r.read_value(v)) { return false; }
    r.fail("invalid type: " + json_text::describe(v) + ", expected " + std::string(what), v.end);
    return false;
}

// Reads an array whose elements are read by read_element(reader).
template <class ReadElement>
bool read_list(JsonReader& r, std::string_view name, ReadElement&& read_element) {
    // read_element is called with the reader at the start of each element; an empty array calls it
    // never.
    r.skip_space();
    if (r.peek() != '[') {
        JsonValue v;
        if (!r.read_value(v)) { return false; }
        return wrong(r, v, name, "an array");
    }
    r.take('[');
    for (bool first = true;; first = false) {
        r.skip_space();
        // EOF is checked before peek so that an unterminated list reports EOF rather than a
        // missing comma.
        if (r.at_end()) {
            r.fail("EOF while parsing a list", r.offset());
            return false;
        }
        if (r.peek() == ']') {
            r.take(']');
            return true;
        }
        if (!first) {
            if (!r.take(',')) {
                r.fail("expected `,` or `]`", r.offset() + 1);
                return false;
            }
            r.skip_space();
            if (r.peek() == ']') {
                r.fail("trailing comma", r.offset() + 1);
                return false;
            }
        }
        if (!read_element(r)) { return false; }
    }
}

bool read_record(JsonReader& r, ScriptRecord& out) {
    return read_struct(r, "ScriptRecord", record_fields, [&](std::size_t k) {
        switch (k) {
        case 0: return read_u64(r, "id", out.id);
        case 1: return read_f64(r, "rate", out.rate);
        case 2: return read_u64(r, "frames", out.frames);
        case 3: return read_u64(r, "channels", out.channels);
        default: return read_text(r, "pcm", out.pcm);
        }
    });
}

bool read_event(JsonReader& r, ScriptEvent& out) {
    return read_struct(r, "ScriptEvent", event_fields, [&](std::size_t k) {
        if (k == 0) { return read_u64(r, "frame", out.frame); }
        // The command reader reads from the same reader and leaves its reason, with the
        // position, in it.
        pipe::InResult cmd = pipe::In::deserialize(r);
        // The command reader has already left its reason in r.
        if (!cmd.ok()) { return false; }
        out.cmd = std::move(*cmd.in);
        return true;
    });
}

bool read_script(JsonReader& r, OfflineScript& out) {
    // Records and events are appended as read, in file order. A second "records" member in the
    // object form is refused as a duplicate before it could append again.
    return read_struct(r, "Script", script_fields, [&](std::size_t k) {
        switch (k) {
        case 0: return read_f64(r, "rate", out.rate);
        case 1: return read_u64(r, "frames", out.frames);
        case 2: return read_u64(r, "block", out.block);
        case 3:
            return read_list(r, "records", [&](JsonReader& reader) {
                ScriptRecord record;
                if (!read_record(reader, record)) { return false; }
                out.records.push_back(std::move(record));
                return true;
            });
        case 4:
            return read_list(r, "events", [&](JsonReader& reader) {
                ScriptEvent event;
                if (!read_event(reader, event)) { return false; }
                out.events.push_back(std::move(event));
                return true;
            });
        case 5: return read_u64(r, "channels", out.channels);
        // Only index 6 reaches here.
        default: return read_bool(r, "mixer", out.mixer);
        }
    });
}

}  // namespace

// On a fault, result.script may hold fields already read; callers go by ok().
OfflineScriptRead read_offline_script(std::string_view text) noexcept {
    OfflineScriptRead result;
    try {
        JsonReader reader(text);
        if (!read_script(reader, result.script)) {
            result.error = reader.error();
            return result;
        }
        // Only white space may follow the script, so `{...} x` fails here.
        reader.skip_space();
        if (!reader.at_end()) {
            reader.fail("trailing characters", reader.offset() + 1);
            result.error = reader.error();
        }
    } catch (const std::bad_alloc&) {
        result.error = "out of memory";
    }
    return result;
}

std::string check_offline_script(const OfflineScript& script) {
    // Written as a negated range so that NaN fails too, since every comparison with NaN is false.
    if (!(script.rate >= min_script_rate && script.rate <= max_script_rate)) {
        char text[32];
        // For rate 0 this gives "rate 0.0 Hz is outside 1000 to 768000 Hz".
        const std::size_t n = json_text::write_number(script.rate, text);
        return "rate " + std::string(text, n) + " Hz is outside " + std::to_string(static_cast<int>(min_script_rate)) +
               " to " + std::to_string(static_cast<int>(max_script_rate)) + " Hz";
    }
    // Channels 0 passes this check.
    if (script.channels > max_output_channels) {
        return "channels " + std::to_string(script.channels) + " is more than " + std::to_string(max_output_channels);
    }
    for (const ScriptRecord& r : script.records) {
        // A record without planes, or with a rate that is not a positive number, has no
        // duration and no way to play.
        const std::string which = "record " + std::to_string(r.id) + ": ";
        if (r.channels == 0) { return which + "channels must be at least 1"; }
        // The first test catches NaN, zero and negatives; isfinite catches infinity.
        if (!(r.rate > 0.0) || !std::isfinite(r.rate)) { return which + "rate must be a positive number of Hz"; }
    }
    for (std::size_t i = 0; i < script.events.size(); ++i) {
        const pipe::In& in = script.events[i].cmd;
        // Commands whose alternative has a deck member yield it; any other counts as deck 0 and
        // always passes, as "mute" does.
        const std::uint64_t deck = std::visit(
            [](const auto& w) -> std::uint64_t {
                if constexpr (requires { w.deck; }) {
                    return w.deck;
                } else {
                    return 0;
                }
            },
            in.command);
        // i is the event's position in file order, not in frame order.
        if (deck > 3) {
            return "event " + std::to_string(i) + ": \"" + std::string(in.word()) + "\" names deck " +
                   std::to_string(deck) + ", decks are 0 to 3";
        }
    }
    // An empty string means the script is accepted.
    return {};
}

}  // namespace auralith::main
