// The tunnel state and protocol over real QUIC: the connection slot and its authenticated mark,
// reconnecting a dead connection, the bound on a mute host's authentication, long credentials.
#include <gtest/gtest.h>

#include "session/tunnel.h"
#include "session_lab.h"
#include "store/pairing_code.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;

// Each test gets its own simulated host named "host" and one endpoint that every tunnel built in
// the test shares. The endpoint is taken with `.value()`, so the test body never runs without one.
struct TunnelLab : test::Lab {
    std::shared_ptr<host_sim::HostSim> host = start_host("host");
    SharedEndpoint endpoint = pool.run(build_endpoint(false, SessionTiming{})).value();

    // Builds a tunnel to the lab host with any credential. Tests can therefore pass a wrong or
    // oversized credential to reach the refusal paths without changing the host.
    SharedTunnel tunnel(std::string credential) {
        HostAddress address;
        address.node_id = host->node_id();
        // The address holds only the lab relay URL and no direct endpoint.
        address.add(p2p::RelayUrl{relay_url});
        return std::make_shared<TunnelContext>(std::move(credential), node_key_hex(host->node_id()), address,
                                               pool.executor());
    }
    // The default tunnel uses the host's own credential, so it authenticates unless a test changes
    // the host's mode.
    SharedTunnel tunnel() { return tunnel(host->credential()); }
};

// The tunnel's connection slot behaves like a compare-and-set: marking and clearing only act when
// the caller names the connection the slot currently holds.
TEST(TunnelIntegration, SlotChangesOnlyForTheConnectionItHolds) {
    TunnelLab lab;
    auto tunnel = lab.tunnel();
    // Each `connect_transport` on the same tunnel dials a new connection, and the newer one
    // replaces the older in the slot. The inequality check below depends on that.
    auto first = lab.pool.run(connect_transport(tunnel, lab.endpoint, test::quick_timing()));
    ASSERT_TRUE(first) << first.error().text();
    auto second = lab.pool.run(connect_transport(tunnel, lab.endpoint, test::quick_timing()));
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_FALSE(first.value() == second.value());

    // Someone still holding the first connection can neither mark nor clear the slot.
    EXPECT_FALSE(tunnel->mark_authenticated(first.value()));
    EXPECT_FALSE(tunnel->clear_connection_if(first.value()));
    // The rejected mark left the slot unchanged, so it is still unauthenticated.
    EXPECT_FALSE(tunnel->authenticated());
    ASSERT_TRUE(tunnel->current_connection());
    // The slot holds the second connection, which is why only the second one can be marked in the
    // next step.
    EXPECT_TRUE(tunnel->current_connection()->connection == second.value());

    EXPECT_TRUE(tunnel->mark_authenticated(second.value()));
    EXPECT_TRUE(tunnel->authenticated());
    // A new connection is stored unauthenticated, whatever the previous one had.
    auto third = lab.pool.run(connect_transport(tunnel, lab.endpoint, test::quick_timing()));
    ASSERT_TRUE(third);
    EXPECT_FALSE(tunnel->authenticated());
    // Clearing succeeds for the connection the slot actually holds, and afterwards the slot is
    // empty.
    EXPECT_TRUE(tunnel->clear_connection_if(third.value()));
    EXPECT_FALSE(tunnel->current_connection());
}

// Once a connection is authenticated, later streams reuse it and send no authentication frame.
TEST(TunnelIntegration, AdmittedConnectionSendsNoFrame) {
    TunnelLab lab;
    auto tunnel = lab.tunnel();
    auto a = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_TRUE(tunnel->authenticated());
    auto b = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt));
    ASSERT_TRUE(b) << b.error().text();
    // Both counts stay at 1 after two opens, so the second open neither dialled nor authenticated
    // again.
    EXPECT_EQ(test::count_messages("auth_succeeded"), 1u);
    EXPECT_EQ(test::count_messages("transport_connected"), 1u);
    // The second stream is ready for application bytes at once: the health check works on it.
    auto healthy = lab.pool.run(check_host_health(tunnel, b.value(), test::quick_timing()));
    EXPECT_TRUE(healthy) << healthy.error().text();
}

