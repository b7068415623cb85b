#pragma once
// Text helpers of unitick: UTF-8 decoding that never fails (a bad byte becomes U+FFFD), the
// normalised form of a device name used for matching, and a small JSON value whose objects
// are written with their keys in bytewise order, compact, on one line.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace unitick {

// Code points of text; every byte that does not start a valid sequence gives U+FFFD.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view text);

// The form in which typed and listed names are compared: white space (Unicode) trimmed, a
// leading "default - " or "communications - " dropped (any case), a trailing "(vvvv:pppp)"
// vendor and product pair dropped, lower-cased.
std::string norm(std::string_view name);

class Json {
public:
    Json() = default;  // null
    Json(bool value) : kind_(Kind::boolean), bool_(value) {}
    Json(int value) : kind_(Kind::integer), int_(value) {}
    Json(std::int64_t value) : kind_(Kind::integer), int_(value) {}
    Json(std::string value) : kind_(Kind::string), text_(std::move(value)) {}
    Json(const char* value) : kind_(Kind::string), text_(value) {}

    static Json object();
    static Json array();

    // On an object: sets (or replaces) key. On an array: appends.
    Json& set(const std::string& key, Json value);
    Json& push(Json value);

    // Compact JSON; object keys sorted bytewise; strings as valid UTF-8.
    [[nodiscard]] std::string dump() const;

private:
    enum class Kind : std::uint8_t { null, boolean, integer, string, array, object };
    void write(std::string& out) const;

    Kind kind_ = Kind::null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::string text_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace unitick
