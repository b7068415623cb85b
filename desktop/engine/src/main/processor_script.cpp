/*
 * Reads a single-processor script from JSON text into a ProcScript in two stages. Parser builds a
 * Value tree and stops at the first error with "message at line L column C". Reader then walks the
 * tree, accepting each struct either as an object with named fields or as a positional array. It
 * reports wrong types, wrong lengths, missing fields and duplicate fields at the offending value's
 * end position. read_proc_script joins the two stages, and valid_utf8 is a separate
 * well-formedness check on raw bytes.
 */
#include "main/processor_script.h"

#include <charconv>
#include <cmath>
#include <new>
#include <string>
#include <system_error>

namespace auralith::main {

namespace {

// A script nests three records deep; anything much deeper is a fault, and the limit keeps a
// hostile file from exhausting the stack of the recursive reader.
constexpr int max_depth = 128;

// Lines start at 1. A newline resets column to 0 so that the next character gets column 1. Error
// paths usually call next() before fail so that the column names the offending character itself.
struct Pos {
    std::size_t line = 1;
    std::size_t column = 0;  // column of the last character read, 1-based; 0 before any
};

struct Member;

// One struct serves every kind, and only the fields of its kind carry meaning. Arrays and objects
// own their children by value.
struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    bool integral = false;  // number without fraction or exponent
    double number = 0.0;
    // Numbers keep their text as written so that u64_of can parse the exact digits, which a double
    // loses above 2^53, and so that error messages can quote them.
    std::string text;  // decoded string, or the number as written
    std::vector<Value> items;
    std::vector<Member> members;
    Pos end;  // where the value's last character stands
};

struct Member {
    std::string key;
    Pos key_end;
    Value value;
};

std::string at(const std::string& message, Pos pos) {
    return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    bool parse_document(Value& out) {
        skip_space();
        if (!parse_value(out, 0)) { return false; }
        skip_space();
        if (i_ < text_.size()) {
            next();
            return fail("trailing characters");
        }
        return true;
    }

    const std::string& error() const noexcept { return error_; }

private:
    bool fail(const std::string& message) {
        error_ = at(message, pos_);
        return false;
    }

    bool eof() const noexcept { return i_ >= text_.size(); }
    // Callers check eof() first; there is no bounds check here.
    char peek() const noexcept { return text_[i_]; }

    char next() noexcept {
        const char c = text_[i_++];
        if (c == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        return c;
    }

    void skip_space() noexcept {
        while (!eof()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') { return; }
            next();
        }
    }

    // Depth grows only on entering an array or object, so scalars never count toward max_depth. A
    // leading '+' or '.' is not a value start and fails as "expected value".
    bool parse_value(Value& out, int depth) {
        if (eof()) { return fail("EOF while parsing a value"); }
        const char c = peek();
        switch (c) {
        case 'n': return parse_word("null", out, Value::Kind::null, false);
        case 't': return parse_word("true", out, Value::Kind::boolean, true);
        case 'f': return parse_word("false", out, Value::Kind::boolean, false);
        case '"':
            out.kind = Value::Kind::string;
            if (!parse_string(out.text)) { return false; }
            out.end = pos_;
            return true;
        case '[': return parse_array(out, depth + 1);
        case '{': return parse_object(out, depth + 1);
        default:
            if (c == '-' || (c >= '0' && c <= '9')) { return parse_number(out); }
            next();
            return fail("expected value");
        }
    }

    // Compares one character at a time: "nul" at the end of the text fails with EOF, and "nxll"
    // fails with "expected ident". Text right after a whole word, as in "nullx", is left for the
    // caller to reject.
    bool parse_word(std::string_view word, Value& out, Value::Kind kind, bool flag) {
        for (char want : word) {
            if (eof()) { return fail("EOF while parsing a value"); }
            if (next() != want) { return fail("expected ident"); }
        }
        out.kind = kind;
        out.boolean = flag;
        out.end = pos_;
        return true;
    }

    static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

    // Follows the JSON number grammar: an optional minus, then a single 0 or a run of digits, then
    // an optional fraction, then an optional signed exponent. "01" fails on the '1', while "-",
    // "1." and "1e" end in EOF errors. Only the matched span is handed to from_chars.
    bool parse_number(Value& out) {
        const std::size_t start = i_;
        bool integral = true;
        if (peek() == '-') { next(); }
        if (eof()) { return fail("EOF while parsing a value"); }
        if (peek() == '0') {
            next();
            if (!eof() && digit(peek())) {
                next();
                return fail("invalid number");
            }
        } else if (digit(peek())) {
            while (!eof() && digit(peek())) { next(); }
        } else {
            next();
            return fail("invalid number");
        }
        if (!eof() && peek() == '.') {
            integral = false;
            next();
            if (eof()) { return fail("EOF while parsing a value"); }
            if (!digit(peek())) {
                next();
                return fail("invalid number");
            }
            while (!eof() && digit(peek())) { next(); }
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            next();
            if (!eof() && (peek() == '+' || peek() == '-')) { next(); }
            if (eof()) { return fail("EOF while parsing a value"); }
            if (!digit(peek())) {
                next();
                return fail("invalid number");
            }
            while (!eof() && digit(peek())) { next(); }
        }
        out.kind = Value::Kind::number;
        out.integral = integral;
        out.text.assign(text_.substr(start, i_ - start));
        const char* first = out.text.data();
        const char* last = first + out.text.size();
        double value = 0.0;
        const auto parsed = std::from_chars(first, last, value);
        // from_chars reports overflow as out of range; a tiny value that rounds to zero is fine.
        if (parsed.ec == std::errc::result_out_of_range) {
            // strtod separates the two out-of-range causes: "1e400" gives infinity and fails,
            // while "1e-400" becomes 0.0.
            if (std::isinf(std::strtod(out.text.c_str(), nullptr))) { return fail("number out of range"); }
            value = 0.0;
        } else if (parsed.ec != std::errc()) {
            return fail("invalid number");
        }
        out.number = value;
        out.end = pos_;
        return true;
    }

    // Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9.
    bool hex4(unsigned& code) {
        code = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) { return fail("EOF while parsing a string"); }
            const char c = next();
            unsigned v = 0;
            if (c >= '0' && c <= '9') {
                v = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return fail("invalid escape");
            }
            code = code * 16 + v;
        }
        return true;
    }

