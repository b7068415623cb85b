/*
 * Tests a publishing connection against FakeServer scripts that play the server's side over
 * loopback: each script handshakes, answers or refuses the command exchange, and then behaves in
 * one chosen way. Failed openings are checked against the exact FailKind and text that Conn::open
 * returns. Published connections are driven through service, media, flush and goodbye, and the
 * bytes each server recorded are compared with what RTMP fixes. Tests that read what a script
 * captured join the server first, because the script's thread writes those variables.
 */
#include "conn/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "chunk/chunk_reference.h"
#include "fake_server.h"
#include "platform/net/net.h"

namespace pubwire::conn {
namespace {

using amf::Amf;
using testing::Bytes;
using testing::FakeServer;
using testing::Peer;
using testing::status_object;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every target carries this key. The publish-related commands must send it verbatim, and no
// failure text may contain it.
const std::string key = "sk_live_9f3b2c";

// Each limit is cut short, yet the timeout cases still fall in order: read 300ms lies well under
// the 1500ms a silent handshake sleeps, and answer 900ms lies under the 3s the unanswered connect
// and publish scripts drain.
Limits short_limits() {
    Limits l;
    l.connect = 1000ms;
    l.read = 300ms;
    l.write = 1000ms;
    l.answer = 900ms;
    l.goodbye_write = 500ms;
    return l;
}

// The stop flag is never raised, so only the server or a time limit can end the opening.
// EXPECT_TRUE is used because gtest's ASSERT_* only works in functions returning void.
Opened open_to(const FakeServer& server, const Limits& limits = short_limits()) {
    std::atomic<bool> stop{false};
    const auto target = Target::parse(server.url(), key);
    EXPECT_TRUE(target);
    return Conn::open(*target, stop, limits);
}

// Unwraps an opening that was meant to fail: it records a test failure if a connection came back,
// and returns the failure either way.
ConnFail fail_of(Opened o) {
    EXPECT_EQ(o.conn, nullptr);
    return o.fail;
}

// Builds an "_error" answer for transaction txn: the name, the number, a null, and a status object
// of level "error" only when a code is given. The no-code cases exercise the fallback text, which
// is the command's name.
std::vector<Amf> error_answer(double txn, std::optional<std::string> code) {
    std::vector<Amf> v{Amf::str("_error"), Amf::num(txn), Amf::nil()};
    if (code) v.push_back(status_object("error", *code));
    return v;
}

// Each failure of opening, from a server that behaves that way.
struct OpenFailCase {
    const char* name;
    FakeServer::Script script;
    ConnFail want;
};

TEST(ConnOpen, failures_from_scripted_servers) {
    // Skips commands until one named `name` arrives. It gives false if the stream ends first; the
    // scripts ignore the result.
    const auto until_command = [](Peer& p, const char* name) {
        for (;;) {
            auto said = p.next_command();
            if (!said || said->name == name) return said.has_value();
        }
    };
    // Answers connect's transaction 1 with a success status, which is enough for the client to go
    // on to createStream.
    const auto answer_connect = [](Peer& p) {
        p.send_command(0, {Amf::str("_result"), Amf::num(1), Amf::nil(), status_object("status", "NetConnection.Connect.Success")});
    };
    // Transaction numbers follow the client's order: 1 connect, 2 releaseStream, 3 FCPublish, 4
    // createStream, 5 publish, as publishes_with_exact_bytes checks. The scripts skip straight
    // past 2 and 3.
    const OpenFailCase cases[] = {
        {"closed during the handshake", [](Peer& p) { p.close(); },
         {FailKind::unreachable, "no RTMP handshake (the connection was cut)"}},
        {"not RTMP", [](Peer& p) { p.handshake(6); }, {FailKind::unreachable, "the server does not speak RTMP"}},
        {"handshake never answered", [](Peer&) { std::this_thread::sleep_for(1500ms); },
         {FailKind::unreachable, "no RTMP handshake (the line stopped carrying data)"}},
        {"reset right after the handshake", [](Peer& p) { p.handshake(); p.next(); p.reset(); },
         {FailKind::unreachable, "the connection was cut while connecting"}},
        {"closed right after the handshake", [](Peer& p) { p.handshake(); p.next(); p.close(); },
         {FailKind::unreachable, "the connection was closed while connecting"}},
        {"_error on connect with a code",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); p.send_command(0, error_answer(1, "NetConnection.Connect.Rejected")); p.drain(1s); },
         {FailKind::address_refused, "NetConnection.Connect.Rejected"}},
        {"_error on connect without a code",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); p.send_command(0, error_answer(1, std::nullopt)); p.drain(1s); },
         {FailKind::address_refused, "connect"}},
        {"_error on createStream",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); answer_connect(p); until_command(p, "createStream");
                        // A code is present here, yet the expected text is the command's name,
                        // "createStream". Connect and publish refusals report the code instead.
                        p.send_command(0, error_answer(4, "NetStream.Whatever")); p.drain(1s); },
         {FailKind::address_refused, "createStream"}},
        {"publish refused with an error status",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); answer_connect(p); until_command(p, "createStream");
                        // Answers createStream (transaction 4) with stream id 1, so the client
                        // goes on to publish.
                        p.send_command(0, {Amf::str("_result"), Amf::num(4), Amf::nil(), Amf::num(1)}); until_command(p, "publish");
                        // An onStatus of level "error" after the publish counts as a key refusal,
                        // and its code becomes the text.
                        p.send_command(1, {Amf::str("onStatus"), Amf::num(0), Amf::nil(), status_object("error", "NetStream.Publish.BadName")}, 5);
                        p.drain(1s); },
         {FailKind::key_refused, "NetStream.Publish.BadName"}},
        {"closed after the publish was sent",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); answer_connect(p); until_command(p, "createStream");
                        // A close once the publish has gone out is blamed on the key
                        // (key_refused); closes before that point count as unreachable.
                        p.send_command(0, {Amf::str("_result"), Amf::num(4), Amf::nil(), Amf::num(1)}); until_command(p, "publish"); p.close(); },
         {FailKind::key_refused, "the connection was closed at the publish"}},
        {"close command while connecting",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); p.send_command(0, {Amf::str("close"), Amf::num(0)}); p.drain(1s); },
         {FailKind::unreachable, "the server said close while connecting"}},
        {"connect never answered",
         [&](Peer& p) { p.handshake(); p.drain(3s); },
         {FailKind::unreachable, "the server did not finish connecting"}},
        {"publish never answered",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); answer_connect(p); until_command(p, "createStream");
                        // With no publish answer within the 900ms answer limit the failure is
                        // stalled, whereas an unanswered connect is unreachable.
                        p.send_command(0, {Amf::str("_result"), Amf::num(4), Amf::nil(), Amf::num(1)}); p.drain(3s); },
         {FailKind::stalled, "no answer to the publish"}},
        {"chunk size of nothing",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); p.send(2, 1, 0, {0x80, 0, 0, 0}); p.drain(1s); },
         {FailKind::stalled, "a chunk size of nothing"}},
        {"chunk leaning on a missing header",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); p.send_raw({0xC7, 0x00}); p.drain(1s); },
         {FailKind::stalled, "a chunk leans on a header that never came"}},
        {"message larger than a publisher is sent",
         [&](Peer& p) { p.handshake(); until_command(p, "connect"); p.send_raw({0x07, 0, 0, 0, 0x20, 0, 0, 20, 0, 0, 0, 0}); p.drain(1s); },
         {FailKind::stalled, "a message larger than a publisher is ever sent"}},
    };
    // The last three cases send malformed data right after connect: a Set Chunk Size whose only
    // set bit is the top one, a format-3 chunk (0xC7, chunk stream 7) with no earlier header, and
    // a type-0 header declaring a 0x200000-byte command. Each one is a stalled failure. Joining
    // before the comparison lets each script finish before the next server starts.
    for (const OpenFailCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script);
        const ConnFail got = fail_of(open_to(server));
        server.join();
        EXPECT_EQ(got, c.want);
    }
}

