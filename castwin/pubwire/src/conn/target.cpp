/*
 * Turns a publishing URL and stream key into a Target, or into nothing when either is unusable.
 * parse trims the URL and strips its trailing slashes. It then picks TLS and the default port from
 * the scheme and splits the rest at the first "/" into authority and app. Port, host, app and key
 * are then checked in turn. The helpers above serve only these checks.
 */
#include "conn/target.h"

namespace pubwire::conn {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lower-cased, so a prefix must be written in lower case to match.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[i]) != prefix[i]) return false;
    }
    return true;
}

bool printable(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Only visible ASCII passes, so spaces, control bytes and every byte of a multi-byte UTF-8
        // sequence fail.
        if (b < 33 || b > 126) return false;
    }
    return true;
}

}  // namespace

std::optional<Target> Target::parse(std::string_view url_in, std::string_view key_in) {
    std::string_view url = trim(url_in);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // Trimming runs first, so " /// " loses its slashes here, becomes empty and is refused.
    if (url.empty()) return std::nullopt;

    Target t;
    std::string_view rest;
    if (starts_with_nocase(url, "rtmps://")) {
        t.tls = true;
        t.port = 443;
        rest = url.substr(8);
    } else if (starts_with_nocase(url, "rtmp://")) {
        t.port = 1935;
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }

    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view app = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

    std::string_view host = authority;
    // The last colon splits off the port. "[::1]:1935" leaves host "[::1]", which the character
    // check below refuses.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        const std::string_view port = authority.substr(colon + 1);
        // With at most five digits the value stays below 100000, so the loop cannot overflow.
        // "001935" is refused by its length even though its value fits.
        if (port.empty() || port.size() > 5) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (value < 1 || value > 65535) return std::nullopt;
        t.port = static_cast<std::uint16_t>(value);
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return std::nullopt;
        t.host.push_back(lower(c));
    }
    if (!printable(app)) return std::nullopt;

    const std::string_view key = trim(key_in);
    if (key.empty() || key.size() > 2048 || !printable(key)) return std::nullopt;

    t.app = std::string(app);
    t.url = std::string(url);
    t.key = std::string(key);
    return t;
}

}  // namespace pubwire::conn