    // Encodes a code point into 1 to 4 bytes, for example 0xE9 into C3 A9. Callers pass a
    // non-surrogate value up to 0xFFFF, or a combined pair from 0x10000 to 0x10FFFF.
    static void put_utf8(std::string& s, unsigned cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The text was checked as UTF-8 before reading, so bytes are copied through as they are.
    bool parse_string(std::string& out) {
        // Raw bytes below 0x20 are rejected, other bytes are copied as they are, and escapes are
        // decoded into UTF-8.
        next();  // opening quote
        out.clear();
        while (true) {
            if (eof()) { return fail("EOF while parsing a string"); }
            const char c = next();
            if (c == '"') { return true; }
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (eof()) { return fail("EOF while parsing a string"); }
            const char e = next();
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) { return false; }
                if (cp >= 0xDC00 && cp <= 0xDFFF) { return fail("lone leading surrogate in hex escape"); }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (eof() || peek() != '\\') { return fail("unexpected end of hex escape"); }
                    next();
                    if (eof() || next() != 'u') { return fail("unexpected end of hex escape"); }
                    unsigned low = 0;
                    if (!hex4(low)) { return false; }
                    if (low < 0xDC00 || low > 0xDFFF) { return fail("lone leading surrogate in hex escape"); }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: return fail("invalid escape");
            }
        }
    }

    // The root array has depth 1, so 128 nested brackets parse and the 129th fails, with its '['
    // consumed so the column points at it. An empty array is accepted, and a comma before ']' gets
    // its own "trailing comma" error.
    bool parse_array(Value& out, int depth) {
        if (depth > max_depth) {
            next();
            return fail("recursion limit exceeded");
        }
        next();  // [
        out.kind = Value::Kind::array;
        skip_space();
        if (eof()) { return fail("EOF while parsing a list"); }
        if (peek() == ']') {
            next();
            out.end = pos_;
            return true;
        }
        while (true) {
            // The element is built in place before parsing. A failed parse leaves a partial
            // element, but the whole tree is then dropped by read_proc_script.
            out.items.emplace_back();
            if (!parse_value(out.items.back(), depth)) { return false; }
            skip_space();
            if (eof()) { return fail("EOF while parsing a list"); }
            const char c = next();
            if (c == ']') {
                out.end = pos_;
                return true;
            }
            if (c != ',') { return fail("expected `,` or `]`"); }
            skip_space();
            if (!eof() && peek() == ']') {
                next();
                return fail("trailing comma");
            }
        }
    }

    // Keys must be strings. Repeated keys are all kept as separate members, so the Reader is what
    // rejects duplicates. key_end records where a key closes so that a duplicate can be reported
    // there.
    bool parse_object(Value& out, int depth) {
        if (depth > max_depth) {
            next();
            return fail("recursion limit exceeded");
        }
        next();  // {
        out.kind = Value::Kind::object;
        skip_space();
        if (eof()) { return fail("EOF while parsing an object"); }
        if (peek() == '}') {
            next();
            out.end = pos_;
            return true;
        }
        while (true) {
            skip_space();
            if (eof()) { return fail("EOF while parsing an object"); }
            if (peek() != '"') {
                next();
                return fail("key must be a string");
            }
            out.members.emplace_back();
            Member& member = out.members.back();
            if (!parse_string(member.key)) { return false; }
            member.key_end = pos_;
            skip_space();
            if (eof()) { return fail("EOF while parsing an object"); }
            if (next() != ':') { return fail("expected `:`"); }
            skip_space();
            if (!parse_value(member.value, depth)) { return false; }
            skip_space();
            if (eof()) { return fail("EOF while parsing an object"); }
            const char c = next();
            if (c == '}') {
                out.end = pos_;
                return true;
            }
            if (c != ',') { return fail("expected `,` or `}`"); }
            skip_space();
            if (!eof() && peek() == '}') {
                next();
                return fail("trailing comma");
            }
        }
    }

    std::string_view text_;
    std::size_t i_ = 0;
    Pos pos_;
    std::string error_;
};

