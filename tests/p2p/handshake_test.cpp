// Handshakes over loopback: key pinning both ways, mandatory application protocol, bindings,
// address validation with Retry.
#include "p2p_harness.h"

namespace zerny::p2p::test {
namespace {

// Fixture for handshake tests over loopback.
class Handshake : public P2pTest {};

// After one dial, each side holds the other's key, the agreed protocol and one path.
TEST_F(Handshake, DiallerAndListenerLearnEachOthersKey) {
    auto server = listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto accepting = start(server->accept());
    auto dialled = run(client->connect(target_of(*server), "zerny-test/1"));
    auto accepted = wait(accepting);
    ASSERT_TRUE(dialled.ok()) << dialled.error().text();
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    EXPECT_EQ(dialled->remote_node_id(), server->node_id());
    EXPECT_EQ(accepted->remote_node_id(), client->node_id());
    EXPECT_EQ(dialled->alpn(), "zerny-test/1");
    EXPECT_EQ(accepted->alpn(), "zerny-test/1");
    // Each end of the same connection has its own stable_id.
    EXPECT_NE(dialled->stable_id(), accepted->stable_id());
    auto paths = dialled->paths();
    ASSERT_EQ(paths.paths.size(), 1u);
    ASSERT_TRUE(paths.selected.has_value());
    // Paths are compared through to_string, wrapping the server's loopback address in a
    // TransportAddr first.
    EXPECT_EQ(to_string(paths.paths[0].remote), to_string(TransportAddr(loopback_of(*server))));
}

TEST_F(Handshake, FreshEndpointsHaveFreshIdentities) {
    auto a = bind();
    auto b = bind();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->node_id(), b->node_id());
}

// An endpoint given a secret key takes that key's public half as its node id.
TEST_F(Handshake, PersistentKeyGivesTheSameIdentity) {
    auto key = SecretKey::generate();
    EndpointOptions o;
    o.secret_key = key;
    auto a = bind(o);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->node_id(), key.public_key());
}

TEST_F(Handshake, WrongKeyFailsTheDial) {
    auto server = listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto target = target_of(*server);
    // The target keeps the server's address but pins a fresh key, so the key the server proves
    // does not match the pinned one.
    target.node_id = SecretKey::generate().public_key();
    auto r = run(client->connect(target, "zerny-test/1"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("handshake failed: the peer proved key"), std::string::npos) << r.error().text();
}

// name labels the test instance, served is the listener's protocol list, offered is what the
// dialler asks for, and ok is the expected outcome.
struct AlpnCase {
    const char* name;
    std::vector<std::string> served;
    std::string offered;
    bool ok;
};

class AlpnEnforcement : public P2pTest, public ::testing::WithParamInterface<AlpnCase> {};

TEST_P(AlpnEnforcement, OnlyAServedProtocolConnects) {
    const auto& c = GetParam();
    auto server = listener(c.served);
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto r = run(client->connect(target_of(*server), c.offered));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "connected" : r.error().text());
    // Only a non-empty offer is checked for the refusal text. For the empty offer, only the
    // failure is asserted.
    if (!r.ok() && !c.offered.empty()) {
        EXPECT_NE(r.error().text().find("refused the handshake"), std::string::npos) << r.error().text();
    }
    if (r.ok()) {
        EXPECT_EQ(r->alpn(), c.offered);
    }
}

// The last argument names each instance after its case's name field, for example
// Cases/AlpnEnforcement.OnlyAServedProtocolConnects/empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlpnEnforcement,
    ::testing::Values(AlpnCase{"same", {"zerny-tunnel/1"}, "zerny-tunnel/1", true},
                      AlpnCase{"second_of_two", {"a/1", "zerny-tunnel/1"}, "zerny-tunnel/1", true},
                      AlpnCase{"other", {"zerny-tunnel/1"}, "zerny-tunnel/2", false},
                      AlpnCase{"empty", {"zerny-tunnel/1"}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A single IPv4 wildcard binding gives one unspecified IPv4 local address with a port the system
// chose.
TEST_F(Handshake, Ipv4OnlyBindingHasExactlyOneSocket) {
    EndpointOptions o;
    o.bindings = {asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0)};
    auto ep = bind(o);
    ASSERT_TRUE(ep);
    auto addrs = ep->local_addresses();
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(addrs[0].address().is_v4());
    EXPECT_TRUE(addrs[0].address().to_v4().is_unspecified());
    EXPECT_NE(addrs[0].port(), 0);

    // An IPv6 address cannot be dialled from it; the error says why.
    auto v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 9);
    // The only address is IPv6 loopback, and there is no IPv6 socket to send it from, so the dial
    // fails with that reason.
    auto r = run(ep->connect({SecretKey::generate().public_key(), [v6] { return std::vector<TransportAddr>{v6}; }},
                             "zerny-test/1"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("no IPv6 socket"), std::string::npos) << r.error().text();
}

// The default bindings always include IPv4, and they include IPv6 whenever the machine can open an
// IPv6 socket.
TEST_F(Handshake, StandardBindingsCoverIpv4AndIpv6) {
    auto ep = bind();
    ASSERT_TRUE(ep);
    bool v4 = false, v6 = false;
    for (const auto& a : ep->local_addresses()) {
        (a.address().is_v4() ? v4 : v6) = true;
        EXPECT_NE(a.port(), 0);
    }
    EXPECT_TRUE(v4);
    // A throwaway IPv6 socket probes the machine; only if it opens is the IPv6 binding required.
    asio::io_context probe;
    asio::ip::udp::socket s(probe);
    std::error_code ec;
    s.open(asio::ip::udp::v6(), ec);
    if (!ec) {
        EXPECT_TRUE(v6);  // the machine has IPv6
    }
}

TEST_F(Handshake, BindErrorCarriesTheSystemText) {
    auto first = listener();
    ASSERT_TRUE(first);
    EndpointOptions o;
    // The binding reuses the port already held by the first listener's first socket, so the bind
    // must fail.
    o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), first->local_addresses()[0].port())};
    auto r = run(Endpoint::bind(io_.get_executor(), o));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("UDP bind 0.0.0.0:"), std::string::npos) << r.error().text();
}

TEST_F(Handshake, IPv6LoopbackWorks) {
    EndpointOptions o;
    o.accept_protocols = {"zerny-test/1"};
    o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)};
    auto r0 = run(Endpoint::bind(io_.get_executor(), o));
    // The test is skipped rather than failed when the machine cannot bind IPv6.
    if (!r0.ok()) GTEST_SKIP() << "no IPv6: " << r0.error().text();
    auto server = *r0;
    // The server was bound with Endpoint::bind directly, so it is added to bound_ by hand.
    bound_.push_back(server);
    auto client = bind();
    ASSERT_TRUE(client);
    auto addr = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), server->local_addresses()[0].port());
    auto r = run(client->connect({server->node_id(), [addr] { return std::vector<TransportAddr>{addr}; }},
                                 "zerny-test/1"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // IPv6 paths print in bracketed form, for example [::1]:5000.
    EXPECT_EQ(to_string(r->paths().paths[0].remote), "[::1]:" + std::to_string(addr.port()));
}

// With require_retry set, the server answers the first Initial with a Retry, and the dial must
// still complete.
TEST_F(Handshake, RetryIsHandled) {
    EndpointOptions o;
    o.require_retry = true;
    auto server = listener({"zerny-test/1"}, o);
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto r = run(client->connect(target_of(*server), "zerny-test/1"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->remote_node_id(), server->node_id());
}

}  // namespace
}  // namespace zerny::p2p::test