// Here the server answers every command it sees, and refuses the publish with an "_error" answer
// rather than onStatus. The text is the code when there is one, else "publish".
TEST(ConnOpen, publish_refused_with_error_answer) {
    struct Case { std::optional<std::string> code; std::string want; };
    const Case cases[] = {{"NetStream.Publish.BadName", "NetStream.Publish.BadName"}, {std::nullopt, "publish"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        FakeServer server([&](Peer& p) {
            p.handshake();
            for (;;) {
                auto said = p.next_command();
                if (!said) return;
                // Connect is answered with only "_result" and transaction 1, with no status
                // object, and the client still goes on.
                if (said->name == "connect") p.send_command(0, {Amf::str("_result"), Amf::num(1)});
                if (said->name == "createStream") p.send_command(0, {Amf::str("_result"), Amf::num(4), Amf::nil(), Amf::num(1)});
                if (said->name == "publish") p.send_command(0, error_answer(5, c.code));
            }
        });
        EXPECT_EQ(fail_of(open_to(server)), (ConnFail{FailKind::key_refused, c.want}));
    }
}

// With nothing accepting on that port, the result is the refusal text rather than a time limit
// running out.
TEST(ConnOpen, refused_connect) {
    std::atomic<bool> stop{false};
    const auto target = Target::parse("rtmp://127.0.0.1:" + std::to_string(testing::refused_port()) + "/live", key);
    EXPECT_EQ(fail_of(Conn::open(*target, stop, short_limits())),
              (ConnFail{FailKind::unreachable, "the server refused the connection"}));
}

// Names under the reserved .invalid domain never resolve, so the failure comes from the name
// lookup.
TEST(ConnOpen, unknown_host_name) {
    std::atomic<bool> stop{false};
    const auto target = Target::parse("rtmp://no-such-host.invalid/live", key);
    EXPECT_EQ(fail_of(Conn::open(*target, stop, short_limits())),
              (ConnFail{FailKind::unreachable, "the server's name was not found"}));
}

TEST(ConnOpen, connect_time_limit) {
    // A listener whose accept queue is full leaves further connects hanging: the attempt gives
    // up after the connect limit.
    const int fd = platform::net::open_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    // Reads back the port that bind picked, since the address was bound with port 0.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = platform::net::open_socket(AF_INET, SOCK_STREAM, 0, true);
        ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }
    // Gives the filler connects time to occupy the listener's queue before the client tries.
    std::this_thread::sleep_for(50ms);
    std::atomic<bool> stop{false};
    const auto target = Target::parse("rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), key);
    Limits limits = short_limits();
    // The expected text is the generic "the line stopped carrying data" rather than a
    // connect-specific one.
    limits.connect = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    const ConnFail got = fail_of(Conn::open(*target, stop, limits));
    const auto took = std::chrono::steady_clock::now() - t0;
    for (int f : fillers) ::close(f);
    ::close(fd);
    EXPECT_EQ(got, (ConnFail{FailKind::unreachable, "the line stopped carrying data"}));
    // Only one address is tried here, so the bound of 5s leaves ample room over the 300ms connect
    // limit.
    EXPECT_LT(took, 5s);
}

TEST(ConnOpen, stop_flag_interrupts_the_wait) {
    FakeServer server([](Peer& p) { p.handshake(); p.drain(3s); });
    std::atomic<bool> stop{false};
    const auto target = Target::parse(server.url(), key);
    Limits limits = short_limits();
    // The answer limit is raised to 20s so that only the stop flag, raised 200ms in while the
    // server stays silent after the handshake, can end the opening. A stop gives kind stopped with
    // an empty text.
    limits.answer = 20s;
    std::thread raiser([&] { std::this_thread::sleep_for(200ms); stop.store(true); });
    const ConnFail got = fail_of(Conn::open(*target, stop, limits));
    raiser.join();
    EXPECT_EQ(got.kind, FailKind::stopped);
    EXPECT_EQ(got.text, "");
}

TEST(ConnOpen, raised_stop_flag_gives_stopped_before_connecting) {
    // The stop flag is raised before open is called. After the join, accepted() == 0 shows that no
    // TCP connection was ever made.
    std::atomic<bool> stop{true};
    FakeServer server([](Peer&) {});
    const auto target = Target::parse(server.url(), key);
    EXPECT_EQ(fail_of(Conn::open(*target, stop, short_limits())).kind, FailKind::stopped);
    server.join();
    EXPECT_EQ(server.accepted(), 0);
}

TEST(ConnOpen, key_and_url_never_appear_in_failure_texts) {
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.next_command();
        // The error code carries the key and a URL. The text must contain the "[key]" marker in
        // place of the key.
        p.send_command(0, error_answer(1, "NetConnection.Connect.Rejected " + key + " " + "rtmp://127.0.0.1"));
        p.drain(1s);
    });
    const ConnFail got = fail_of(open_to(server));
    EXPECT_EQ(got.kind, FailKind::address_refused);
    EXPECT_EQ(got.text.find(key), std::string::npos) << got.text;
    EXPECT_NE(got.text.find("[key]"), std::string::npos) << got.text;
}