TEST(TunnelIntegration, DeadConnectionIsReplacedByOneDial) {
    TunnelLab lab;
    auto tunnel = lab.tunnel();
    ASSERT_TRUE(lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt)));
    auto old = tunnel->current_connection()->connection;
    // The host drops the connection, then the test waits for the client side to see it close. The
    // next open then finds a dead connection instead of racing the close.
    lab.host->drop_all_connections();
    lab.pool.run([](p2p::Connection c) -> asio::awaitable<void> { co_await c.closed(); }(old));

    auto again = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(tunnel->current_connection()->connection == old);
    // Counts of 2 mean exactly one more dial and one more authentication were made to replace the
    // dead connection.
    EXPECT_EQ(test::count_messages("transport_connect_start"), 2u);
    EXPECT_EQ(test::count_messages("transport_connected"), 2u);
    EXPECT_EQ(test::count_messages("auth_succeeded"), 2u);
}

TEST(TunnelIntegration, RefusedCredentialKeepsTheConnectionUnadmitted) {
    TunnelLab lab;
    auto tunnel = lab.tunnel("wrong");
    auto refused = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "主机拒绝了访问(配对码无效/已吊销/已过期)");
    // A refusal does not empty the slot; the connection stays there, unauthenticated.
    EXPECT_TRUE(tunnel->current_connection());
    EXPECT_FALSE(tunnel->authenticated());
    // The next stream sends the frame again on the same connection.
    auto again = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt));
    ASSERT_FALSE(again);
    // Two `auth_failed` lines but only one `transport_connected`: the second attempt resent the
    // frame over the same connection instead of dialling again.
    EXPECT_EQ(test::count_messages("auth_failed host_node_id=" + tunnel->host_node_id() + " reply=8101"), 2u);
    EXPECT_EQ(test::count_messages("transport_connected"), 1u);
}

// A host that never answers authentication fails the open within the limit passed as the last
// argument, instead of hanging.
TEST(TunnelIntegration, MuteHostIsBoundedWhereNoDeadlineApplies) {
    TunnelLab lab;
    lab.host->set_auth_mode(host_sim::AuthMode::silent);
    auto tunnel = lab.tunnel();
    // The 300 ms limit is what ends the wait, since the silent host never replies.
    auto r = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "主机未及时回应访问验证");
    // The lock is free again for the next caller.
    lab.host->set_auth_mode(host_sim::AuthMode::normal);
    // This succeeds only if the failed attempt released whatever serializes authentication on the
    // tunnel.
    auto next = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), 300ms));
    EXPECT_TRUE(next) << next.error().text();
}

TEST(TunnelIntegration, OverlongCredentialIsRefusedBeforeAnythingIsSent) {
    TunnelLab lab;
    // The credential is 65536 'k' characters.
    auto tunnel = lab.tunnel(std::string(65536, 'k'));
    auto r = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt));
    ASSERT_FALSE(r);
    // Zero `transport_connect_start` messages show the credential was refused before any dial
    // began.
    EXPECT_EQ(test::count_messages("transport_connect_start"), 0u);
    // The error text must not echo the credential, and searching for "kkk" catches any fragment of
    // it.
    EXPECT_EQ(r.error().text().find("kkk"), std::string::npos);
}

TEST(TunnelIntegration, HealthReplyIsCutAfter65536Bytes) {
    TunnelLab lab;
    // In `endless_head` mode the host's health reply never ends, so only the client's cut stops
    // the read.
    lab.host->set_health_mode(host_sim::HealthMode::endless_head);
    auto tunnel = lab.tunnel();
    auto stream = lab.pool.run(open_authenticated_stream(tunnel, lab.endpoint, test::quick_timing(), std::nullopt));
    ASSERT_TRUE(stream);
    auto r = lab.pool.run(check_host_health(tunnel, stream.value(), test::quick_timing()));
    ASSERT_TRUE(r) << r.error().text();
    auto lines = test::log_messages_starting({"health_check_succeeded"});
    ASSERT_EQ(lines.size(), 1u);
    // The byte count is read from just after "response_bytes=", which is 15 characters long.
    auto bytes = std::stoul(lines[0].substr(lines[0].find("response_bytes=") + 15));
    EXPECT_GT(bytes, 65536u);
    // The reply must go past 65536 bytes but overshoot that cut by no more than 4096 bytes (69632
    // − 65536).
    EXPECT_LE(bytes, 69632u);
}

} // namespace
} // namespace zerny::session
