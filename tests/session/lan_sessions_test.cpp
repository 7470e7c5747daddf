// Several sessions with hosts found only through their LAN beacon (pairing codes without relays),
// over real QUIC and the real UDP port 11234 (hence the network namespace): a second host, and the
// same host again, connect while sessions are open, and a session that ends leaves the others'
// listening alone.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host_sim.h"
#include "session/connect_commands.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::session {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using test::host_id;
using zerny::test::eventually;

const udp::endpoint kBeaconTarget(asio::ip::address_v4::loopback(), 11234);

class LanSessions : public ::testing::Test {
protected:
    // A host without relays; `beacon` none: it announces nothing itself.
    std::shared_ptr<host_sim::HostSim> start_lan_host(const std::string& name, std::optional<udp::endpoint> beacon) {
        host_sim::HostSimConfig config;
        config.key_file = lab_.home.root() / (name + ".key");
        config.ipv4_only = true;
        config.beacon_target = beacon;  // at the simulator's usual rate, once a second
        auto started = lab_.pool.run(host_sim::HostSim::start(lab_.pool.executor(), config));
        if (!started) throw std::runtime_error(started.error().text());
        lab_.hosts.push_back(started.value());
        return started.value();
    }

    // Connects `host` and says how long it took until the session was ready.
    double connect(const host_sim::HostSim& host, const char* what) {
        const auto port = test::free_port_run();
        const auto started = std::chrono::steady_clock::now();
        auto reply = lab_.pool.run(connect_viewer(nullptr, lab_.controller, host.pairing_code(), port, false));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(reply) << what << ": " << reply.error().text() << "\n"
                           << ::testing::PrintToString(test::log_messages_starting({"lan_beacon", "connect_"}));
        auto status = lab_.controller.session_status(host_id(host));
        EXPECT_TRUE(status && status->phase == "connected") << what;
        std::printf("[ measure  ] %s: %s after %.2f s\n", what, reply ? "ready" : "failed", took);
        return took;
    }

    std::size_t heard(const std::string& id) { return test::count_messages("lan_beacon_discovered host_node_id=" + id); }

    test::Lab lab_{test::roomy_timing()};
    zerny::test::ScopedEnv beacon_on_{"TUNNEL_LAN_BEACON", std::nullopt};
};

TEST_F(LanSessions, ASecondHostAndTheSameHostAgainConnectWhileSessionsAreOpen) {
    auto a = start_lan_host("a", kBeaconTarget);
    auto b = start_lan_host("b", kBeaconTarget);
    const auto id_a = host_id(*a), id_b = host_id(*b);

    connect(*a, "host A");
    connect(*b, "host B while A is connected");
    connect(*a, "host A again while A and B are connected");
    EXPECT_EQ(lab_.controller.sessions().size(), 2u);
    EXPECT_EQ(lab_.controller.active_host(), id_a);
    EXPECT_EQ(test::count_messages("lan_beacon_listener_failed"), 0u)
        << ::testing::PrintToString(test::log_messages_starting({"lan_beacon_listener_failed"}));

    // A's session ends; B's listener goes on hearing B on the same port.
    lab_.controller.disconnect_host(id_a);
    const auto before = heard(id_b);
    EXPECT_TRUE(eventually([&] { return heard(id_b) >= before + 2; }, 30s))
        << "B's beacon is no longer heard after A's session closed";
    EXPECT_TRUE(lab_.controller.session_status(id_b));
}

TEST_F(LanSessions, AnotherConnectOfAConnectedHostStartsWithTheAddressesItsSessionKnows) {
    auto host = start_lan_host("quiet", std::nullopt);
    const auto id = host_id(*host);
    const std::string direct = "127.0.0.1:" + std::to_string(host->port());

    // The host is heard only while this sends its beacon; afterwards it is silent.
    std::atomic<bool> announcing{true};
    std::thread announcer([&] {
        asio::io_context io;
        udp::socket socket(io, udp::v4());
        const std::string text = "ZR1-LAN1 " + id + " " + std::to_string(host->port()) + "\n";
        while (announcing) {
            std::error_code ec;
            socket.send_to(asio::buffer(text), kBeaconTarget, 0, ec);
            std::this_thread::sleep_for(200ms);
        }
    });
    connect(*host, "the host, heard");
    announcing = false;
    announcer.join();
    const auto lines = heard(id);

    connect(*host, "the same host again, silent meanwhile");
    EXPECT_EQ(heard(id), lines) << "the second connect heard a beacon after all";
    auto refs = lab_.controller.session_refs(id);
    ASSERT_TRUE(refs);
    const auto addresses = refs->tunnel->host_address().addresses;
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), p2p::TransportAddr(udp::endpoint(
                  asio::ip::address_v4::loopback(), host->port()))), addresses.end())
        << direct << " is not among the new session's addresses";
}

}  // namespace
}  // namespace zerny::session
