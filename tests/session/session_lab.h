// A small lab for the engine's integration tests: a relay server and microscope host simulators on
// loopback, real QUIC, a controller with the program's thread pool, and a plain HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "host_sim.h"
#include "relay_server.h"
#include "session/connect_commands.h"
#include "session/controller.h"
#include "session/local_proxy.h"
#include "session_test_util.h"
#include "test_env.h"

namespace zerny::session::test {

using namespace std::chrono_literals;

// Timing for tests: the program's values, except that nothing waits long.
inline SessionTiming quick_timing() {
    SessionTiming t;
    t.attempt_deadline = 20s;
    t.dial_limit = 10s;
    t.health_reply_limit = 1s;
    t.auth_bound = 1s;
    return t;
}

// The short timing, with room for a loaded machine in the health and authentication replies.
inline SessionTiming roomy_timing() {
    auto t = quick_timing();
    t.health_reply_limit = 5s;
    t.auth_bound = 5s;
    return t;
}

inline std::string host_id(const host_sim::HostSim& h) { return node_key_hex(h.node_id()); }

class Lab {
public:
    explicit Lab(SessionTiming timing = quick_timing()) : controller(pool.executor(), timing) {
        relay_server::RelayServerConfig config;
        config.bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        auto started = relay_server::RelayServer::start(pool.executor(), config);
        if (!started) throw std::runtime_error(started.error().text());
        relay = started.value();
        relay_url = "http://127.0.0.1:" + std::to_string(relay->local_endpoint().port()) + "/";
    }
    ~Lab() {
        // Let every task see its end before the pool stops, so that no coroutine is left parked.
        controller.disconnect_all();
        std::this_thread::sleep_for(300ms);
        for (auto& h : hosts) h->stop();
        hosts.clear();
        relay->stop();
        std::this_thread::sleep_for(200ms);
    }

    std::shared_ptr<host_sim::HostSim> start_host(const std::string& name,
                                                  host_sim::AuthMode auth = host_sim::AuthMode::normal,
                                                  host_sim::HealthMode health = host_sim::HealthMode::ok,
                                                  std::optional<asio::ip::tcp::endpoint> upstream = std::nullopt) {
        host_sim::HostSimConfig config;
        config.key_file = home.root() / (name + ".key");
        config.ipv4_only = true;
        config.relays = {relay_url};
        config.beacon_target = std::nullopt;
        config.auth = auth;
        config.health = health;
        config.upstream = upstream;
        auto started = pool.run(host_sim::HostSim::start(pool.executor(), config));
        if (!started) throw std::runtime_error(started.error().text());
        hosts.push_back(started.value());
        return hosts.back();
    }

    // Waits until the shown status reaches `stage` (false after 20 s).
    bool wait_for_stage(const std::string& stage) {
        for (int i = 0; i < 2000; ++i) {
            if (controller.current_status().connectionStage == stage) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    zerny::test::ScopedHome home;
    zerny::test::ScopedEnv no_beacon{"TUNNEL_LAN_BEACON", std::string("0")};
    Pool pool{4};
    ViewerController controller;
    std::shared_ptr<relay_server::RelayServer> relay;
    std::string relay_url;
    std::vector<std::shared_ptr<host_sim::HostSim>> hosts;
};

// A first port of ten free consecutive ports, away from the program's default.
inline std::uint16_t free_port_run() {
    // Tests run in parallel processes: each draws its own candidates.
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::uint16_t base = static_cast<std::uint16_t>(20000 + (random() % 4000) * 10);
        bool all = true;
        for (int i = 0; i < 10 && all; ++i) {
            auto l = bind_local_proxy(static_cast<std::uint16_t>(base + i));
            all = l && l->port == base + i;
        }
        if (all) return base;
    }
    return 0;
}

// A TCP client as the browser is one: connects, sends, reads until the proxy ends the connection.
struct HttpExchange {
    bool connected = false;
    std::string reply;
};

inline HttpExchange tcp_exchange(std::uint16_t port, const std::string& request) {
    HttpExchange out;
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    timeval tv{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return out;
    out.connected = true;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return out;
        sent += static_cast<std::size_t>(n);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        out.reply.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::string get_request(std::uint16_t port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// The body of a reply, or nothing when it has no header block.
inline std::optional<std::string> reply_body(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return reply.substr(end + 4);
}

inline bool is_download_pattern(const std::string& body, std::size_t size) {
    if (body.size() != size) return false;
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<std::uint8_t>(body[i]) != host_sim::download_byte(i)) return false;
    return true;
}

inline std::size_t count_messages(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& m : log_messages())
        if (m.rfind(prefix, 0) == 0) ++n;
    return n;
}

// A test with one live session: a host of the lab connected through the viewer's proxy.
class LiveSessionTest : public ::testing::Test {
protected:
    // With `upstream`, the host pipes its streams to that web server.
    void connect(std::optional<asio::ip::tcp::endpoint> upstream = std::nullopt) {
        host_ = lab_.start_host("host", host_sim::AuthMode::normal, host_sim::HealthMode::ok, upstream);
        id_ = host_id(*host_);
        port_ = free_port_run();
        ASSERT_NE(port_, 0);
        auto reply = lab_.pool.run(connect_viewer(nullptr, lab_.controller, host_->pairing_code(), port_, false));
        ASSERT_TRUE(reply) << reply.error().text();
        // The port asked for is only a preference: between the check above and the proxy's bind
        // another program may take it, and the proxy then listens on another one.
        auto status = lab_.controller.session_status(id_);
        ASSERT_TRUE(status && status->port) << viewer_status_to_json(reply.value());
        port_ = *status->port;
    }

    Lab lab_{roomy_timing()};
    std::shared_ptr<host_sim::HostSim> host_;
    std::string id_;
    std::uint16_t port_ = 0;
};

} // namespace zerny::session::test