// ---- typed reading of the parsed value ----

std::string unexpected(const Value& v) {
    switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::number: return (v.integral ? "integer `" : "floating point `") + v.text + "`";
    case Value::Kind::string: return "string \"" + v.text + "\"";
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
    }
    return "value";
}

// Stops at the first failure and keeps its message in error_, positioned at the end of the value
// or key at fault.
class Reader {
public:
    const std::string& error() const noexcept { return error_; }

    // The array form needs exactly 5 elements, in the order processor, rate, frames, input,
    // events. The object form ignores unknown keys and needs each of the five names exactly once.
    // Members are checked in document order, so the first bad member is the one reported. A
    // missing field is reported at the object's closing brace.
    bool read_script(const Value& v, ProcScript& out) {
        if (v.kind == Value::Kind::array) {
            if (v.items.size() < 5) { return length_fault(v, "struct ProcScript with 5 elements"); }
            if (v.items.size() > 5) { return length_fault(v, "fewer elements in array"); }
            return string_of(v.items[0], out.processor) && f64_of(v.items[1], out.rate) &&
                   u64_of(v.items[2], out.frames) && string_of(v.items[3], out.input) &&
                   events_of(v.items[4], out.events);
        }
        if (v.kind != Value::Kind::object) { return type_fault(v, "struct ProcScript"); }
        bool seen[5] = {};
        static constexpr const char* names[5] = {"processor", "rate", "frames", "input", "events"};
        for (const Member& m : v.members) {
            int slot = -1;
            for (int k = 0; k < 5; ++k) {
                // The names are distinct, so at most one matches and the loop needs no break.
                if (m.key == names[k]) { slot = k; }
            }
            if (slot < 0) { continue; }
            if (seen[slot]) { return fail("duplicate field `" + m.key + "`", m.key_end); }
            seen[slot] = true;
            bool ok = true;
            switch (slot) {
            case 0: ok = string_of(m.value, out.processor); break;
            case 1: ok = f64_of(m.value, out.rate); break;
            case 2: ok = u64_of(m.value, out.frames); break;
            case 3: ok = string_of(m.value, out.input); break;
            case 4: ok = events_of(m.value, out.events); break;
            }
            if (!ok) { return false; }
        }
        for (int k = 0; k < 5; ++k) {
            if (!seen[k]) { return fail(std::string("missing field `") + names[k] + "`", v.end); }
        }
        return true;
    }

private:
    bool fail(const std::string& message, Pos pos) {
        error_ = at(message, pos);
        return false;
    }
    bool type_fault(const Value& v, const std::string& expected) {
        return fail("invalid type: " + unexpected(v) + ", expected " + expected, v.end);
    }
    bool length_fault(const Value& v, const std::string& expected) {
        return fail("invalid length " + std::to_string(v.items.size()) + ", expected " + expected, v.end);
    }

