#include "processor/processor_script.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <string>
#include <system_error>

#include "common/json_text/json_reader.h"

namespace auralith::main {

namespace {

// The script is read in two passes over the text with the project's pull reader: the first
// checks the whole value (syntax faults anywhere come before any fault of meaning), the second
// walks the checked text record by record. Positions are written the way script authors have
// always been told them: the column counts the bytes consumed on the line, and a consumed line
// feed starts the next line at column 0.

std::string place(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when text[at, at+6) is a "\uXXXX" escape of a leading (high) surrogate that really opens
// an escape, i.e. its backslash is not itself the escaped half of a "\\".
bool high_surrogate_escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') { return false; }
    unsigned code = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!is_hex(text[i])) { return false; }
        const char c = text[i];
        code = code * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (code < 0xD800 || code > 0xDBFF) { return false; }
    std::size_t run = 0;
    while (run < at && text[at - 1 - run] == '\\') { ++run; }
    return run % 2 == 0;
}

// Rewrites a fault of the pull reader ("<reason> at line L column C", placed by the reader's own
// rule) into the script's wording and placement.
std::string syntax_fault(std::string_view text, const std::string& error) {
    const std::size_t cut = error.rfind(" at line ");
    if (cut == std::string::npos) { return error; }
    const char* p = error.data() + cut + 9;
    const char* end = error.data() + error.size();
    std::size_t line = 0;
    std::size_t column = 0;
    auto got = std::from_chars(p, end, line);
    constexpr std::string_view column_word = " column ";
    if (got.ec != std::errc() || std::string_view(got.ptr, static_cast<std::size_t>(end - got.ptr)).substr(0, 8) != column_word) {
        return error;
    }
    got = std::from_chars(got.ptr + column_word.size(), end, column);
    if (got.ec != std::errc() || got.ptr != end) { return error; }

    // The reader keeps a consumed line feed on its own line; find the offset it meant.
    std::size_t line_start = 0;
    for (std::size_t i = 0, seen = 1; i < text.size() && seen < line; ++i) {
        if (text[i] == '\n') {
            ++seen;
            line_start = i + 1;
        }
    }
    std::size_t offset = std::min(line_start + column, text.size());

    std::string reason = error.substr(0, cut);
    if (reason == "lone trailing surrogate in hex escape") {
        reason = "lone leading surrogate in hex escape";
    } else if (reason == "EOF while parsing a value") {
        std::size_t k = offset;
        while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t' || text[k - 1] == '\n' || text[k - 1] == '\r')) { --k; }
        if (k > 0 && text[k - 1] == '[') { reason = "EOF while parsing a list"; }
    } else if (reason == "lone leading surrogate in hex escape") {
        // A leading surrogate followed by a second escape that is no trailing one keeps this
        // text; one followed by anything but "\u" is an escape cut short, placed where the
        // missing "\u" was looked for.
        const bool pair_tried = offset >= 12 && high_surrogate_escape_at(text, offset - 12) &&
                                text[offset - 6] == '\\' && text[offset - 5] == 'u';
        if (!pair_tried) {
            reason = "unexpected end of hex escape";
            if (offset < text.size() && text[offset] == '\\') { offset += offset + 1 < text.size() ? 2 : 1; }
        }
    }
    return reason + place(text, offset);
}

struct Scalar {
    json_text::JsonValue value;
    std::string_view written;  // the value's text as it stands in the script
    std::size_t end = 0;       // offset just past it
};

bool is_number(const json_text::JsonValue& v) noexcept {
    return v.kind == json_text::JsonKind::integer || v.kind == json_text::JsonKind::floating;
}

// A number written without fraction or exponent, whatever its size.
bool written_integral(std::string_view written) noexcept {
    return written.find_first_of(".eE") == std::string_view::npos;
}

std::string unexpected(const Scalar& s) {
    switch (s.value.kind) {
    case json_text::JsonKind::null: return "null";
    case json_text::JsonKind::boolean: return s.value.boolean ? "boolean `true`" : "boolean `false`";
    case json_text::JsonKind::integer:
    case json_text::JsonKind::floating:
        return (written_integral(s.written) ? "integer `" : "floating point `") + std::string(s.written) + "`";
    case json_text::JsonKind::string: return "string \"" + s.value.text + "\"";
    case json_text::JsonKind::array: return "sequence";
    case json_text::JsonKind::object: return "map";
    }
    return "value";
}

// Walks text that the first pass found to be one well-formed value.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text), in_(text) {}

    const std::string& error() const noexcept { return error_; }

