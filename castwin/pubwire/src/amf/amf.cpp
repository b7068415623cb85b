/*
 * Encodes and decodes AMF0 values. write appends a marker byte and big-endian fields for each
 * Kind, recursing through objects, ECMA arrays and strict arrays. Rd walks a borrowed byte span
 * with a cursor; every primitive read checks how many bytes are left before advancing, so a short
 * input ends in "no value" rather than a read past the end. value and pairs recurse into each
 * other with a depth count checked against max_depth, and containers keep at most max_kept entries
 * while still consuming the rest, so the cursor lands after them. read_all calls value at depth 0
 * until the data ends, a value fails or max_values are read.
 */
#include "amf/amf.h"

#include <bit>
#include <cstring>

namespace pubwire::amf {

namespace {

// Most significant byte first, as every AMF0 length and number is written.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Each pair is a u16 key length, the key bytes and the value; a key of 70000 bytes is written with
// length 0xFFFF and only its first 65535 bytes.
void write_pairs(std::vector<std::uint8_t>& out, const Pairs& pairs) {
    for (const auto& [key, value] : pairs) {
        // A key longer than a 16-bit length can say is cut to what the length says.
        const std::size_t n = key.size() > 0xFFFF ? 0xFFFF : key.size();
        put_u16(out, static_cast<std::uint16_t>(n));
        put_bytes(out, std::string_view(key).substr(0, n));
        write(out, value);
    }
    // The end marker reads as an empty key followed by 0x09, which is how Rd::pairs recognises the
    // end.
    out.push_back(0x00);
    out.push_back(0x00);
    out.push_back(0x09);
}

}  // namespace

const Amf* Amf::get(std::string_view key) const noexcept {
    if (kind != Kind::object && kind != Kind::ecma_array) return nullptr;
    // A linear scan in stored order, so among duplicate keys the first wins.
    for (const auto& [k, v] : pairs) {
        if (k == key) return &v;
    }
    return nullptr;
}

void write(std::vector<std::uint8_t>& out, const Amf& value) {
    switch (value.kind) {
    case Kind::number: {
        out.push_back(0x00);
        // The IEEE 754 bits, written from the top byte down: 1.0 becomes 3F F0 followed by six
        // zero bytes.
        const auto bits = std::bit_cast<std::uint64_t>(value.number);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
        break;
    }
    case Kind::boolean:
        out.push_back(0x01);
        out.push_back(value.boolean ? 0x01 : 0x00);
        break;
    case Kind::string:
        // Up to 65535 bytes fit the short string's u16 length; from 65536 on, the long-string
        // marker with a u32 length is used.
        if (value.text.size() <= 0xFFFF) {
            out.push_back(0x02);
            put_u16(out, static_cast<std::uint16_t>(value.text.size()));
        } else {
            out.push_back(0x0C);
            put_u32(out, static_cast<std::uint32_t>(value.text.size()));
        }
        put_bytes(out, value.text);
        break;
    case Kind::object:
        out.push_back(0x03);
        write_pairs(out, value.pairs);
        break;
    case Kind::ecma_array:
        out.push_back(0x08);
        // The count written is the number of pairs; the reader does not rely on it.
        put_u32(out, static_cast<std::uint32_t>(value.pairs.size()));
        write_pairs(out, value.pairs);
        break;
    case Kind::null:
        out.push_back(0x05);
        break;
    case Kind::undefined:
        out.push_back(0x06);
        break;
    case Kind::strict_array:
        out.push_back(0x0A);
        put_u32(out, static_cast<std::uint32_t>(value.items.size()));
        for (const Amf& item : value.items) write(out, item);
        break;
    }
}

// Worked case: ED A0 80 (a surrogate) fails at the second byte, since after ED the second byte may
// be at most 9F, so only ED is replaced; A0 and 80 then each start a round as lead bytes with no
// sequence and are replaced too, giving three replacement characters.
std::string utf8_lossy(std::span<const std::uint8_t> b) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (no overlongs, no surrogates, at
        // most U+10FFFF); a bad sequence is replaced as far as its longest valid prefix.
        std::size_t need = 0;
        // lo and hi bound only the second byte; any third or fourth byte must be in 80..BF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        // Lead bytes with no sequence: lone continuation bytes 80..BF, the overlong leads C0 and
        // C1, and F5..FF.
        if (need == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        bool ok = true;
        for (; j <= need; ++j) {
            // The sequence runs past the end of the data: "a" then E2 at the end gives "a" and one
            // replacement.
            if (i + j >= b.size()) { ok = false; break; }
            const std::uint8_t d = b[i + j];
            const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (d < l || d > h) { ok = false; break; }
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
            i += need + 1;
        } else {
            out += replacement;
            // Skips the lead and the continuation bytes that matched; the byte that failed starts
            // the next round, since it may itself begin a valid sequence.
            i += j;
        }
    }
    return out;
}

bool Rd::u8(std::uint8_t& v) noexcept {
    if (left() < 1) return false;
    v = data_[pos_++];
    return true;
}

bool Rd::u16(std::uint16_t& v) noexcept {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool Rd::u32(std::uint32_t& v) noexcept {
    if (left() < 4) return false;
    v = static_cast<std::uint32_t>(data_[pos_]) << 24 | static_cast<std::uint32_t>(data_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(data_[pos_ + 2]) << 8 | data_[pos_ + 3];
    pos_ += 4;
    return true;
}

std::optional<std::string> Rd::string(std::uint64_t length) {
    // length can be up to 2^32 − 1 from a long-string header; it is checked against the bytes left
    // before anything is allocated or read.
    if (left() < length) return std::nullopt;
    auto text = utf8_lossy(data_.subspan(pos_, static_cast<std::size_t>(length)));
    pos_ += static_cast<std::size_t>(length);
    return text;
}

std::optional<Pairs> Rd::pairs(int depth) {
    Pairs out;
    std::size_t seen = 0;
    for (;;) {
        std::uint16_t n = 0;
        if (!u16(n)) return std::nullopt;
        // A zero key length is the end only when 0x09 follows; otherwise it is an empty key with a
        // value, which is kept.
        if (n == 0) {
            if (left() < 1) return std::nullopt;
            if (data_[pos_] == 0x09) {
                ++pos_;
                return out;
            }
        }
        auto key = string(n);
        if (!key) return std::nullopt;
        // Values inside a container stand one level deeper than the container.
        auto value = this->value(depth + 1);
        if (!value) return std::nullopt;
        // seen counts every pair read, so pairs past max_kept are parsed, and the cursor moves
        // past them, but they are dropped.
        if (seen < max_kept) out.emplace_back(std::move(*key), std::move(*value));
        ++seen;
    }
}

std::optional<Amf> Rd::value(int depth) {
    // With max_depth 8, a value inside nine containers is at depth 9 and fails.
    if (depth > max_depth) return std::nullopt;
    std::uint8_t marker = 0;
    if (!u8(marker)) return std::nullopt;
    switch (marker) {
    case 0x00: {
        if (left() < 8) return std::nullopt;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | data_[pos_ + i];
        pos_ += 8;
        return Amf::num(std::bit_cast<double>(bits));
    }
    case 0x01: {
        std::uint8_t b = 0;
        if (!u8(b)) return std::nullopt;
        // Any non-zero byte reads as true, as 0x7F does.
        return Amf::flag(b != 0);
    }
    case 0x02: {
        std::uint16_t n = 0;
        if (!u16(n)) return std::nullopt;
        auto s = string(n);
        if (!s) return std::nullopt;
        return Amf::str(std::move(*s));
    }
    case 0x0C: {
        std::uint32_t n = 0;
        if (!u32(n)) return std::nullopt;
        auto s = string(n);
        if (!s) return std::nullopt;
        return Amf::str(std::move(*s));
    }
    case 0x03: {
        auto p = pairs(depth);
        if (!p) return std::nullopt;
        return Amf::object(std::move(*p));
    }
    case 0x08: {
        // The ECMA count is read only to move past it; the pairs are read up to the end marker
        // whatever it says.
        std::uint32_t ignored = 0;
        if (!u32(ignored)) return std::nullopt;
        auto p = pairs(depth);
        if (!p) return std::nullopt;
        return Amf::ecma(std::move(*p));
    }
    case 0x05:
        return Amf::nil();
    case 0x06:
        return Amf::undef();
    case 0x0A: {
        std::uint32_t n = 0;
        if (!u32(n)) return std::nullopt;
        std::vector<Amf> items;
        // The count comes from the data and nothing is reserved for it; a count larger than the
        // items present fails when the bytes run out.
        for (std::uint32_t i = 0; i < n; ++i) {
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            if (items.size() < max_kept) items.push_back(std::move(*v));
        }
        return Amf::strict(std::move(items));
    }
    // Ten bytes are skipped: an 8-byte double and a 2-byte time zone; the date reads as null.
    case 0x0B:
        // A date: the float and the time zone are skipped.
        if (left() < 10) return std::nullopt;
        pos_ += 10;
        return Amf::nil();
    default:
        // Every other marker, among them 0x04 and 0x07, fails the read.
        return std::nullopt;
    }
}

std::vector<Amf> read_all(std::span<const std::uint8_t> data) {
    std::vector<Amf> out;
    Rd rd(data);
    // A failing value ends the loop and is dropped, but the values before it are kept.
    while (!rd.at_end() && out.size() < max_values) {
        auto v = rd.value(0);
        if (!v) break;
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace pubwire::amf