    bool string_of(const Value& v, std::string& out) {
        if (v.kind != Value::Kind::string) { return type_fault(v, "a string"); }
        out = v.text;
        return true;
    }

    bool f64_of(const Value& v, double& out) {
        if (v.kind != Value::Kind::number) { return type_fault(v, "f64"); }
        out = v.number;
        return true;
    }

    // Requires a number written without a fraction or exponent, so "1.0" and "1e3" are type
    // errors. "-0" is accepted as 0, and any other negative is an invalid value. Parsing the text
    // keeps large values exact, and anything above 2^64-1, such as "18446744073709551616", fails
    // with out of range from from_chars.
    bool u64_of(const Value& v, std::uint64_t& out) {
        if (v.kind != Value::Kind::number || !v.integral) { return type_fault(v, "u64"); }
        if (v.text == "-0") {
            out = 0;
            return true;
        }
        // A number's text always starts with '-' or a digit, so it is never empty here.
        if (v.text[0] == '-') {
            return fail("invalid value: integer `" + v.text + "`, expected u64", v.end);
        }
        const auto parsed = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
        if (parsed.ec != std::errc()) {
            return fail("invalid value: integer `" + v.text + "`, expected u64", v.end);
        }
        return true;
    }

    // On failure, out holds the events read so far; read_proc_script then replaces the whole
    // script anyway.
    bool events_of(const Value& v, std::vector<ProcEvent>& out) {
        if (v.kind != Value::Kind::array) { return type_fault(v, "a sequence"); }
        out.clear();
        out.reserve(v.items.size());
        for (const Value& item : v.items) {
            out.emplace_back();
            if (!event_of(item, out.back())) { return false; }
        }
        return true;
    }

    // The array form takes 1 to 3 elements: frame, then params, then grid. Elements left out keep
    // the values from the default-constructed ProcEvent. In the object form only frame is
    // required.
    bool event_of(const Value& v, ProcEvent& out) {
        if (v.kind == Value::Kind::array) {
            if (v.items.empty()) { return length_fault(v, "struct ProcEvent with 3 elements"); }
            if (v.items.size() > 3) { return length_fault(v, "fewer elements in array"); }
            if (!u64_of(v.items[0], out.frame)) { return false; }
            if (v.items.size() > 1 && !params_of(v.items[1], out.params)) { return false; }
            if (v.items.size() > 2 && !grid_of(v.items[2], out.grid)) { return false; }
            return true;
        }
        if (v.kind != Value::Kind::object) { return type_fault(v, "struct ProcEvent"); }
        bool seen[3] = {};
        for (const Member& m : v.members) {
            int slot = -1;
            if (m.key == "frame") {
                slot = 0;
            } else if (m.key == "params") {
                slot = 1;
            } else if (m.key == "grid") {
                slot = 2;
            }
            if (slot < 0) { continue; }
            if (seen[slot]) { return fail("duplicate field `" + m.key + "`", m.key_end); }
            seen[slot] = true;
            bool ok = true;
            switch (slot) {
            case 0: ok = u64_of(m.value, out.frame); break;
            case 1: ok = params_of(m.value, out.params); break;
            case 2: ok = grid_of(m.value, out.grid); break;
            }
            if (!ok) { return false; }
        }
        if (!seen[0]) { return fail("missing field `frame`", v.end); }
        return true;
    }

