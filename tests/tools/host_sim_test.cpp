// The host simulator over real QUIC on loopback: authentication replies, the web service, downloads,
// close recording, faults, restarts, relay paths, pairing codes and the key file.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "host_identity.h"
#include "host_sim_support.h"
#include "platform/p2p/relay/relay_protocol.h"
#include "relay_server.h"
#include "tunnel_service.h"
#include "store/pairing_code.h"
#include "test_env.h"

namespace zerny {
namespace {

using namespace host_sim;
using namespace test;
using p2p::Connection;
using p2p::Endpoint;
using p2p::StreamPair;

class HostSimTest : public ::testing::Test {
protected:
    // Fills in a key file inside the temp dir when the config names none, so two calls with a
    // default config share "host.key" and therefore one identity. IPv4 is forced because every
    // viewer binds an IPv4 socket and dials the loopback address. On failure it records the error
    // and returns nullptr, which is why each caller follows with ASSERT_TRUE.
    std::shared_ptr<HostSim> start_host(HostSimConfig config = {}) {
        if (config.key_file.empty()) config.key_file = dir_.path() / "host.key";
        config.ipv4_only = true;
        // io_.run blocks the test thread until the awaitable has finished on the pool.
        auto r = io_.run(HostSim::start(io_.executor(), config));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        if (!r.ok()) return nullptr;
        (*r)->set_event_sink([this](const std::string& line) { events_.push(line); });
        // Kept here so TearDown stops every host a test started, even one the test has lost track
        // of.
        hosts_.push_back(*r);
        return *r;
    }

    // Port 0 lets the system pick a free port, so any number of viewers can be bound in one test.
    std::shared_ptr<Endpoint> viewer() {
        p2p::EndpointOptions o;
        o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
        auto r = io_.run(Endpoint::bind(io_.executor(), o));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        if (r.ok()) viewers_.push_back(*r);
        return r.ok() ? *r : nullptr;
    }

    // Viewers are closed before hosts are stopped. Clearing both lists makes a second call
    // harmless, which the relay test depends on when it calls TearDown itself before the fixture
    // does.
    void TearDown() override {
        for (auto& v : viewers_) v->close();
        for (auto& h : hosts_) h->stop();
        viewers_.clear();
        hosts_.clear();
        // Let the closes reach the network before the io thread stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The host's own port on IPv4 loopback, which is reachable because start_host forces IPv4.
    static p2p::TransportAddr direct(const HostSim& host) {
        return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host.port());
    }

    // Dials with the direct address as the only candidate. After a failed dial the test gets an
    // empty Connection and carries on, with the failure already recorded.
    Connection connect(const std::shared_ptr<Endpoint>& v, const HostSim& host) {
        auto c = io_.run(dial(v, host.node_id(), {direct(host)}));
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
        return c.ok() ? *c : Connection();
    }

    // Opens a bidirectional stream. Each stream on a connection needs its own authentication frame
    // until one of them has been admitted.
    StreamPair open(Connection& c) {
        auto p = io_.run(c.open_bi());
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
        return std::move(*p);
    }

    void write(StreamPair& p, std::span<const std::uint8_t> data) {
        auto st = io_.run(p.send.write_all(data));
        ASSERT_TRUE(st.ok()) << st.error().text();
    }

    // Stops at `want` bytes, at the end of the stream, at an error, or after `quiet` passes
    // without a byte. A silent peer therefore costs the whole quiet period, 500 ms by default.
    ReadOutcome read(StreamPair& p, std::size_t want, std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
        return io_.run(read_upto(p.recv, want, quiet));
    }

    // A stream on an admitted connection: the frame and its 0x81 0x00.
    StreamPair admitted_stream(Connection& c, const HostSim& host) {
        // The frame is 0x01, then the credential's length as two bytes with the high byte first,
        // then the credential. A 5-byte credential goes out as 01 00 05 followed by its 5 bytes.
        auto p = open(c);
        write(p, auth_frame(host.credential()));
        auto reply = read(p, 2);
        EXPECT_EQ(reply.bytes, (std::vector<std::uint8_t>{0x81, 0x00}));
        return p;
    }

