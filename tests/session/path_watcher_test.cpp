// The path watcher over real QUIC: a relayed session shows "中继 (url)", a session found through the
// LAN beacon (the real UDP port 11234, hence the network namespace) shows "P2P 直连 (127.0.0.1:port)"; both reach
// the status and the host's recent entry, and a path is logged once while it stays the same.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "session/connect_commands.h"
#include "session_lab.h"
#include "store/preferences.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;
using test::roomy_timing;
using test::host_id;

using zerny::test::eventually;

void expect_path_shown(test::Lab& lab, const std::string& id, std::uint16_t port, const std::string& kind,
                       const std::string& detail) {
    const std::string line = "transport_path host_node_id=" + id + " path=" + kind + " (" + detail + ")";
    // Nothing before the first look, 5 s after the session started.
    EXPECT_EQ(lab.controller.session_status(id).value().transportKind, std::nullopt);
    ASSERT_TRUE(eventually([&] { return test::log_has(line); })) << line;
    auto s = lab.controller.session_status(id).value();
    EXPECT_EQ(s.transportKind, kind);
    EXPECT_EQ(s.transportDetail, detail);
    ASSERT_TRUE(eventually([&] {
        auto prefs = store::load_viewer_preferences();
        return !prefs.recent_connections.empty() && prefs.recent_connections[0].last_transport_kind == kind;
    }, 5s));
    EXPECT_EQ(store::load_viewer_preferences().recent_connections[0].last_port, port);
    // Another look later: the same path is not logged again.
    std::this_thread::sleep_for(5500ms);
    EXPECT_EQ(test::count_messages("transport_path "), 1u);
}

TEST(PathWatcher, RelayedSession) {
    test::Lab lab{roomy_timing()};
    auto host = lab.start_host("host");
    const auto id = host_id(*host);
    const auto port = test::free_port_run();
    ASSERT_TRUE(lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false)));
    expect_path_shown(lab, id, port, "中继", lab.relay_url);
}

TEST(PathWatcher, DirectSessionFoundThroughTheLanBeacon) {
    test::Lab lab{roomy_timing()};
    zerny::test::ScopedEnv beacon_on("TUNNEL_LAN_BEACON", std::nullopt);
    // A host without relays: only its beacon tells the viewer where it is.
    host_sim::HostSimConfig config;
    config.key_file = lab.home.root() / "direct.key";
    config.ipv4_only = true;
    config.beacon_target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 11234);
    config.timing.beacon_interval = 100ms;
    auto host = lab.pool.run(host_sim::HostSim::start(lab.pool.executor(), config));
    ASSERT_TRUE(host) << host.error().text();
    lab.hosts.push_back(host.value());
    const auto id = host_id(*host.value());
    const auto port = test::free_port_run();
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host.value()->pairing_code(), port, false));
    ASSERT_TRUE(reply) << reply.error().text();
    const std::string direct = "127.0.0.1:" + std::to_string(host.value()->port());
    EXPECT_TRUE(eventually([&] { return test::log_has_prefix("lan_beacon_discovered host_node_id=" + id + " address=" + direct); }, 5s))
        << ::testing::PrintToString(test::log_messages_starting({"lan_beacon", "transport_"}));
    expect_path_shown(lab, id, port, "P2P 直连", direct);

    // A restart of a directly reached host: measured for the record.
    host.value()->stop();
    ASSERT_TRUE(eventually([&] { return test::log_has_prefix("connection_lost host_node_id=" + id); }, 60s));
    auto back = lab.pool.run(host.value()->resume());
    ASSERT_TRUE(back) << back.error().text();
    const auto resumed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return test::log_has_prefix("connection_restored host_node_id=" + id); }, 60s));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    std::printf("[ measure  ] direct host restart to connection_restored: %.2f s\n", took);
}

}  // namespace
}  // namespace zerny::session
