// Publishing to a real nginx with the RTMP module, over plain RTMP and over RTMPS through a TLS
// front with a test certificate authority.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "conn/conn.h"
#include "flv/flv.h"
#include "media_file.h"
#include "testsupport/capture.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/temp_dir.h"

namespace pubwire {
namespace {

using namespace std::chrono_literals;
using testsupport::RtmpServer;
using testsupport::TestCa;
using testsupport::TlsFront;

// Each test gets its own nginx from SetUp, while the clip and its parsed tags are made once per
// suite and shared through the static pointers below.
class ServerTest : public ::testing::Test {
protected:
    // The clip is made only when nginx is there; if making it fails, tags_ stays null and every
    // SetUp then fails on the null check.
    static void SetUpTestSuite() {
        if (!RtmpServer::available()) return;
        media_ = new testsupport::TempDir;
        const std::string err = testing::make_flv(media_->file("clip.flv"), 2.0, 320, 180, 30, 30);
        if (err.empty()) tags_ = new std::vector<testing::FlvTag>(testing::read_flv(media_->file("clip.flv")));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when the suite set nothing up.
        delete tags_;
        delete media_;
        tags_ = nullptr;
        media_ = nullptr;
    }
    void SetUp() override {
        if (!RtmpServer::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
        // A null or empty tag list means the clip could not be made or read in SetUpTestSuite.
        ASSERT_NE(tags_, nullptr);
        ASSERT_FALSE(tags_->empty());
        server_ = std::make_unique<RtmpServer>();
        ASSERT_TRUE(server_->ok()) << server_->error();
    }

    static conn::Limits limits() {
        // Generous: a loaded machine may take a while to answer a TLS handshake.
        conn::Limits l;
        l.connect = 5s;
        l.read = 3s;
        l.answer = 10s;
        return l;
    }

    // Publishes the whole clip on an open connection and says goodbye; the counts of what was sent.
    static std::pair<int, int> publish_clip(conn::ConnPtr c, const std::string& key) {
        // The metadata goes out before any media tag; its first three values match the 320x180, 30
        // fps clip made in SetUpTestSuite.
        c->metadata(flv::metadata(320, 180, 30, 1000, 48000, 128));
        int video = 0, audio = 0;
        for (const testing::FlvTag& t : *tags_) {
            // FLV tag type 8 is audio and 9 is video; script and any other tags are not sent,
            // since the metadata was given separately.
            if (t.type != 8 && t.type != 9) continue;
            c->media(t.type == 9, t.ts, t.body);
            // Sequence headers are not media packets in the recording.
            if (t.type == 9 && t.body.size() > 1 && t.body[1] == 1) ++video;
            if (t.type == 8 && t.body.size() > 1 && t.body[1] == 1) ++audio;
            // Flushing and servicing after every tag makes a true return, treated as a failure,
            // show at the tag where it happened.
            EXPECT_FALSE(c->flush());
            EXPECT_FALSE(c->service());
        }
        // goodbye takes the connection and the stream key, so c must not be used after this.
        conn::Conn::goodbye(std::move(c), key);
        return {video, audio};
    }

    static inline testsupport::TempDir* media_ = nullptr;
    static inline std::vector<testing::FlvTag>* tags_ = nullptr;
    std::unique_ptr<RtmpServer> server_;
};

TEST_F(ServerTest, publishes_and_nginx_records_what_ffprobe_reads) {
    const auto target = conn::Target::parse(server_->url(), "plain_key");
    ASSERT_TRUE(target);
    std::atomic<bool> stop{false};
    conn::Opened o = conn::Conn::open(*target, stop, limits());
    // On failure the connection's text and nginx's error log are shown together.
    ASSERT_NE(o.conn, nullptr) << o.fail.text << "\n" << testsupport::TempDir::read(server_->error_log());
    const auto [video, audio] = publish_clip(std::move(o.conn), "plain_key");
    std::this_thread::sleep_for(300ms);  // nginx closes the recording when the stream ends
    const testing::Probe p = testing::probe(server_->recording("plain_key"));
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(p.audio_codec, "aac");
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    EXPECT_EQ(p.video_packets, video);
    // Audio packets are compared with a tolerance of one; video packets must match exactly.
    EXPECT_NEAR(p.audio_packets, audio, 1);
}

struct TlsCase {
    const char* name;
    std::vector<std::string> names;  // the certificate's subject alternative names
    // true: the test authority's file is named in SSL_CERT_FILE; false: no authority file is set.
    bool trust;
    std::string host;
    std::string want;    // empty: the publish succeeds
    std::string logged;  // why, on standard error
};

TEST_F(ServerTest, rtmps_through_a_tls_front) {
    if (!TlsFront::available()) GTEST_SKIP() << "stunnel and openssl are not installed";
    // Three cases share the DNS:localhost certificate, so one authority and front serve them; the
    // failing cases expect one fixed status text and the verifier's reason on standard error.
    const TlsCase cases[] = {
        {"trusted, name matches", {"DNS:localhost"}, true, "localhost", "", ""},
        {"trusted, address literal matches", {"IP:127.0.0.1"}, true, "127.0.0.1", "", ""},
        {"authority not trusted", {"DNS:localhost"}, false, "localhost", "the secure connection was not accepted",
         "pubwire: localhost: the secure connection was not accepted (unable to get local issuer certificate)\n"},
        {"host name does not match", {"DNS:elsewhere.test"}, true, "localhost", "the secure connection was not accepted",
         "pubwire: localhost: the secure connection was not accepted (hostname mismatch)\n"},
        {"address does not match", {"DNS:localhost"}, true, "127.0.0.1", "the secure connection was not accepted",
         "pubwire: 127.0.0.1: the secure connection was not accepted (IP address mismatch)\n"},
    };
    testsupport::TempDir empty_store;
    // One authority and front per set of names.
    std::map<std::vector<std::string>, std::pair<std::unique_ptr<TestCa>, std::unique_ptr<TlsFront>>> fronts;
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case with a given set of names creates the authority and front; later cases
        // with the same names reuse them.
        auto& slot = fronts[c.names];
        if (!slot.first) {
            slot.first = std::make_unique<TestCa>(c.names);
            ASSERT_TRUE(slot.first->ok()) << slot.first->error();
            // The front listens on its own port and forwards to nginx's plain RTMP port.
            slot.second = std::make_unique<TlsFront>(server_->port(), *slot.first);
        }
        const TestCa& ca = *slot.first;
        const TlsFront& front = *slot.second;
        ASSERT_TRUE(front.ok()) << front.error();
        // OpenSSL reads these variables; SSL_CERT_DIR points at an empty directory so no default
        // store adds trust, leaving SSL_CERT_FILE as the only source of it.
        if (c.trust) {
            ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
        ::setenv("SSL_CERT_DIR", empty_store.path().c_str(), 1);

        // The case's index in cases makes each stream key distinct, tls_0 to tls_4, so each
        // successful case has its own recording.
        const std::string key = std::string("tls_") + std::to_string(&c - cases);
        const auto target = conn::Target::parse("rtmps://" + c.host + ":" + std::to_string(front.port()) + "/live", key);
        ASSERT_TRUE(target);
        // The rtmps scheme must select TLS.
        ASSERT_TRUE(target->tls);
        std::atomic<bool> stop{false};
        // The status carries the plain text; the certificate's fault goes to standard error.
        std::string logged;
        conn::Opened o;
        {
            // The capture is scoped so that it ends before logged is compared.
            testsupport::StderrCapture err;
            o = conn::Conn::open(*target, stop, limits());
            logged = err.text();
        }
        if (!c.want.empty()) {
            EXPECT_EQ(o.conn, nullptr);
            // A refused certificate is reported as unreachable with the plain text only; the
            // reason in parentheses appears only on standard error.
            EXPECT_EQ(o.fail, (conn::ConnFail{conn::FailKind::unreachable, c.want}));
            EXPECT_EQ(logged, c.logged);
            continue;
        }
        EXPECT_EQ(logged, "");
        ASSERT_NE(o.conn, nullptr) << o.fail.text;
        const auto [video, audio] = publish_clip(std::move(o.conn), key);
        std::this_thread::sleep_for(300ms);  // nginx closes the recording when the stream ends
        const testing::Probe p = testing::probe(server_->recording(key));
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.video_codec, "h264");
        EXPECT_EQ(p.audio_codec, "aac");
        // The audio count is not checked in this test.
        EXPECT_EQ(p.video_packets, video);
        (void)audio;
    }
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
}  // namespace pubwire
