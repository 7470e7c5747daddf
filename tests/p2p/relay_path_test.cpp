// Connections through the project's relay server, when the direct path is absent or blocked.
#include <asio/experimental/awaitable_operators.hpp>

#include "p2p_harness.h"
#include "platform/p2p/relay/relay_protocol.h"
#include "relay_server.h"

namespace zerny::p2p::test {
namespace {

class RelayPath : public P2pTest {
protected:
    void SetUp() override {
        relay_server::RelayServerConfig config;
        config.bind = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
        auto r = relay_server::RelayServer::start(io_.get_executor(), config);
        // A failed ASSERT returns from SetUp and leaves relay_ null. TearDown checks relay_ before
        // stopping it for that reason.
        ASSERT_TRUE(r.ok()) << r.error().text();
        relay_ = *r;
        url_ = RelayUrl{"http://127.0.0.1:" + std::to_string(relay_->local_endpoint().port()) + "/"};
    }
    void TearDown() override {
        // The served endpoints are closed before the relay is stopped.
        for (auto& s : served_) s->close();  // ends the echo tasks waiting in accept()
        if (relay_) relay_->stop();
    }

    // The listener names the fixture's relay as its home relay, so a dial that is given only url_
    // can still reach it. It also keeps the IPv4 binding that listener() adds.
    std::shared_ptr<Endpoint> relayed_listener() {
        EndpointOptions o;
        o.home_relays = {url_};
        return listener({"zerny-test/1"}, o);
    }

    // Opens a stream on `c`, writes `text`, and finishes the send half. The finish is what lets
    // the peer's read_all end; without it, both sides would wait for each other. Then reads the
    // reply to its end and gives the first error met on the way.
    asio::awaitable<Result<std::string>> echo(Connection c, std::string text) {
        auto pair = co_await c.open_bi();
        if (!pair) co_return std::move(pair).error();
        if (auto st = co_await pair->send.write_all(bytes(text)); !st) co_return std::move(st).error();
        (void)pair->send.finish();
        auto got = co_await read_all(pair->recv);
        if (!got) co_return std::move(got).error();
        co_return std::string(got->begin(), got->end());
    }

    // Accepts a single connection on `server` and echoes each stream it accepts: reads to the end,
    // writes the same bytes back, then finishes. It stops when accept or accept_bi fails, which
    // closing the endpoint in TearDown brings about.
    void serve_echo(const std::shared_ptr<Endpoint>& server) {
        // The endpoint is a parameter, not a capture: the coroutine outlives this lambda object.
        auto body = [](std::shared_ptr<Endpoint> server) -> asio::awaitable<void> {
            auto c = co_await server->accept();
            if (!c) co_return;
            for (;;) {
                auto pair = co_await c->accept_bi();
                if (!pair) co_return;
                auto data = co_await read_all(pair->recv);
                // If the read fails, nothing is written back, but finish is still tried.
                if (data) co_await pair->send.write_all(*data);
                (void)pair->send.finish();
            }
        };
        // The endpoint is recorded so that TearDown can close it and end the detached task.
        served_.push_back(server);
        asio::co_spawn(io_, body(server), asio::detached);
    }