    // Waits for an event line beginning with `prefix`.
    std::optional<std::string> event_starting(std::string_view prefix) {
        // Events that do not match are popped and thrown away, so a later search cannot find them.
        // This makes the order of event_starting calls matter.
        while (auto e = events_.pop()) {
            if (e->starts_with(prefix)) return e;
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order: the host and viewer lists go first, then the event
    // inbox, then the io pool, and the temp dir last. The key files therefore outlive everything
    // that might still use them.
    TempDir dir_;
    // One io thread, so every coroutine in the fixture runs on that thread.
    Pool io_{1};
    Inbox<std::string> events_;
    std::vector<std::shared_ptr<Endpoint>> viewers_;
    std::vector<std::shared_ptr<HostSim>> hosts_;
};

// One host is reused for every case: each case sets the auth mode, opens a fresh connection and
// closes it at the end.
TEST_F(HostSimTest, AnswersTheAuthenticationFrame) {
    struct Case {
        const char* name;
        AuthMode mode;
        bool right_credential;
        std::vector<std::uint8_t> reply;
        bool ends;
    } cases[] = {
        {"right credential", AuthMode::normal, true, {0x81, 0x00}, false},
        {"wrong credential", AuthMode::normal, false, {0x81, 0x01}, true},
        {"refuse switch", AuthMode::refuse, true, {0x81, 0x01}, true},
        {"one byte then end", AuthMode::one_byte, true, {0x81}, true},
        {"silent", AuthMode::silent, true, {}, false},
    };
    auto host = start_host();
    ASSERT_TRUE(host);
    auto v = viewer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->set_auth_mode(c.mode);
        auto conn = connect(v, *host);
        auto p = open(conn);
        // Appending "x" turns the host's credential into a wrong one that still starts with the
        // right text.
        write(p, auth_frame(c.right_credential ? host->credential() : host->credential() + "x"));
        // Three bytes is one more than any expected reply, so an extra byte would show up. In the
        // silent case the read ends through the quiet timeout, leaving `ended` false.
        auto got = read(p, 3);
        EXPECT_EQ(got.bytes, c.reply);
        EXPECT_EQ(got.ended, c.ends) << got.error;
        conn.close(1, "viewer disconnect");
    }
}

TEST_F(HostSimTest, AdmittedConnectionCarriesHttpWithoutFurtherFrames) {
    auto host = start_host();
    ASSERT_TRUE(host);
    auto v = viewer();
    auto conn = connect(v, *host);

    // A refused frame leaves the connection open for another try on a new stream.
    auto refused = open(conn);
    write(refused, auth_frame("wrong"));
    // The refusal arrives on this stream only; the connection stays usable, and the next stream is
    // admitted.
    EXPECT_EQ(read(refused, 2).bytes, (std::vector<std::uint8_t>{0x81, 0x01}));

    auto first = admitted_stream(conn, *host);
    write(first, as_bytes(kHealthRequest));
    // 1 MiB is more than the health reply needs, so the read ends only when the host ends the
    // stream, which "Connection: close" asks it to do.
    auto health = read(first, 1 << 20);
    EXPECT_TRUE(health.ended);
    EXPECT_TRUE(as_text(health.bytes).starts_with("HTTP/1.1 200 OK\r\n")) << as_text(health.bytes);

    // The connection was admitted on the stream `first`, so this stream sends plain HTTP with no
    // frame in front.
    auto page = open(conn);  // no frame now
    // Two pipelined requests. The first has no "Connection: close", so the stream stays open for
    // the second, which does close it and so ends the read.
    write(page, as_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /camera/live.svg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto body = as_text(read(page, 1 << 20).bytes);
    EXPECT_TRUE(body.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(body.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(body.find("<img id=\"view\" src=\"/camera/live.svg\""), std::string::npos);
    EXPECT_NE(body.find("Content-Type: image/svg+xml"), std::string::npos);  // the second, kept-alive request
    EXPECT_NE(body.find("<svg"), std::string::npos);
    EXPECT_TRUE(event_starting("auth_succeeded"));
}

// The microscope page with its live image and clock, and the still one that runs no script (what
// the idle benchmark shows), by route and by the simulator's setting.
TEST_F(HostSimTest, FrontPageIsLiveUnlessStill) {
    struct Case {
        const char* name;
        bool still_front_page;
        const char* path;
        bool live;
    } cases[] = {
        {"/ by default", false, "/", true},
        {"/test/still by default", false, "/test/still", false},
        {"/ of a still simulator", true, "/", false},
        {"/index.html of a still simulator", true, "/index.html", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostSimConfig config;
        config.still_front_page = c.still_front_page;
        // The key file name depends only on the mode, so the two cases of each mode start from the
        // same key.
        config.key_file = dir_.path() / (std::string(c.still_front_page ? "still" : "live") + ".key");
        auto host = start_host(config);
        ASSERT_TRUE(host);
        auto v = viewer();
        auto conn = connect(v, *host);
        auto page = admitted_stream(conn, *host);
        write(page, as_bytes("GET " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        auto body = as_text(read(page, 1 << 20).bytes);
        EXPECT_TRUE(body.starts_with("HTTP/1.1 200 OK\r\n")) << body;
        EXPECT_NE(body.find("<img id=\"view\" src=\"/camera/live.svg\""), std::string::npos);
        EXPECT_EQ(body.find("<script>") != std::string::npos, c.live);
        EXPECT_EQ(body.find(">live<") != std::string::npos, c.live);
        conn.close(1, "viewer disconnect");
        host->stop();
    }
}

// The simulator's pages hand texts to their scripts as literals: each comes back as the same
// characters (non-ASCII ones too) and none can end the script element it stands in.
TEST(HostSimPages, ScriptLiteralsCarryUtf8TextUnchanged) {
    struct Case {
        std::string in, back;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\"b\\c", "a\"b\\c"},
        {"</script><!--&", "</script><!--&"},
        {"\n\x01\x7f", "\n\x01\x7f"},
        {"显微镜 Zoë", "显微镜 Zoë"},
        {"\xF0\x9F\x94\xAC lens", "\xF0\x9F\x94\xAC lens"},  // beyond the BMP: a surrogate pair
        {"\xE2\x80\xA8", "\xE2\x80\xA8"},                      // U+2028 ends no line of the script
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string literal = script_literal(c.in);
        // A literal that contains none of these characters cannot close a script element or begin
        // markup inside one.
        for (char unsafe : {'<', '>', '&', '\n'}) EXPECT_EQ(literal.find(unsafe), std::string::npos) << literal;
        // Every byte is ASCII, so any non-ASCII text must have been written as escapes.
        EXPECT_TRUE(std::all_of(literal.begin(), literal.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
            << literal;
        // Parsing the literal as JSON is the round-trip check, and it also proves the literal is a
        // valid JSON string. An invalid input byte comes back as the replacement sequence listed
        // in the table.
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), c.back) << literal;
    }
}

// The ordinary use: the storage page shows its cookie's non-ASCII value as it was set.
TEST_F(HostSimTest, TheStoragePageGivesItsScriptTheCookieTextAsSet) {
    auto host = start_host();
    ASSERT_TRUE(host);
    auto v = viewer();
    auto conn = connect(v, *host);
    auto page = admitted_stream(conn, *host);
    // A non-ASCII cookie value, sent raw in the request head.
    write(page, as_bytes("GET /test/storage HTTP/1.1\r\nHost: x\r\nCookie: zerny_store_header=显微镜\r\n"
                         "Connection: close\r\n\r\n"));
    auto body = as_text(read(page, 1 << 20).bytes);
    EXPECT_TRUE(body.starts_with("HTTP/1.1 200 OK\r\n")) << body;
    // The page inserts the literal followed by "|| null", so the script falls back to null when it
    // has no value.
    EXPECT_NE(body.find("header: " + script_literal("显微镜") + " || null"), std::string::npos) << body;
    EXPECT_NE(body.find("\\u663e\\u5fae\\u955c"), std::string::npos) << body;
    conn.close(1, "viewer disconnect");
    host->stop();
}

TEST_F(HostSimTest, HealthReplyVariants) {
    struct Case {
        const char* name;
        HealthMode mode;
        std::string begins;
        // The 70000-byte case and the 4-byte "HTTP" case need an exact size, because only the
        // exact size shows that nothing more was sent.
        std::size_t exact_size;  // 0: any
        bool ends;
    } cases[] = {
        {"200", HealthMode::ok, "HTTP/1.1 200 OK\r\n", 0, true},
        {"503", HealthMode::unavailable, "HTTP/1.1 503 Service Unavailable\r\n", 0, true},
        {"HTTP then end", HealthMode::bare_http, "HTTP", 4, true},
        {"silence", HealthMode::silent, "", 0, false},
        {"70000 bytes without a blank line", HealthMode::endless_head, "HTTP/1.1 200 OK\r\n", 70000, true},
    };
    auto host = start_host();
    ASSERT_TRUE(host);
    auto v = viewer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host->set_health_mode(c.mode);
        auto conn = connect(v, *host);
        auto p = admitted_stream(conn, *host);
        write(p, as_bytes(kHealthRequest));
        // 1 MiB is above the 70000 bytes of the endless head, so that head is read whole and not
        // cut short by the limit.
        auto got = read(p, 1 << 20);
        auto text = as_text(got.bytes);
        EXPECT_TRUE(text.starts_with(c.begins)) << text.substr(0, 80);
        if (c.exact_size) {
            EXPECT_EQ(got.bytes.size(), c.exact_size);
        }
        // In the silent case the read returns only through the quiet timeout, so `ended` stays
        // false.
        if (c.mode == HealthMode::silent) {
            EXPECT_TRUE(got.bytes.empty());
        }
        if (c.mode == HealthMode::endless_head) {
            EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
        }
        EXPECT_EQ(got.ended, c.ends) << got.error;
        conn.close(1, "viewer disconnect");
    }
}

struct HttpReply {
    std::string head;
    std::vector<std::uint8_t> body;
};

// Splits at the first blank line; the head keeps the four bytes of CRLF CRLF. For "HTTP/1.1 200
// OK\r\n\r\nab" the blank line starts at index 15, so the head is the first 19 bytes and the body
// is "ab". When there is no blank line, the whole text becomes the head and the body is empty.
HttpReply split_reply(const std::vector<std::uint8_t>& all) {
    auto text = as_text(all);
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return {text, {}};
    return {text.substr(0, end + 4), std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(end + 4), all.end())};
}

// The query controls the reply: size sets the declared and sent length, name sets the attachment
// filename after URL-decoding, nolength leaves out Content-Length, and cut sends fewer bytes than
// it declares. Routes without a name give different default filenames.
TEST_F(HostSimTest, DownloadRoutesStreamTheRequestedSize) {
    struct Case {
        std::string target;
        std::size_t size;        // bytes declared
        std::size_t sent;        // bytes in the body
        std::string disposition;
        bool declares_length;
    } cases[] = {
        {"/downloads/tasks/7/file?size=0", 0, 0, "attachment; filename=\"task-7.bin\"", true},
        {"/downloads/tasks/7/file?size=1", 1, 1, "attachment; filename=\"task-7.bin\"", true},
        {"/downloads/tasks/1/file?size=1048577", 1048577, 1048577, "attachment; filename=\"task-1.bin\"", true},
        {"/downloads/tasks/1/file", kDefaultDownloadSize, kDefaultDownloadSize, "attachment; filename=\"task-1.bin\"", true},
        {"/snapshots/4?size=1000&name=report%20(1).pdf", 1000, 1000, "attachment; filename=\"report (1).pdf\"", true},
        {"/api/videos/3/file?size=300&nolength=1", 300, 300, "attachment; filename=\"download.bin\"", false},
        {"/zstack/5?size=5000&cut=100", 5000, 100, "attachment; filename=\"5\"", true},
    };
    auto host = start_host();
    ASSERT_TRUE(host);
    auto v = viewer();
    auto conn = connect(v, *host);
    // Admitting the connection once lets every later stream in the loop send a bare GET. The
    // stream itself is never used again.
    auto first = admitted_stream(conn, *host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto p = open(conn);
        write(p, as_bytes("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        // 4 MiB is above the largest body (1048577 bytes plus head), and the 5-second quiet gap
        // gives large bodies room to arrive.
        auto got = read(p, 4 << 20, std::chrono::seconds(5));
        EXPECT_TRUE(got.ended) << got.error;
        auto reply = split_reply(got.bytes);
        EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n")) << reply.head;
        EXPECT_NE(reply.head.find("Content-Disposition: " + c.disposition), std::string::npos) << reply.head;
        // In the cut case Content-Length still says 5000 while only 100 bytes follow, and the
        // stream still ends.
        EXPECT_EQ(reply.head.find("Content-Length: " + std::to_string(c.size) + "\r\n") != std::string::npos,
                  c.declares_length)
            << reply.head;
        ASSERT_EQ(reply.body.size(), c.sent);
        // The body has to match the download_byte pattern position by position. Only the first
        // mismatch is reported, so a wrong body does not flood the log.
        for (std::size_t i = 0; i < reply.body.size(); ++i)
            if (reply.body[i] != download_byte(i)) {
                ADD_FAILURE() << "byte " << i << " differs";
                break;
            }
    }
    // A refused download and a path outside every route.
    for (auto [target, status] : {std::pair{"/downloads/tasks/9/file?status=404", "HTTP/1.1 404 Not Found"},
                                  std::pair{"/nothing-here", "HTTP/1.1 404 Not Found"},
                                  std::pair{"/downloads/tasks/9/file?size=abc", "HTTP/1.1 400 Bad Request"}}) {
        auto p = open(conn);
        write(p, as_bytes(std::string("GET ") + target + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(as_text(read(p, 1 << 16).bytes).starts_with(status)) << target;
    }
}

TEST_F(HostSimTest, RecordsTheCloseCodeAndReasonOfEachViewer) {
    auto host = start_host();
    ASSERT_TRUE(host);
    auto v = viewer();
    auto conn = connect(v, *host);
    auto p = admitted_stream(conn, *host);
    conn.close(1, "viewer disconnect");
    // The host formats the event line from the close code and reason the viewer sent.
    EXPECT_EQ(event_starting("viewer_closed"), "viewer_closed code=1 reason=viewer disconnect");
    auto closes = host->viewer_closes();
    ASSERT_EQ(closes.size(), 1u);
    // Each recorded close names the viewer by its node id.
    EXPECT_EQ(closes[0].viewer, v->node_id());
    EXPECT_EQ(closes[0].info.code, 1u);
    EXPECT_EQ(closes[0].info.reason, "viewer disconnect");
}

TEST_F(HostSimTest, DropAllConnectionsClosesThemWithCodeZero) {
    auto host = start_host();
    ASSERT_TRUE(host);
    auto v = viewer();
    // Two connections from the same viewer endpoint.
    auto a = connect(v, *host), b = connect(v, *host);
    // Waiting for both connect events ensures the host holds both connections before it drops
    // them.
    ASSERT_TRUE(event_starting("viewer_connected"));
    ASSERT_TRUE(event_starting("viewer_connected"));
    host->drop_all_connections();
    for (auto* c : {&a, &b}) {
        // closed() completes with the close information the host sent.
        auto info = io_.run(c->closed());
        EXPECT_EQ(info.kind, p2p::CloseInfo::Kind::application);
        EXPECT_EQ(info.code, 0u);
        EXPECT_EQ(info.reason, "host dropped the connection");
    }
}

TEST_F(HostSimTest, RestartKeepsTheKeyAndThePort) {
    auto host = start_host();
    ASSERT_TRUE(host);
    auto id = host->node_id();
    auto port = host->port();
    auto v = viewer();
    auto conn = connect(v, *host);
    host->stop();
    EXPECT_FALSE(host->running());
    EXPECT_NE(io_.run(conn.closed()).kind, p2p::CloseInfo::Kind::local);
    // resume restarts the same simulator; the checks that follow require the same port and the
    // same node id.
    auto st = io_.run(host->resume());
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(host->port(), port);
    EXPECT_EQ(host->node_id(), id);
    auto again = connect(v, *host);
    ASSERT_TRUE(again);
    auto p = admitted_stream(again, *host);

    // A second simulator on the same key file has the same identity and pairing code.
    host->stop();
    // With the default config this opens the same "host.key" that the first simulator created.
    auto second = start_host();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->node_id(), id);
}

TEST_F(HostSimTest, ReachableThroughARelayWhenNoDirectAddressIsKnown) {
    relay_server::RelayServerConfig rc;
    // Port 0 again; the real port is read back to build the URL.
    rc.bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto relay = relay_server::RelayServer::start(io_.executor(), rc);
    ASSERT_TRUE(relay.ok()) << relay.error().text();
    std::string url = "http://127.0.0.1:" + std::to_string((*relay)->local_endpoint().port()) + "/";

    HostSimConfig config;
    config.relays = {url};
    auto host = start_host(config);
    ASSERT_TRUE(host);
    // Dialing by relay works only once the host is registered there, so the test waits for that
    // first.
    ASSERT_TRUE(eventually([&] { return (*relay)->stats().registered == 1; }));

    auto v = viewer();
    struct Case {
        const char* name;
        std::vector<p2p::TransportAddr> addresses;
    } cases[] = {
        {"relay only", {p2p::RelayUrl{url}}},
        // A direct address where nothing answers: the relay path wins.
        {"direct address blocked", {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9), p2p::RelayUrl{url}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = io_.run(dial(v, host->node_id(), c.addresses));
        ASSERT_TRUE(conn.ok()) << conn.error().text();
        // The selected path's remote is turned into text and compared with the relay URL.
        auto paths = conn->paths();
        ASSERT_TRUE(paths.selected);
        std::string selected;
        for (const auto& p : paths.paths)
            if (p.id == *paths.selected) selected = p2p::to_string(p.remote);
        EXPECT_EQ(selected, url);
        auto p = admitted_stream(*conn, *host);
        write(p, as_bytes(kHealthRequest));
        EXPECT_TRUE(as_text(read(p, 1 << 20).bytes).starts_with("HTTP/1.1 200 OK"));
        // The relayed connection carries datagrams as large as the relay's frames, as far as the
        // host allows.
        EXPECT_EQ(conn->max_datagram_size(), p2p::relay::kMaxDatagram);
        conn->close(1, "viewer disconnect");
    }
    // A forwarded count above zero shows that the traffic really went through the relay server.
    EXPECT_GT((*relay)->stats().forwarded, 0u);

    // A viewer that closes and lets go of its endpoint at once: the close still crosses the relay.
    {
        auto leaving = viewer();
        auto conn = io_.run(dial(leaving, host->node_id(), {p2p::RelayUrl{url}}));
        ASSERT_TRUE(conn.ok()) << conn.error().text();
        conn->close(1, "viewer disconnect");
        // The endpoint is closed right after the connection close, with no wait between the two.
        leaving->close();
        auto from_leaving = [&] {
            // Looks for the close the host recorded from this viewer's node id; it gives nothing
            // until that close has arrived.
            for (const auto& c : host->viewer_closes())
                if (c.viewer == leaving->node_id()) return std::optional(c.info);
            return std::optional<p2p::CloseInfo>();
        };
        ASSERT_TRUE(eventually([&] { return from_leaving().has_value(); }));
        EXPECT_EQ(from_leaving()->code, 1u);
        EXPECT_EQ(from_leaving()->reason, "viewer disconnect");
    }
    // Stops the viewers and the host while the relay is still running. The fixture's own TearDown
    // runs again afterwards, with empty lists.
    TearDown();
    (*relay)->stop();
}

// Base64url without padding, decoded strictly for the checks below.
std::optional<std::string> decode_base64url(std::string_view s) {
    // Decoded data is always shorter than its base64 text, so a buffer of s.size() bytes is
    // enough; `len` gets the real length. Padding or any character outside the URL-safe alphabet
    // makes libsodium fail, and the function then returns nullopt.
    std::vector<std::uint8_t> out(s.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
}

TEST_F(HostSimTest, PairingCodeAndInvitationLinkFormats) {
    HostSimConfig config;
    config.relays = {"https://relay.example:443/", "http://10.0.0.2:3340/"};
    config.credential = "s3cret";
    config.name = "Lab 3 scope";
    auto host = start_host(config);
    ASSERT_TRUE(host);
    auto code = host->pairing_code();
    // After the "ZR1." prefix the code must contain only URL-safe base64 characters.
    ASSERT_TRUE(code.starts_with("ZR1."));
    auto b64 = code.substr(4);
    EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    auto json_text = decode_base64url(b64);
    ASSERT_TRUE(json_text);
    auto json = nlohmann::json::parse(*json_text);
    ASSERT_TRUE(json.is_object());
    // The JSON holds exactly the three keys n, r and t and no others.
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json.at("n"), node_key_hex(host->node_id()));
    EXPECT_EQ(json.at("r"), nlohmann::json(config.relays));
    EXPECT_EQ(json.at("t"), "s3cret");
    // The display name is percent-encoded into the link, with each space written as %20.
    EXPECT_EQ(host->invitation_link(), "zerny-viewer://connect?c=" + code + "&n=Lab%203%20scope");

    // The viewer's own reader takes it as it is.
    auto parsed = store::parse_pairing_code(code);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->n, node_key_hex(host->node_id()));
    EXPECT_EQ(parsed->r, config.relays);
    EXPECT_EQ(parsed->t, "s3cret");

    // Base64url of every length ending: 0, 1 and 2 leftover bytes.
    for (std::string s : {"abc", "abcd", "abcde"}) {
        auto enc = base64url(as_bytes(s));
        EXPECT_EQ(enc.find('='), std::string::npos);
        EXPECT_EQ(decode_base64url(enc), s);
    }
}

TEST_F(HostSimTest, KeyFileIsCreatedPrivateAndReused) {
    // The key file goes in a subdirectory of the temp dir, so the test also covers a parent
    // directory that does not exist yet.
    auto path = dir_.path() / "sub" / "host.key";
    auto first = load_or_create_key(path);
    ASSERT_TRUE(first.ok()) << first.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: the owner may read and write, and nobody else may do
    // anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = load_or_create_key(path);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->public_key(), first->public_key());
    // The credential is derived from the key, so reloading the same key gives the same credential.
    EXPECT_EQ(derived_credential(*second), derived_credential(*first));

    std::ofstream(dir_.path() / "bad.key") << "not a key\n";
    // The permissions are already private, so the refusal that follows can only come from the
    // file's content.
    std::filesystem::permissions(dir_.path() / "bad.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto bad = load_or_create_key(dir_.path() / "bad.key");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text().find("does not hold a node key"), std::string::npos);
}

TEST_F(HostSimTest, KeyFileThatOthersMayReadIsRefused) {
    auto path = dir_.path() / "host.key";
    auto made = load_or_create_key(path);
    ASSERT_TRUE(made.ok()) << made.error().text();
    struct Case {
        ::mode_t mode;
        bool accepted;
    };
    // Any group or other permission bit gets the file refused; owner bits alone, including
    // execute, are accepted.
    const Case cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false},
                          {0644, false}, {0660, false}, {0602, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto loaded = load_or_create_key(path);
        EXPECT_EQ(loaded.ok(), c.accepted) << std::oct << c.mode;
        if (c.accepted && loaded.ok()) {
            EXPECT_EQ(loaded->public_key(), made->public_key());
        }
        if (!c.accepted && !loaded.ok()) {
            EXPECT_NE(loaded.error().text().find("are too open"), std::string::npos) << loaded.error().text();
        }
    }
    // A key file that is no regular file is refused before it is read.
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo.key").c_str(), 0600), 0);
    auto fifo = load_or_create_key(dir_.path() / "fifo.key");
    ASSERT_FALSE(fifo.ok());
    EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos) << fifo.error().text();
}

}  // namespace
}  // namespace zerny