    // A repeated key overwrites the earlier value in its first slot, so first-appearance order is
    // kept: {"a":1,"b":2,"a":3} gives [(a,3),(b,2)]. Every value must be a number.
    bool params_of(const Value& v, std::vector<std::pair<std::string, double>>& out) {
        if (v.kind != Value::Kind::object) { return type_fault(v, "a map"); }
        out.clear();
        for (const Member& m : v.members) {
            double value = 0.0;
            if (!f64_of(m.value, value)) { return false; }
            bool replaced = false;
            for (auto& entry : out) {
                if (entry.first == m.key) {
                    entry.second = value;
                    replaced = true;
                }
            }
            if (!replaced) { out.emplace_back(m.key, value); }
        }
        return true;
    }

    // null clears the grid. Otherwise all three numbers are required, ctxTime, phase and bps in
    // that order for the array form. out is assigned only after every field has been read, so a
    // failure leaves it unchanged.
    bool grid_of(const Value& v, std::optional<GridMsg>& out) {
        if (v.kind == Value::Kind::null) {
            out.reset();
            return true;
        }
        GridMsg grid;
        if (v.kind == Value::Kind::array) {
            if (v.items.size() < 3) { return length_fault(v, "struct GridMsg with 3 elements"); }
            if (v.items.size() > 3) { return length_fault(v, "fewer elements in array"); }
            if (!f64_of(v.items[0], grid.ctx_time) || !f64_of(v.items[1], grid.phase) ||
                !f64_of(v.items[2], grid.bps)) {
                return false;
            }
            out = grid;
            return true;
        }
        if (v.kind != Value::Kind::object) { return type_fault(v, "struct GridMsg"); }
        bool seen[3] = {};
        static constexpr const char* names[3] = {"ctxTime", "phase", "bps"};
        double* slots[3] = {&grid.ctx_time, &grid.phase, &grid.bps};
        for (const Member& m : v.members) {
            int slot = -1;
            for (int k = 0; k < 3; ++k) {
                if (m.key == names[k]) { slot = k; }
            }
            if (slot < 0) { continue; }
            if (seen[slot]) { return fail("duplicate field `" + m.key + "`", m.key_end); }
            seen[slot] = true;
            if (!f64_of(m.value, *slots[slot])) { return false; }
        }
        for (int k = 0; k < 3; ++k) {
            if (!seen[k]) { return fail(std::string("missing field `") + names[k] + "`", v.end); }
        }
        out = grid;
        return true;
    }

    std::string error_;
};

}  // namespace

// Accepts only well-formed UTF-8. It rejects stray continuation bytes and lead bytes from 0xF8 up,
// truncated sequences, overlong forms, values above 0x10FFFF, and surrogates. For example, C0 80
// decodes to 0, which is below the two-byte minimum 0x80, so it is rejected.
bool valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        // Fewer than extra bytes follow the lead byte; for example, E2 82 at the end has n - i = 2
        // and extra = 2.
        if (n - i <= extra) { return false; }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto t = static_cast<unsigned char>(bytes[i + k]);
            if ((t & 0xC0) != 0x80) { return false; }
            cp = (cp << 6) | (t & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { return false; }
        i += extra + 1;
    }
    return true;
}

// A parse failure returns the default script with the parser's message. A Reader failure also
// resets the script, because the Reader may have partly filled it. Allocation failure anywhere in
// either stage is caught and turned into an error message.
ScriptRead read_proc_script(std::string_view text) noexcept {
    ScriptRead result;
    try {
        Value root;
        Parser parser(text);
        if (!parser.parse_document(root)) {
            result.error = parser.error();
            return result;
        }
        Reader reader;
        if (!reader.read_script(root, result.script)) {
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
