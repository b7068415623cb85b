/*
 * Table tests for Target::parse. One table holds inputs that must yield an exact Target, compared
 * through the defaulted operator== over every field. The other holds inputs that must be refused.
 * SCOPED_TRACE names the failing case.
 */
#include "conn/target.h"

#include <gtest/gtest.h>

namespace pubwire::conn {
namespace {

TEST(Target, parses) {
    // want is aggregate-initialised in field order: host, app, url, key, port, tls.
    struct Case { const char* name; std::string url, key; Target want; };
    // The first case shows that url keeps its written case while host is lower-cased, and app
    // keeps its own case. 2048 bytes is the longest accepted key, and 65535 the highest port.
    const Case cases[] = {
        {"capital scheme, trailing slash and spaces", " RTMPS://Live-1.Example.com/App/ ", "  sk_abc  ",
         {"live-1.example.com", "App", "RTMPS://Live-1.Example.com/App", "sk_abc", 443, true}},
        {"scheme and host only", "rtmp://host", "k", {"host", "", "rtmp://host", "k", 1935, false}},
        {"port and nested app", "rtmp://host:1936/a/b", "k", {"host", "a/b", "rtmp://host:1936/a/b", "k", 1936, false}},
        {"several trailing slashes", "rtmp://10.0.0.1///", "k", {"10.0.0.1", "", "rtmp://10.0.0.1", "k", 1935, false}},
        {"port 65535", "rtmps://h:65535", "k", {"h", "", "rtmps://h:65535", "k", 65535, true}},
        {"2048-byte key", "rtmp://h", std::string(2048, 'k'), {"h", "", "rtmp://h", std::string(2048, 'k'), 1935, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = Target::parse(c.url, c.key);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, c.want);
    }
}

TEST(Target, refuses) {
    struct Case { const char* name; std::string url, key; };
    // Each case trips one check: port digits or range, a character outside the host set such as
    // '[' or '@', a non-printable byte in the app or key, the scheme, an empty host, a 254-byte
    // host, or a key that is empty after trimming.
    const Case cases[] = {
        {"empty port", "rtmp://h:/a", "k"},
        {"port 0", "rtmp://h:0/a", "k"},
        {"port 65536", "rtmp://h:65536/a", "k"},
        {"six-digit port", "rtmp://h:001935/a", "k"},
        {"port with a letter", "rtmp://h:19x5/a", "k"},
        {"bracketed IPv6", "rtmp://[::1]:1935/a", "k"},
        {"user name", "rtmp://me@h/a", "k"},
        {"app with a space", "rtmp://h/a b", "k"},
        {"app with a control byte", "rtmp://h/a\x01", "k"},
        {"other scheme", "http://h/a", "k"},
        {"no host", "rtmp:///a", "k"},
        {"host too long", "rtmp://" + std::string(254, 'h'), "k"},
        {"only slashes", " /// ", "k"},
        {"key with inner space", "rtmp://h/a", "a b"},
        {"key of 2049 bytes", "rtmp://h/a", std::string(2049, 'k')},
        {"empty key", "rtmp://h/a", "   "},
        {"key with non-ASCII", "rtmp://h/a", "ké"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Target::parse(c.url, c.key));
    }
}

}  // namespace
}  // namespace pubwire::conn
