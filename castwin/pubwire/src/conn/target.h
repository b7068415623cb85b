#pragma once
// A destination's URL and stream key, parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pubwire::conn {

struct Target {
    std::string host;  // lower-cased
    std::string app;   // after the first "/" behind host and port; may be empty or hold "/"
    std::string url;   // as written, trimmed, without trailing "/"; sent as tcUrl and swfUrl
    std::string key;   // trimmed
    std::uint16_t port = 1935;
    bool tls = false;

    // Nothing when the URL or the key is unusable.
    [[nodiscard]] static std::optional<Target> parse(std::string_view url, std::string_view key);
    friend bool operator==(const Target&, const Target&) = default;
};

}  // namespace pubwire::conn