    std::vector<std::shared_ptr<Endpoint>> served_;
    std::shared_ptr<relay_server::RelayServer> relay_;
    RelayUrl url_;
};

// The relay URL is the only address given, so the connection cannot be direct.
TEST_F(RelayPath, DialThroughTheRelayWithoutADirectAddress) {
    auto server = relayed_listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    serve_echo(server);
    // The URL is copied into a local so the address function holds its own value rather than
    // reaching through `this`.
    auto url = url_;
    auto c = run(client->connect({server->node_id(), [url] { return std::vector<TransportAddr>{url}; }},
                                 "zerny-test/1"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->remote_node_id(), server->node_id());
    auto paths = c->paths();
    ASSERT_TRUE(paths.selected.has_value());
    // at(0) throws if there is no path, and gtest reports that as a failure.
    EXPECT_EQ(to_string(paths.paths.at(0).remote), url_.url);
    auto r = run(echo(*c, "through the relay"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "through the relay");
}

// The server side echoes inline here instead of through serve_echo, so the test keeps the accepted
// Connection `s` and can read its datagram size afterwards.
TEST_F(RelayPath, DatagramsAreAsLargeAsTheRelaysFrames) {
    // Both ends of a relayed connection send datagrams as large as a relay frame carries (and
    // the peer allows), not the 1200 bytes of a path nobody probed; a large transfer arrives
    // intact that way.
    auto server = relayed_listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto accepting = start(server->accept());
    auto url = url_;
    auto c = run(client->connect({server->node_id(), [url] { return std::vector<TransportAddr>{url}; }},
                                 "zerny-test/1"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto s = wait(accepting);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto echoed = start([](Connection s) -> asio::awaitable<Status> {
        auto pair = co_await s.accept_bi();
        if (!pair) co_return std::move(pair).error();
        auto data = co_await read_all(pair->recv);
        if (!data) co_return std::move(data).error();
        if (auto st = co_await pair->send.write_all(*data); !st) co_return st;
        co_return pair->send.finish();
    }(*s));
    // 4 << 20 is 4,194,304 bytes. The data is carried as a std::string because echo takes text.
    const auto data = pattern(4 << 20, 5);
    auto r = run(echo(*c, std::string(data.begin(), data.end())));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(*r == std::string(data.begin(), data.end()));
    auto st = wait(echoed);
    EXPECT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(c->max_datagram_size(), relay::kMaxDatagram);
    EXPECT_EQ(s->max_datagram_size(), relay::kMaxDatagram);
    // Closes the server side with code 0 before the fixture tears the endpoints down.
    s->close(0, {});
}

// The dead address is listed before the relay URL, and the connection's first path must still be
// the relay.
TEST_F(RelayPath, RelayWinsWhenTheDirectPathIsBlocked) {
    auto server = relayed_listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    serve_echo(server);
    // An address where nothing answers stands for a blocked direct path.
    asio::ip::udp::socket blackhole(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto dead = blackhole.local_endpoint();
    auto url = url_;
    auto c = run(client->connect({server->node_id(), [dead, url] { return std::vector<TransportAddr>{dead, url}; }},
                                 "zerny-test/1"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(to_string(c->paths().paths.at(0).remote), url_.url);
    auto r = run(echo(*c, "blocked"));
    ASSERT_TRUE(r.ok()) << r.error().text();
}

// The direct loopback address of the server would work, but a relay_only client must not use it.
TEST_F(RelayPath, RelayOnlyIgnoresDirectAddresses) {
    auto server = relayed_listener();
    EndpointOptions o;
    o.relay_only = true;
    auto client = bind(o);
    ASSERT_TRUE(server && client);
    serve_echo(server);
    auto direct = loopback_of(*server);
    auto url = url_;
    auto c = run(client->connect(
        {server->node_id(), [direct, url] { return std::vector<TransportAddr>{direct, url}; }}, "zerny-test/1"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(to_string(c->paths().paths.at(0).remote), url_.url);
}

TEST_F(RelayPath, WrongKeyThroughTheRelayFails) {
    auto server = relayed_listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto url = url_;
    // The key is freshly generated, so no endpoint on the relay answers for it.
    auto other = SecretKey::generate().public_key();  // nobody registered under this identity
    // The lambda captures by reference. run() blocks until the coroutine ends, so the locals
    // outlive it.
    auto body = [&]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        Endpoint::DialTarget target{other, [url] { return std::vector<TransportAddr>{url}; }};
        // With ||, whichever operation finishes first wins and the other is cancelled. r.index()
        // is 0 if connect finished first and 1 if the 1500 ms sleep did.
        auto r = co_await (client->connect(std::move(target), "zerny-test/1") || sleep(std::chrono::milliseconds(1500)));
        co_return r.index();
    };
    EXPECT_EQ(run(body()), 1u);  // no answer: the relay has nobody to hand the packets to
}

TEST_F(RelayPath, DialToAnUnregisteredNodeLastsUntilTheCallerGivesUp) {
    // Silence past the idle timeout is no failure: the attempt is made afresh and only the
    // caller's limit ends the dial.
    EndpointOptions o;
    // With a 200 ms idle timeout, the 4500 ms race below spans 22.5 timeouts, and connect must
    // still be pending at the end of it.
    o.transport.idle_timeout = std::chrono::milliseconds(200);
    auto client = bind(o);
    ASSERT_TRUE(client);
    auto url = url_;
    auto nobody = SecretKey::generate().public_key();
    auto body = [&]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        Endpoint::DialTarget target{nobody, [url] { return std::vector<TransportAddr>{url}; }};
        auto r = co_await (client->connect(std::move(target), "zerny-test/1") || sleep(std::chrono::milliseconds(4500)));
        co_return r.index();
    };
    EXPECT_EQ(run(body()), 1u);
}

TEST_F(RelayPath, UnreachableRelayFailsTheDialWithItsText) {
    auto client = bind();
    ASSERT_TRUE(client);
    // Port 1 on loopback is where this test expects no relay to answer.
    RelayUrl dead{"http://127.0.0.1:1/"};
    auto r = run(client->connect({SecretKey::generate().public_key(), [dead] { return std::vector<TransportAddr>{dead}; }},
                                 "zerny-test/1"));
    ASSERT_FALSE(r.ok());
    // Named once: the link's own error names the relay, the dial adds nothing over it.
    EXPECT_EQ(r.error().text().rfind("relay http://127.0.0.1:1/: ", 0), 0u) << r.error().text();
    // Searching from index 1 finds any second mention of the relay URL after the leading one.
    EXPECT_EQ(r.error().text().find("relay http://127.0.0.1:1/", 1), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace zerny::p2p::test
