/*
 * Turns device names into the form used for comparing them, and writes unitick's JSON replies.
 * norm decodes UTF-8 into code points, trims and lower-cases them with C.UTF-8 rules in a wide
 * string, strips the listed prefixes and a trailing vendor and product pair with a regex, and
 * encodes the result back to UTF-8. Json values form a tree that write walks recursively. Object
 * keys are sorted only when written, so the order of set calls never shows, and strings go through
 * the json_text library.
 */
#include "unitick/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <locale>
#include <regex>

#include "common/json_text/json_text.h"

namespace unitick {

// For example "\xC3\xA9": 0xC3 is in C2..DF, so len is 2 and cp starts as 0x03. It then becomes
// (0x03 << 6) | 0x29, which is 0xE9. Lead bytes C0, C1 and F5 and above never start a sequence.
std::u32string decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
            min = 0x10000;
        }
        // A sequence cut off by the end of the text fails here, before any continuation byte is
        // read.
        bool good = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; good && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                good = false;
            } else {
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        if (good && (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) { good = false; }
        if (good) {
            out.push_back(cp);
            i += len;
        } else {
            // Only one byte is consumed on failure, so the following bytes are retried as starts.
            // In the surrogate example, A0 and 80 each fail again, giving three U+FFFD.
            out.push_back(U'\uFFFD');
            ++i;
        }
    }
    return out;
}

// The value's range picks the byte count. Input from decodeUtf8 holds only code points up to
// U+10FFFF and no surrogates.
std::string encodeUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

// Character classes and case mapping of C.UTF-8, whatever the process locale is, so typed and
// listed names map the same way on every machine.
locale_t utf8Ctype() {
    // The locale is made once, on first use, and shared by every later call. If C.UTF-8 is not
    // available, it falls back to "C".
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

// Unicode's White_Space property; the C library leaves out the no-break spaces.
bool isSpace(wchar_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::wstring trim(const std::wstring& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isSpace(s[b])) { ++b; }
    while (e > b && isSpace(s[e - 1])) { --e; }
    return s.substr(b, e - b);
}

std::wstring lower(std::wstring s) {
    // Each wide character holds one code point, lowered with the fixed locale, not the process
    // locale.
    for (wchar_t& c : s) { c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8Ctype())); }
    return s;
}

const std::wregex& vendorProductPair() {
    static const std::wregex re = [] {
        std::wregex r;
        try {
            // The locale is set before the pattern is assigned, because imbue leaves a regex
            // matching nothing until it is given a pattern again.
            r.imbue(std::locale("C.UTF-8"));
        } catch (const std::exception&) {
            // The classic locale still knows ASCII white space.
        }
        // This matches optional white space, "(", four hex digits, ":", four hex digits, ")" and
        // optional white space, anchored at the end.
        r.assign(LR"(\s*\([0-9a-fA-F]{4}:[0-9a-fA-F]{4}\)\s*$)");
        return r;
    }();
    return re;
}

}  // namespace

std::string norm(std::string_view name) {
    const std::u32string code = decodeUtf8(name);
    std::wstring s = trim(std::wstring(code.begin(), code.end()));
    // The prefixes are checked in this order on a lowered copy and erased from the original, by
    // their length in characters. So "Communications - Default - X" keeps "default - x".
    for (const std::wstring_view prefix : {std::wstring_view(L"default - "), std::wstring_view(L"communications - ")}) {
        if (lower(s).starts_with(prefix)) { s.erase(0, prefix.size()); }
    }
    // Only the first match is replaced, and the pattern's $ anchor limits it to the end of the
    // name.
    s = std::regex_replace(s, vendorProductPair(), L"", std::regex_constants::format_first_only);
    // Trimming again drops any space left next to a removed prefix or pair.
    s = lower(trim(s));
    return encodeUtf8(std::u32string(s.begin(), s.end()));
}

Json Json::object() {
    Json j;
    j.kind_ = Kind::object;
    return j;
}

Json Json::array() {
    Json j;
    j.kind_ = Kind::array;
    return j;
}

// Looks for the key in a linear scan and replaces its value in place, so a key is never stored
// twice. The pair is stored whatever the kind, but only an object writes its members.
Json& Json::set(const std::string& key, Json value) {
    for (auto& [k, v] : members_) {
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(key, std::move(value));
    return *this;
}

// Appends to items_, which only an array writes.
Json& Json::push(Json value) {
    items_.push_back(std::move(value));
    return *this;
}

std::string Json::dump() const {
    std::string out;
    write(out);
    return out;
}

namespace {

void writeString(std::string& out, std::string_view text) { json_text::append_string(out, text); }

}  // namespace

void Json::write(std::string& out) const {
    switch (kind_) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += bool_ ? "true" : "false"; return;
        case Kind::integer: out += std::to_string(int_); return;
        case Kind::string: writeString(out, text_); return;
        case Kind::array:
            out.push_back('[');
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (i > 0) { out.push_back(','); }
                items_[i].write(out);
            }
            out.push_back(']');
            return;
        case Kind::object: {
            // Pointers are sorted so that the stored members keep the order of insertion.
            std::vector<const std::pair<std::string, Json>*> sorted;
            for (const auto& m : members_) { sorted.push_back(&m); }
            // std::string compares as unsigned bytes, so this is bytewise order.
            std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (i > 0) { out.push_back(','); }
                writeString(out, sorted[i]->first);
                out.push_back(':');
                sorted[i]->second.write(out);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace unitick
