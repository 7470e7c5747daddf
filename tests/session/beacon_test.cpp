// The LAN beacon listener on the real UDP port 11234 (in a network namespace of its own): what it
// adds to the host's address set, what it ignores, and how it ends.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/executor_work_guard.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "session/beacon.h"
#include "session/tunnel.h"
#include "store/log.h"
#include "test_env.h"
#include "wait.h"

namespace zerny::session {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

const std::string host = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string read_log() {
    std::ifstream in(store::viewer_log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

using zerny::test::eventually;

class BeaconListener : public ::testing::Test {
protected:
    void SetUp() override {
        worker_ = std::thread([this] { io_.run(); });
        HostAddress address;
        address.node_id = *node_key_from_hex(host);
        address.addresses.push_back(p2p::RelayUrl{"http://relay.invalid:3340/"});
        tunnel_ = std::make_shared<TunnelContext>("secret", host, address, io_.get_executor());
        sender_.open(udp::v4());
    }
    void TearDown() override {
        cancel_.fire();
        task_.abort();
        work_.reset();
        io_.stop();
        worker_.join();
    }

    void start() { task_ = listen(tunnel_, cancel_); }
    TaskHandle listen(SharedTunnel tunnel, CancelSignal cancel) {
        return spawn_task(io_.get_executor(), listen_lan_beacon(std::move(tunnel), std::move(cancel), timing_), "lan_beacon");
    }
    // A session's tunnel for `id`, as the connect sequence builds it from a code without relays.
    SharedTunnel tunnel_for(const std::string& id) {
        HostAddress address;
        address.node_id = *node_key_from_hex(id);
        return std::make_shared<TunnelContext>("secret", id, address, io_.get_executor());
    }
    bool port_is_free() {
        udp::socket s(io_);
        s.open(udp::v4());
        std::error_code ec;
        s.bind(udp::endpoint(asio::ip::address_v4::any(), lan_beacon_port), ec);
        return !ec;
    }

    void send(const std::string& payload) {
        sender_.send_to(asio::buffer(payload), udp::endpoint(asio::ip::address_v4::loopback(), lan_beacon_port));
    }
    std::string beacon(const std::string& port, const std::string& id = host) {
        return "ZR1-LAN1 " + id + " " + port + "\n";
    }

    std::vector<std::string> direct_addresses(const SharedTunnel& tunnel = {}) {
        std::vector<std::string> out;
        for (const auto& a : (tunnel ? tunnel : tunnel_)->host_address().addresses)
            if (std::holds_alternative<udp::endpoint>(a)) out.push_back(p2p::to_string(a));
        return out;
    }
    bool has_direct(const std::string& addr) {
        auto all = direct_addresses();
        return std::find(all.begin(), all.end(), addr) != all.end();
    }
    // Sends `before`, then a valid beacon on `sentinel_port` until it is heard: the listener is then
    // bound and has handled everything sent before it (loopback keeps the order).
    void send_until_heard(const std::vector<std::string>& before, int sentinel_port) {
        const std::string sentinel = "127.0.0.1:" + std::to_string(sentinel_port);
        ASSERT_TRUE(eventually([&] {
            for (const auto& p : before) send(p);
            send(beacon(std::to_string(sentinel_port)));
            return eventually([&] { return has_direct(sentinel); }, 200ms);
        })) << "the listener never heard the sentinel beacon";
        // The address is learnt before its line is written: wait for the line too, so that what
        // the log holds afterwards covers every beacon sent before the sentinel.
        ASSERT_TRUE(eventually([&] { return count(read_log(), "address=" + sentinel) >= 1; }))
            << "the sentinel's address was learnt but never logged";
    }

    test::ScopedHome home_;
    SessionTiming timing_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread worker_;
    SharedTunnel tunnel_;
    CancelSignal cancel_;
    TaskHandle task_;
    udp::socket sender_{io_};
};

TEST_F(BeaconListener, AddsTheAnnouncedPortOfTheSenderAndIgnoresTheRest) {
    start();
    std::string upper = host;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> ignored = {
        beacon("0"), beacon("65536"), beacon("-1"), beacon("84a3"),
        "zr1-lan1 " + host + " 7001", "ZR1-LAN1 " + upper + " 7002", "ZR1-LAN1 " + host,
        std::string(300, 'x'),                              // oversized and malformed
        "ZR1-LAN1 " + host + " 7003 " + std::string(300, 'y'),  // a beacon cut at 256 bytes
    };
    send_until_heard(ignored, 8443);
    send("ZR1-LAN1\t" + host + "  +9443 trailing words");
    ASSERT_TRUE(eventually([&] { return has_direct("127.0.0.1:9443"); }));

    EXPECT_EQ(direct_addresses(), (std::vector<std::string>{"127.0.0.1:8443", "127.0.0.1:9443"}));
    EXPECT_EQ(tunnel_->host_address().addresses.front(), p2p::TransportAddr(p2p::RelayUrl{"http://relay.invalid:3340/"}));
    const auto log = read_log();
    EXPECT_GE(count(log, "lan_beacon_discovered host_node_id=" + host + " address=127.0.0.1:8443"), 1u);
    EXPECT_EQ(count(log, "lan_beacon_discovered host_node_id=" + host + " address=127.0.0.1:9443"), 1u);
    EXPECT_EQ(count(log, "lan_beacon_discovered"), count(log, ":8443") + 1);
}

TEST_F(BeaconListener, EveryAcceptedBeaconIsLoggedAndARepeatChangesNothing) {
    start();
    send_until_heard({}, 8443);
    const auto first = count(read_log(), "address=127.0.0.1:8443");
    ASSERT_GE(first, 1u);
    // A host beaconing fast: each of its beacons has its line; the address set stays as it was.
    send_until_heard(std::vector<std::string>(50, beacon("8443")), 8444);
    // Sent again with its sentinel when the sentinel was slow to be heard: so many times 50 lines.
    EXPECT_TRUE(eventually([&] {
        const auto log = read_log();
        return count(log, "address=127.0.0.1:8443") == first + 50 * count(log, "address=127.0.0.1:8444");
    })) << count(read_log(), "address=127.0.0.1:8443") << " lines for 8443";
    EXPECT_EQ(direct_addresses(), (std::vector<std::string>{"127.0.0.1:8443", "127.0.0.1:8444"}));
    EXPECT_EQ(count(read_log(), "lan_beacon_suppressed"), 0u);
}

TEST_F(BeaconListener, KeepsAtMostSixteenLearntAddressesDroppingTheLeastRecentlyHeard) {
    start();
    send_until_heard({}, 7000);
    for (int port = 7001; port <= 7015; ++port) send(beacon(std::to_string(port)));
    send(beacon("7000"));  // heard again: now the most recent
    send(beacon("7016"));  // the 17th address pushes out 7001
    ASSERT_TRUE(eventually([&] { return has_direct("127.0.0.1:7016"); }));
    auto all = direct_addresses();
    EXPECT_EQ(all.size(), lan_beacon_max_learnt);
    EXPECT_FALSE(has_direct("127.0.0.1:7001"));
    EXPECT_TRUE(has_direct("127.0.0.1:7000"));
    EXPECT_EQ(tunnel_->host_address().addresses.size(), lan_beacon_max_learnt + 1);  // the relay stays
}

TEST_F(BeaconListener, TurnedOffOnlyByExactlyZero) {
    {
        test::ScopedEnv off("TUNNEL_LAN_BEACON", "0");
        start();
        ASSERT_TRUE(eventually([&] { return count(read_log(), "lan_beacon_disabled host_node_id=" + host) == 1; }));
        // Nothing holds the port: a socket of our own can take it.
        udp::socket probe(io_);
        probe.open(udp::v4());
        std::error_code ec;
        probe.bind(udp::endpoint(asio::ip::address_v4::any(), lan_beacon_port), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    const std::vector<std::string> values = {"00", " 0", "false", ""};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string& value = values[i];
        test::ScopedEnv on("TUNNEL_LAN_BEACON", value);
        CancelSignal cancel;
        auto task = listen(tunnel_, cancel);
        const std::string addr = "127.0.0.1:" + std::to_string(6000 + i);
        EXPECT_TRUE(eventually([&] {
            send(beacon(addr.substr(addr.find(':') + 1)));
            return eventually([&] { return has_direct(addr); }, 200ms);
        })) << "value '" << value << "'";
        cancel.fire();
        task.abort();
        // Wait until the port is free again before the next listener.
        ASSERT_TRUE(eventually([&] {
            udp::socket s(io_);
            s.open(udp::v4());
            std::error_code ec;
            s.bind(udp::endpoint(asio::ip::address_v4::any(), lan_beacon_port), ec);
            return !ec;
        }));
    }
    EXPECT_EQ(count(read_log(), "lan_beacon_disabled"), 1u);
}

TEST_F(BeaconListener, ASecondListenerCannotBindAndEnds) {
    udp::socket holder(io_);
    holder.open(udp::v4());
    holder.bind(udp::endpoint(asio::ip::address_v4::any(), lan_beacon_port));
    start();
    ASSERT_TRUE(eventually([&] {
        return count(read_log(), "lan_beacon_listener_failed host_node_id=" + host + " port=11234 error=") == 1;
    }));
}

TEST_F(BeaconListener, CancellationEndsItAndFreesThePort) {
    start();
    send_until_heard({}, 8443);
    cancel_.fire();
    EXPECT_TRUE(eventually([&] { return port_is_free(); }));
}

// Whoever waits for the listener's end (a connect that failed, a closed session) can bind the port
// at once: the next connect's listener must not find it still held.
TEST_F(BeaconListener, ThePortIsFreeAsSoonAsTheLastListenerHasEnded) {
    std::promise<void> ended;
    asio::co_spawn(io_, listen_lan_beacon(tunnel_, cancel_, timing_), [&](std::exception_ptr) { ended.set_value(); });
    send_until_heard({}, 8443);
    cancel_.fire();
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(port_is_free());
}

TEST_F(BeaconListener, ListenersShareThePortEachHearingItsOwnHost) {
    const std::string other = std::string(63, 'e') + "f";
    auto attempt = tunnel_for(host);  // a new attempt for the host while its session listens
    auto second = tunnel_for(other);  // another host's session
    CancelSignal attempt_cancel, second_cancel;
    start();
    auto attempt_task = listen(attempt, attempt_cancel);
    auto second_task = listen(second, second_cancel);
    const auto heard_all = [&] { return has_direct("127.0.0.1:8443") && !direct_addresses(attempt).empty() &&
                                        !direct_addresses(second).empty(); };
    ASSERT_TRUE(eventually([&] {
        send(beacon("8443"));
        send(beacon("9443", other));
        return eventually(heard_all, 200ms);
    })) << read_log();
    EXPECT_EQ(direct_addresses(), (std::vector<std::string>{"127.0.0.1:8443"}));
    EXPECT_EQ(direct_addresses(attempt), (std::vector<std::string>{"127.0.0.1:8443"}));
    EXPECT_EQ(direct_addresses(second), (std::vector<std::string>{"127.0.0.1:9443"}));
    EXPECT_EQ(count(read_log(), "lan_beacon_listener_failed"), 0u);
    // One line per listener that heard its host: the host's twice, the other's once per datagram.
    ASSERT_TRUE(eventually([&] {
        return count(read_log(), "lan_beacon_discovered host_node_id=" + other + " address=127.0.0.1:9443") >= 1;
    }));
    EXPECT_TRUE(eventually([&] {
        const auto log = read_log();
        return count(log, "lan_beacon_discovered host_node_id=" + host + " address=127.0.0.1:8443") ==
               2 * count(log, "lan_beacon_discovered host_node_id=" + other + " address=127.0.0.1:9443");
    }));

    // The session's listener ends: the others go on hearing on the same socket.
    cancel_.fire();
    const auto before = count(read_log(), "host_node_id=" + other);
    EXPECT_TRUE(eventually([&] {
        send(beacon("8444"));
        send(beacon("9444", other));
        return eventually([&] {
            auto attempt_addrs = direct_addresses(attempt);
            return std::find(attempt_addrs.begin(), attempt_addrs.end(), "127.0.0.1:8444") != attempt_addrs.end() &&
                   count(read_log(), "host_node_id=" + other) > before;
        }, 200ms);
    }));
    EXPECT_FALSE(port_is_free());
    // The last one ends: the port is free again.
    attempt_cancel.fire();
    second_cancel.fire();
    EXPECT_TRUE(eventually([&] { return port_is_free(); }));
}

TEST_F(BeaconListener, AFloodWithCyclingPortsIsBoundedAndTheLeftOutAreCounted) {
    timing_.beacon_log_interval = std::chrono::hours(1);  // the whole flood falls in one interval
    start();
    // The listener binds its socket once its task runs: the flood goes out once a first beacon has
    // been heard, or it may find no socket at all.
    int firsts = 0;
    ASSERT_TRUE(eventually([&] {
        send(beacon("7000"));
        ++firsts;
        return eventually([&] { return has_direct("127.0.0.1:7000"); }, 200ms);
    }));
    constexpr int kFlood = 1297;
    for (int i = 0; i < kFlood; ++i) send(beacon(std::to_string(7000 + i % 17)));
    // The kernel may drop part of a flood: the sentinel is sent until it is learnt.
    int sentinels = 0;
    ASSERT_TRUE(eventually([&] {
        send(beacon("8443"));
        ++sentinels;
        return eventually([&] { return has_direct("127.0.0.1:8443"); }, 200ms);
    }));
    cancel_.fire();  // the last listener's end writes what the interval left out so far
    EXPECT_TRUE(eventually([&] { return count(read_log(), "lan_beacon_suppressed count=") == 1; }));
    const auto log = read_log();
    const auto lines = count(log, "lan_beacon_discovered");
    EXPECT_EQ(lines, lan_beacon_lines_per_interval);
    const std::string summary = "lan_beacon_suppressed count=";
    const auto at = log.find(summary);
    const unsigned long left_out = at == std::string::npos ? 0 : std::stoul(log.substr(at + summary.size()));
    EXPECT_GE(left_out, 1u);
    EXPECT_LE(lines + left_out, static_cast<std::size_t>(firsts + kFlood + sentinels));
    std::printf("[ measure  ] %d beacons sent: %zu lines, %lu left out\n", firsts + kFlood + sentinels, lines, left_out);
}

TEST_F(BeaconListener, TheLeftOutCountIsWrittenWhenTheIntervalEnds) {
    timing_.beacon_log_interval = std::chrono::seconds(2);
    start();
    send_until_heard({}, 8443);
    for (std::size_t i = 0; i < 3 * lan_beacon_lines_per_interval; ++i) send(beacon("8443"));
    // Written by the listener itself while it goes on listening, once per interval.
    ASSERT_TRUE(eventually([&] { return count(read_log(), "lan_beacon_suppressed count=") >= 1; })) << read_log();
    const auto summaries = count(read_log(), "lan_beacon_suppressed count=");
    const auto lines = count(read_log(), "address=127.0.0.1:8444");
    // A later interval has its budget again.
    send_until_heard({}, 8444);
    EXPECT_GT(count(read_log(), "address=127.0.0.1:8444"), lines);
    EXPECT_EQ(count(read_log(), "lan_beacon_suppressed count="), summaries);
}

TEST_F(BeaconListener, TheBeaconsOfAFewHostsAtTheirRateAreAllLogged) {
    // Four hosts each beaconing ten times an interval: well within the budget, so every line is there.
    timing_.beacon_log_interval = std::chrono::seconds(1);
    const std::vector<std::string> hosts = {host, std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    std::vector<CancelSignal> cancels(hosts.size() - 1);
    std::vector<TaskHandle> tasks;
    start();
    for (std::size_t i = 1; i < hosts.size(); ++i) tasks.push_back(listen(tunnel_for(hosts[i]), cancels[i - 1]));
    const auto line = [&](const std::string& id) { return "lan_beacon_discovered host_node_id=" + id + " address=127.0.0.1:7000"; };
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : hosts) send(beacon("7000", id));
        return eventually([&] {
            const auto log = read_log();
            return std::all_of(hosts.begin(), hosts.end(), [&](const auto& id) { return count(log, line(id)) >= 1; });
        }, 200ms);
    }));
    std::vector<std::size_t> before;
    for (const auto& id : hosts) before.push_back(count(read_log(), line(id)));
    constexpr std::size_t kRounds = 30;
    for (std::size_t round = 0; round < kRounds; ++round) {
        for (const auto& id : hosts) send(beacon("7000", id));
        std::this_thread::sleep_for(100ms);  // the hosts' pace: a slower one only helps
    }
    for (std::size_t i = 0; i < hosts.size(); ++i)
        EXPECT_TRUE(eventually([&] { return count(read_log(), line(hosts[i])) == before[i] + kRounds; }))
            << hosts[i] << ": " << count(read_log(), line(hosts[i])) - before[i] << " of " << kRounds;
    EXPECT_EQ(count(read_log(), "lan_beacon_suppressed"), 0u);
    for (auto& c : cancels) c.fire();
}

}  // namespace
}  // namespace zerny::session