// The whole opening exchange, byte for byte where the protocol fixes the bytes.
TEST(ConnOpen, publishes_with_exact_bytes) {
    bool seen = false;
    Bytes c0c1, s1, c2;
    std::vector<chunk::RtmpMessage> messages;
    Bytes first_raw;
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.accept_publish(Amf::num(7.9));
        p.drain(1s);
        // Copied after drain, so these hold everything the client sent during that second.
        c0c1 = p.c0c1;
        s1 = p.s1;
        c2 = p.c2;
        messages = p.messages;
        seen = true;
    });
    std::atomic<bool> stop{false};
    const auto target = Target::parse(server.url("app/inst"), key);
    Opened o = Conn::open(*target, stop, short_limits());
    ASSERT_NE(o.conn, nullptr) << o.fail.text;
    EXPECT_EQ(o.conn->stream_id(), 7u);
    o.conn.reset();
    server.join();
    ASSERT_TRUE(seen);

    // C0+C1 is 1 + 1536 bytes: version 3, then C1's four time bytes and four zero bytes, all zero
    // here. C2 must echo S1 exactly.
    ASSERT_EQ(c0c1.size(), 1537u);
    EXPECT_EQ(c0c1[0], 3);
    EXPECT_EQ(Bytes(c0c1.begin() + 1, c0c1.begin() + 9), Bytes(8, 0));
    EXPECT_EQ(c2, s1);

    ASSERT_GE(messages.size(), 7u);
    // The first message is Set Chunk Size (type 1) to 4096 on stream 0, before connect. The fields
    // read: payload, stream id, timestamp, type.
    EXPECT_EQ(messages[0], (chunk::RtmpMessage{{0x00, 0x00, 0x10, 0x00}, 0, 0, 1}));
    // connect body
    const Bytes& connect = messages[1].payload;
    EXPECT_EQ(messages[1].type_id, 20);
    // AMF0 for the string "connect", the number 1.0 (the transaction), an object start, the key
    // "app", and a string marker with length 8 for "app/inst".
    const Bytes head{0x02, 0x00, 0x07, 'c', 'o', 'n', 'n', 'e', 'c', 't', 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,
                     0x03, 0x00, 0x03, 'a', 'p', 'p', 0x02, 0x00, 0x08};
    ASSERT_GT(connect.size(), head.size());
    EXPECT_EQ(Bytes(connect.begin(), connect.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // The object closes with the AMF0 end marker 00 00 09, so nothing follows the command object.
    EXPECT_EQ(Bytes(connect.end() - 3, connect.end()), (Bytes{0x00, 0x00, 0x09}));
    const auto said = command_of(connect);
    ASSERT_TRUE(said);
    const Amf& obj = said->values.at(1);
    EXPECT_EQ(*obj.get("app"), Amf::str("app/inst"));
    EXPECT_EQ(*obj.get("type"), Amf::str("nonprivate"));
    EXPECT_EQ(*obj.get("flashVer"), Amf::str("FMLE/3.0 (compatible; FMSc/1.0)"));
    EXPECT_EQ(*obj.get("tcUrl"), Amf::str(server.url("app/inst")));
    EXPECT_EQ(*obj.get("swfUrl"), Amf::str(server.url("app/inst")));

    // Window Acknowledgement Size (type 5) carrying ack_window, 2500000, sent right after connect.
    EXPECT_EQ(messages[2], (chunk::RtmpMessage{{0x00, 0x26, 0x25, 0xA0}, 0, 0, 5}));
    const auto cmd = [&](std::size_t i) { return command_of(messages[i].payload).value(); };
    EXPECT_EQ(cmd(3).name, "releaseStream");
    EXPECT_EQ(cmd(3).values, (std::vector<Amf>{Amf::num(2), Amf::nil(), Amf::str(key)}));
    EXPECT_EQ(cmd(4).name, "FCPublish");
    EXPECT_EQ(cmd(4).values, (std::vector<Amf>{Amf::num(3), Amf::nil(), Amf::str(key)}));
    EXPECT_EQ(cmd(5).name, "createStream");
    EXPECT_EQ(cmd(5).values, (std::vector<Amf>{Amf::num(4), Amf::nil()}));
    EXPECT_EQ(cmd(6).name, "publish");
    // publish carries transaction 5, the key and "live", and goes on stream 7: the createStream
    // answer 7.9 ends up as 7, as stream_id() showed.
    EXPECT_EQ(cmd(6).values, (std::vector<Amf>{Amf::num(5), Amf::nil(), Amf::str(key), Amf::str("live")}));
    EXPECT_EQ(messages[6].stream_id, 7u);
}

TEST(ConnOpen, create_stream_answer_without_usable_id_publishes_on_stream_1) {
    // None of these createStream results counts as a stream id: no value, a negative number,
    // 4000000000, or a string. The client then uses stream 1 for stream_id() and for the publish
    // message alike.
    const std::optional<Amf> answers[] = {std::nullopt, Amf::num(-1), Amf::num(4000000000.0), Amf::str("3")};
    for (const auto& answer : answers) {
        std::uint32_t publish_stream = 0;
        FakeServer server([&](Peer& p) {
            p.handshake();
            p.accept_publish(answer);
            publish_stream = p.messages.back().stream_id;
            p.drain(1s);
        });
        Opened o = open_to(server);
        ASSERT_NE(o.conn, nullptr) << o.fail.text;
        EXPECT_EQ(o.conn->stream_id(), 1u);
        o.conn.reset();
        server.join();
        EXPECT_EQ(publish_stream, 1u);
    }
}

// A published connection to a server script that goes on after the publish.
struct Live {
    // Opens in the member initializers. server is declared before opened, and members initialize
    // in declaration order, so the server exists before open_to connects; swapping the two fields
    // would break this.
    explicit Live(const std::function<void(Peer&)>& after)
        : server([after](Peer& p) {
              p.handshake();
              p.accept_publish();
              // Runs on the server's thread once the publish has been answered.
              after(p);
          }),
          opened(open_to(server)) {}
    FakeServer server;
    Opened opened;
};

// Calls service every 5ms until it reports a failure or `limit` passes. nullopt means no failure
// came in time.
std::optional<ConnFail> service_until_failure(Conn& c, std::chrono::milliseconds limit = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto f = c.service()) return f;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

TEST(ConnService, failures_while_publishing) {
    struct Case { const char* name; std::function<void(Peer&)> after; ConnFail want; };
    const Case cases[] = {
        {"error status", [](Peer& p) { p.send_command(1, {Amf::str("onStatus"), Amf::num(0), Amf::nil(), status_object("error", "NetStream.Publish.Idle")}, 5); p.drain(1s); },
         {FailKind::dropped, "NetStream.Publish.Idle"}},
        {"error status without code", [](Peer& p) { p.send_command(1, {Amf::str("onStatus"), Amf::num(0), Amf::nil(), Amf::object({{"level", Amf::str("error")}})}, 5); p.drain(1s); },
         {FailKind::dropped, ""}},
        {"close command", [](Peer& p) { p.send_command(0, {Amf::str("close"), Amf::num(0)}); p.drain(1s); },
         {FailKind::dropped, "the platform said close"}},
        {"server closes", [](Peer& p) { p.close(); }, {FailKind::dropped, "the platform closed the stream"}},
        {"server resets", [](Peer& p) { p.reset(); }, {FailKind::dropped, "the connection was cut"}},
        {"chunk size of nothing", [](Peer& p) { p.send(2, 1, 0, {0, 0, 0, 0}); p.drain(1s); }, {FailKind::stalled, "a chunk size of nothing"}},
        {"AMF3 command close", [](Peer& p) {
             // An AMF3 command (type 17) body begins with one format byte, 0, before the AMF0
             // values. A close sent this way must end the stream just as a type 20 close does.
             Bytes body{0x00};
             amf::write(body, Amf::str("close"));
             p.send(3, 17, 0, body);
             p.drain(1s); },
         {FailKind::dropped, "the platform said close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Live live(c.after);
        ASSERT_NE(live.opened.conn, nullptr) << live.opened.fail.text;
        auto got = service_until_failure(*live.opened.conn);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
        // Closes the client before the Live, and with it the server, goes out of scope at the end
        // of the iteration.
        live.opened.conn.reset();
    }
}

TEST(ConnService, answers_ping_bandwidth_and_acknowledges) {
    std::vector<chunk::RtmpMessage> got;
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.accept_publish();
        // User Control event 6 with a four-byte value. The only pong allowed is event 7 with the
        // same value.
        p.send(2, 4, 0, {0x00, 0x06, 0x00, 0x00, 0x12, 0x34});
        // Set Peer Bandwidth sent twice, each with limit type 2. Only the first may draw a Window
        // Acknowledgement Size in reply.
        p.send(2, 6, 0, {0x00, 0x26, 0x25, 0xA0, 0x02});
        p.send(2, 6, 0, {0x00, 0x26, 0x25, 0xA0, 0x02});
        p.send(2, 5, 0, {0x00, 0x00, 0x10, 0x00});  // window 4096
        p.send(3, 20, 0, Bytes(5000, 0x05));         // enough bytes to pass the window
        p.drain(1500ms);
        got = p.messages;
    });
    Opened o = open_to(server);
    ASSERT_NE(o.conn, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
        // None of these messages may make service report a failure.
        ASSERT_FALSE(o.conn->service());
        std::this_thread::sleep_for(10ms);
    }
    o.conn.reset();
    server.join();
    int pongs = 0, window_sizes = 0, acks = 0;
    for (const auto& m : got) {
        if (m.type_id == 4) {
            ++pongs;
            EXPECT_EQ(m.payload, (Bytes{0x00, 0x07, 0x00, 0x00, 0x12, 0x34}));
        }
        if (m.type_id == 5) ++window_sizes;
        if (m.type_id == 3) {
            ++acks;
            ASSERT_EQ(m.payload.size(), 4u);
        }
    }
    EXPECT_EQ(pongs, 1);
    EXPECT_EQ(window_sizes, 2);  // one after connect, one for the first Set Peer Bandwidth only
    // With a window of 4096, the 5000-byte message alone passes it, so at least one
    // Acknowledgement (type 3) with a four-byte sequence number must come.
    EXPECT_GE(acks, 1);
}

TEST(ConnService, a_flooding_server_cannot_starve_sending) {
    // The server sends without pause; every service call still returns, so media keeps going out.
    std::atomic<bool> stop_flood{false};
    std::atomic<int> media_seen{0};
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.accept_publish();
        const Bytes ping{0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // a user control event that is ignored
        Bytes burst;
        chunk::ChunkWriter w;
        // 2000 of these messages are chunked into one buffer, so each send_raw pushes a large
        // burst.
        for (int i = 0; i < 2000; ++i) w.write(burst, 2, 0, 4, 0, ping);
        std::thread reader([&] {
            // Counting video messages (type 9) on its own thread keeps the client's output drained
            // while this thread floods.
            while (auto m = p.next(2s)) {
                if (m->type_id == 9) ++media_seen;
            }
        });
        // Ends when the client goes away and the write fails.
        while (!stop_flood.load()) p.send_raw(burst);
        reader.join();
    });
    Opened o = open_to(server);
    ASSERT_NE(o.conn, nullptr);
    std::this_thread::sleep_for(100ms);  // the flood fills the receive buffer
    for (int i = 0; i < 50; ++i) {
        o.conn->media(true, static_cast<std::uint32_t>(i * 33), Bytes(100, 0x27));
        ASSERT_FALSE(o.conn->flush());
        // The bound asserted below takes each of the max_service_reads reads to be at most 4096
        // bytes.
        const std::uint64_t before = o.conn->bytes_in();
        ASSERT_FALSE(o.conn->service());
        // One service call reads a bounded amount, however much is waiting.
        EXPECT_LE(o.conn->bytes_in() - before, std::uint64_t{max_service_reads} * 4096);
    }
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Keeps servicing for up to 3s until the reader has seen all 50 video messages.
    while (media_seen.load() < 50 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(o.conn->service());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(media_seen.load(), 50);
    // Ends the flood loop before goodbye closes the socket, so the script can finish and join.
    stop_flood.store(true);
    Conn::goodbye(std::move(o.conn), key);
    server.join();
}

TEST(ConnFlush, write_limit_counts_from_the_first_blocked_byte_across_partial_writes) {
    // A frozen server takes nothing; a trickling one takes a little now and then, so every write
    // goes through in part. Both are stalled one write limit after the socket first filled up.
    struct Case { const char* name; std::chrono::milliseconds read_every; };
    const Case cases[] = {{"frozen", 0ms}, {"trickle", 40ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        Live live([&](Peer& p) {
            // Until the client is done; the cap only ends a client that never stalls (slow
            // under sanitizers: the messages take a while to build).
            const auto until = std::chrono::steady_clock::now() + 20s;
            std::uint8_t buf[4096];
            while (!done.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(c.read_every.count() > 0 ? c.read_every : 10ms);
                // Trickle mode: a non-blocking recv of up to 4096 bytes every 40ms.
                if (c.read_every.count() > 0) (void)::recv(p.fd(), buf, sizeof buf, MSG_DONTWAIT);
            }
        });
        ASSERT_NE(live.opened.conn, nullptr) << live.opened.fail.text;
        Conn& conn = *live.opened.conn;
        // Far more than the socket buffers hold, so the write blocks within milliseconds.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(conn.media(true, 0, Bytes(4 << 20, 0x27)));
        const auto start = std::chrono::steady_clock::now();
        const auto got = conn.flush();
        const auto took = std::chrono::steady_clock::now() - start;
        // Set only after flush returns, so the script keeps holding the socket for the whole
        // flush.
        done = true;
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (ConnFail{FailKind::stalled, "the line stopped carrying data"}));
        // In the trickle case, a limit that restarted after each partial write would never run
        // out. The upper bound shows that the limit runs once, from the first blocked byte.
        EXPECT_GE(took, short_limits().write);
        EXPECT_LT(took, short_limits().write + 600ms);
        live.opened.conn.reset();
    }
}

TEST(ConnMedia, bytes_on_the_wire_match_plain_chunking) {
    // Two destinations get the same messages, one from the shared buffers themselves, the other
    // from copies. Each server records every
    // byte after the publish was answered; they must be what plain chunking into one buffer
    // gives: small and empty messages, one chunk exactly, one byte over, timestamps that go back
    // (a full header again), extended timestamps repeated on every continuation, and a message
    // too large for the socket buffers sent while the server is not reading (partial writes
    // and waits for room).
    using Shared = std::shared_ptr<const Bytes>;
    const auto bytes = [](std::size_t n, std::uint8_t seed) {
        auto b = std::make_shared<Bytes>(n);
        // Seed plus 13 per index plus a step every 512 bytes gives each message its own content,
        // so a misplaced chunk shows up as a difference.
        for (std::size_t i = 0; i < n; ++i) (*b)[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
        return Shared(std::move(b));
    };
    struct Msg { bool video; std::uint32_t ts; Shared body; bool flush_after; };
    // Just above the largest 24-bit value, so these timestamps need the extended timestamp field.
    constexpr std::uint32_t ext = 0x1000000;
    const std::vector<Msg> msgs{
        {false, 0, bytes(7, 1), false},        {true, 0, bytes(50, 2), false},
        {true, 0, bytes(30000, 3), true},      {false, 21, bytes(370, 4), false},
        {true, 33, bytes(4096, 5), false},     {true, 66, bytes(4097, 6), false},
        {true, 100, bytes(0, 7), true},        {false, 10, bytes(370, 8), false},
        {true, ext, bytes(10000, 9), false},   {true, ext + 33, bytes(9000, 10), true},
        {true, ext + 66, bytes(3 << 20, 11), true},  // larger than both socket buffers together
        {false, ext + 70, bytes(370, 12), true},
    };
    const Shared meta = bytes(40, 13);
    // Each server waits this long after the publish before it reads anything.
    constexpr auto pause = 300ms;

    struct Dest {
        Bytes got;
        std::unique_ptr<FakeServer> server;
        Opened opened;
    };
    Dest dests[2];
    for (Dest& d : dests) {
        // Captures its own Dest by reference. dests is a fixed array, so d does not move.
        d.server = std::make_unique<FakeServer>([&d, pause](Peer& p) {
            p.handshake();
            p.accept_publish();
            // Nothing beyond the publish sits in the Peer's reader, so the raw recv below sees
            // every later byte.
            EXPECT_EQ(p.reader.buffered(), 0u);
            std::this_thread::sleep_for(pause);
            std::uint8_t buf[65536];
            for (;;) {
                // Blocking recv until the client closes (0) or an error.
                const ssize_t r = ::recv(p.fd(), buf, sizeof buf, 0);
                if (r <= 0) break;
                d.got.insert(d.got.end(), buf, buf + r);
            }
        });
        // Room to write on a slow machine: this is about the bytes, not the time limits.
        Limits roomy = short_limits();
        roomy.write = 10s;
        d.opened = open_to(*d.server, roomy);
        ASSERT_NE(d.opened.conn, nullptr) << d.opened.fail.text;
    }

    // Holds flush durations from both destinations, and the check below takes the largest.
    std::vector<Clock::duration> flush_took;
    for (std::size_t i = 0; i < 2; ++i) {
        Conn& c = *dests[i].opened.conn;
        c.metadata(*meta);
        for (const Msg& m : msgs) {
            // The first sends from the shared buffers, the second from copies.
            ASSERT_TRUE(i == 0 ? c.media(m.video, m.ts, m.body) : c.media(m.video, m.ts, *m.body));
            if (m.flush_after) {
                const auto start = Clock::now();
                const auto failed = c.flush();
                ASSERT_FALSE(failed) << "destination " << i << ": " << failed->text;
                flush_took.push_back(Clock::now() - start);
            }
        }
        // Closing ends the server's recv loop, so join returns with d.got complete.
        dests[i].opened.conn.reset();
        dests[i].server->join();
    }
    // The large message waited for the paused server on the first destination.
    EXPECT_GE(*std::max_element(flush_took.begin(), flush_took.end()), pause / 2);

    // What the publisher had said on the stream's chunk stream before: the publish command.
    chunk::reference::Writer ref;
    ref.chunk_size = 4096;
    Bytes want;
    // The dummy message on chunk stream 8, message stream 1, leaves the reference writer holding
    // the same earlier header as the client's writer, so the metadata header is compressed alike.
    // clear drops its bytes because the server recorded only what came after.
    ref.write(want, 8, 0, 20, 1, Bytes(1));
    want.clear();
    ref.write(want, 8, 0, 18, 1, *meta);
    // Video goes on chunk stream 6 as type 9 and audio on 4 as type 8, all on message stream 1,
    // chunked at the 4096 the client announced.
    for (const Msg& m : msgs) ref.write(want, m.video ? 6 : 4, m.ts, m.video ? 9 : 8, 1, *m.body);
    for (const Dest& d : dests) {
        ASSERT_EQ(d.got.size(), want.size());
        const auto diff = std::mismatch(d.got.begin(), d.got.end(), want.begin());
        EXPECT_EQ(diff.first, d.got.end()) << "first difference at byte " << (diff.first - d.got.begin());
    }
}

TEST(ConnGoodbye, unpublishes_and_deletes_the_stream) {
    std::vector<conn::Said> commands;
    std::vector<chunk::RtmpMessage> media;
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.accept_publish(Amf::num(3));
        // Ends when 2s pass with no message, which includes once goodbye has closed the
        // connection.
        while (auto m = p.next(2s)) {
            if (m->type_id == 20) commands.push_back(*command_of(m->payload));
            else media.push_back(*m);
        }
    });
    Opened o = open_to(server);
    ASSERT_NE(o.conn, nullptr);
    o.conn->metadata(Bytes{0x02, 0x00, 0x01, 'x'});
    o.conn->media(false, 40, Bytes{0xAF, 0x01, 0x21});
    o.conn->media(true, 33, Bytes{0x17, 0x01});
    ASSERT_FALSE(o.conn->flush());
    // bytes_out counts what was written up to here, before goodbye.
    const std::uint64_t sent = o.conn->bytes_out();
    EXPECT_GT(sent, 0u);
    Conn::goodbye(std::move(o.conn), key);
    server.join();

    ASSERT_EQ(media.size(), 3u);
    // Metadata as type 18, audio 8, video 9, all on stream 3. They arrive in send order with their
    // own timestamps, even though 33 follows 40.
    EXPECT_EQ(media[0], (chunk::RtmpMessage{{0x02, 0x00, 0x01, 'x'}, 3, 0, 18}));
    EXPECT_EQ(media[1], (chunk::RtmpMessage{{0xAF, 0x01, 0x21}, 3, 40, 8}));
    EXPECT_EQ(media[2], (chunk::RtmpMessage{{0x17, 0x01}, 3, 33, 9}));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].name, "FCUnpublish");
    // Transactions continue after the publish's 5: FCUnpublish 6 carries the key, and deleteStream
    // 7 carries stream id 3.
    EXPECT_EQ(commands[0].values, (std::vector<Amf>{Amf::num(6), Amf::nil(), Amf::str(key)}));
    EXPECT_EQ(commands[1].name, "deleteStream");
    EXPECT_EQ(commands[1].values, (std::vector<Amf>{Amf::num(7), Amf::nil(), Amf::num(3)}));
}

}  // namespace
}  // namespace pubwire::conn