    bool script(ProcScript& out) {
        static constexpr const char* names[5] = {"processor", "rate", "frames", "input", "events"};
        const int c = next_byte();
        if (c == '[') {
            std::size_t end = 0;
            const std::size_t n = count_elements(end);
            if (n < 5) { return length_fault(n, end, "struct ProcScript with 5 elements"); }
            if (n > 5) { return length_fault(n, end, "fewer elements in array"); }
            in_.take('[');
            return string_of(out.processor) && comma() && f64_of(out.rate) && comma() && u64_of(out.frames) &&
                   comma() && string_of(out.input) && comma() && events_of(out.events) && in_.take(']');
        }
        if (c != '{') { return wrong_kind("struct ProcScript"); }
        bool seen[5] = {};
        return fields(names, seen, 5, [&](int slot) {
            switch (slot) {
            case 0: return string_of(out.processor);
            case 1: return f64_of(out.rate);
            case 2: return u64_of(out.frames);
            case 3: return string_of(out.input);
            default: return events_of(out.events);
            }
        });
    }

private:
    bool fail(std::string_view reason, std::size_t offset) {
        error_.assign(reason);
        error_ += place(text_, offset);
        return false;
    }
    // The text was checked before, so the reader can only fail here on memory; kept honest anyway.
    bool reader_fault() {
        error_ = syntax_fault(text_, in_.error());
        return false;
    }
    bool type_fault(const Scalar& s, std::string_view expected) {
        return fail("invalid type: " + unexpected(s) + ", expected " + std::string(expected), s.end);
    }
    bool length_fault(std::size_t n, std::size_t end, std::string_view expected) {
        return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected), end);
    }

    int next_byte() noexcept {
        in_.skip_space();
        return in_.peek();
    }
    bool comma() noexcept { return in_.take(','); }

    bool read_any(Scalar& s) {
        in_.skip_space();
        const std::size_t start = in_.offset();
        if (!in_.read_value(s.value)) { return reader_fault(); }
        s.end = in_.offset();
        s.written = text_.substr(start, s.end - start);
        return true;
    }
    bool wrong_kind(std::string_view expected) {
        Scalar s;
        return read_any(s) && type_fault(s, expected);
    }

    // Elements of the array that starts at the reader's place, counted without moving it; end
    // is the offset just past the closing bracket.
    std::size_t count_elements(std::size_t& end) {
        json_text::JsonReader probe(text_, in_.offset());
        probe.take('[');
        std::size_t n = 0;
        if (!probe.take(']')) {
            do {
                probe.skip_value();
                ++n;
            } while (probe.take(','));
            probe.take(']');
        }
        end = probe.offset();
        return n;
    }

    // The members of an object record: unknown names skipped, a known name twice refused, the
    // first missing one of the leading `required` names reported at the closing brace.
    template <std::size_t N, typename Field>
    bool fields(const char* const (&names)[N], bool (&seen)[N], std::size_t required, Field&& field) {
        in_.begin_object();
        bool first = true;
        bool done = false;
        std::string name;
        while (in_.next_member(first, name, done)) {
            std::size_t slot = N;
            for (std::size_t k = 0; k < N; ++k) {
                if (name == names[k]) { slot = k; }
            }
            if (slot == N) {
                if (!in_.skip_value()) { return reader_fault(); }
                continue;
            }
            if (seen[slot]) { return fail("duplicate field `" + name + "`", key_end()); }
            seen[slot] = true;
            if (!field(static_cast<int>(slot))) { return false; }
        }
        if (!done) { return reader_fault(); }
        for (std::size_t k = 0; k < required; ++k) {
            if (!seen[k]) { return fail(std::string("missing field `") + names[k] + "`", in_.offset()); }
        }
        return true;
    }

    // Just past the closing quote of the member name the reader took last (it stands after
    // the ":" now, with only white space in between).
    std::size_t key_end() const noexcept {
        std::size_t k = in_.offset() - 1;
        while (k > 0 && text_[k - 1] != '"') { --k; }
        return k;
    }

    bool string_of(std::string& out) {
        Scalar s;
        if (!read_any(s)) { return false; }
        if (s.value.kind != json_text::JsonKind::string) { return type_fault(s, "a string"); }
        out = std::move(s.value.text);
        return true;
    }

    bool f64_of(double& out) {
        Scalar s;
        if (!read_any(s)) { return false; }
        if (s.value.kind == json_text::JsonKind::integer) {
            const auto magnitude = static_cast<double>(s.value.magnitude);
            out = s.value.negative ? -magnitude : magnitude;
            return true;
        }
        if (s.value.kind == json_text::JsonKind::floating) {
            out = s.value.floating;
            return true;
        }
        return type_fault(s, "f64");
    }

    bool u64_of(std::uint64_t& out) {
        Scalar s;
        if (!read_any(s)) { return false; }
        if (!is_number(s.value) || !written_integral(s.written)) { return type_fault(s, "u64"); }
        if (s.written == "-0") {
            out = 0;
            return true;
        }
        // Negative, or past 2^64 - 1 (the reader then holds it as floating point).
        if (s.value.negative || s.value.kind != json_text::JsonKind::integer) {
            return fail("invalid value: integer `" + std::string(s.written) + "`, expected u64", s.end);
        }
        out = s.value.magnitude;
        return true;
    }

    bool events_of(std::vector<ProcEvent>& out) {
        if (next_byte() != '[') { return wrong_kind("a sequence"); }
        in_.take('[');
        out.clear();
        if (in_.take(']')) { return true; }
        do {
            out.emplace_back();
            if (!event_of(out.back())) { return false; }
        } while (comma());
        return in_.take(']');
    }

    bool event_of(ProcEvent& out) {
        static constexpr const char* names[3] = {"frame", "params", "grid"};
        const int c = next_byte();
        if (c == '[') {
            std::size_t end = 0;
            const std::size_t n = count_elements(end);
            if (n == 0) { return length_fault(n, end, "struct ProcEvent with 3 elements"); }
            if (n > 3) { return length_fault(n, end, "fewer elements in array"); }
            in_.take('[');
            if (!u64_of(out.frame)) { return false; }
            if (n > 1 && !(comma() && params_of(out.params))) { return false; }
            if (n > 2 && !(comma() && grid_of(out.grid))) { return false; }
            return in_.take(']');
        }
        if (c != '{') { return wrong_kind("struct ProcEvent"); }
        bool seen[3] = {};
        return fields(names, seen, 1, [&](int slot) {
            switch (slot) {
            case 0: return u64_of(out.frame);
            case 1: return params_of(out.params);
            default: return grid_of(out.grid);
            }
        });
    }

    bool params_of(std::vector<std::pair<std::string, double>>& out) {
        if (next_byte() != '{') { return wrong_kind("a map"); }
        in_.begin_object();
        out.clear();
        bool first = true;
        bool done = false;
        std::string name;
        while (in_.next_member(first, name, done)) {
            double value = 0.0;
            if (!f64_of(value)) { return false; }
            const auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
            if (same != out.end()) {
                same->second = value;
            } else {
                out.emplace_back(name, value);
            }
        }
        return done || reader_fault();
    }

    bool grid_of(std::optional<GridMsg>& out) {
        static constexpr const char* names[3] = {"ctxTime", "phase", "bps"};
        const int c = next_byte();
        GridMsg grid;
        if (c == 'n') {
            out.reset();
            return in_.skip_value() || reader_fault();
        }
        if (c == '[') {
            std::size_t end = 0;
            const std::size_t n = count_elements(end);
            if (n < 3) { return length_fault(n, end, "struct GridMsg with 3 elements"); }
            if (n > 3) { return length_fault(n, end, "fewer elements in array"); }
            in_.take('[');
            if (!(f64_of(grid.ctx_time) && comma() && f64_of(grid.phase) && comma() && f64_of(grid.bps) &&
                  in_.take(']'))) {
                return false;
            }
            out = grid;
            return true;
        }
        if (c != '{') { return wrong_kind("struct GridMsg"); }
        bool seen[3] = {};
        double* slots[3] = {&grid.ctx_time, &grid.phase, &grid.bps};
        if (!fields(names, seen, 3, [&](int slot) { return f64_of(*slots[slot]); })) { return false; }
        out = grid;
        return true;
    }

    std::string_view text_;
    json_text::JsonReader in_;
    std::string error_;
};

}  // namespace

bool valid_utf8(std::string_view bytes) noexcept { return json_text::is_utf8(bytes); }

ScriptRead read_proc_script(std::string_view text) noexcept {
    ScriptRead result;
    try {
        json_text::JsonReader check(text);
        if (!check.skip_value()) {
            result.error = syntax_fault(text, check.error());
            return result;
        }
        check.skip_space();
        if (!check.at_end()) {
            result.error = "trailing characters" + place(text, check.offset() + 1);
            return result;
        }
        Reader reader(text);
        if (!reader.script(result.script)) {
            result.error = reader.error();
            result.script = ProcScript{};
        }
    } catch (const std::bad_alloc&) {
        result.script = ProcScript{};
        result.error = "out of memory while reading the script";
    }
    return result;
}

}  // namespace auralith::main
