// The microscope host simulator: a QUIC listener with a persistent identity that speaks the tunnel
// protocol ("zerny-tunnel/1"), serves a small web service on each admitted stream, announces itself
// with the LAN beacon, and can be told to misbehave.
//
// Run in-process by tests (HostSim::start on an executor) or as the program zerny-host-sim.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/p2p/endpoint.h"
#include "tunnel_service.h"

namespace zerny::host_sim {

inline constexpr std::string_view kTunnelAlpn = "zerny-tunnel/1";
inline constexpr std::uint16_t kBeaconPort = 11234;

struct HostSimTiming {
    std::chrono::milliseconds beacon_interval{1000};  // between two LAN beacons
    std::chrono::milliseconds rebind_pause{50};       // between two tries to take the port back on a restart
};

// The simulator's transport: the endpoint's standard one, except that a silent viewer is given
// longer than a viewer gives a silent host, so that the simulator never ends a connection sooner
// than the viewer would (an outage the viewer rides out is not cut from this side). The 8 s more
// cover a viewer that starts waiting later: its keep-alive asks after 10 s, this one's after 5 s.
inline p2p::TransportConfig host_transport() {
    p2p::TransportConfig t;
    t.unanswered_limit += std::chrono::seconds(8);
    return t;
}

struct HostSimConfig {
    std::filesystem::path key_file;          // created on first run
    std::uint16_t port = 0;                  // UDP port of direct paths; 0 picks one (kept across restarts)
    bool ipv4_only = false;                  // bind 0.0.0.0 only instead of also [::]
    std::vector<std::string> relays;         // relay URLs to register with, also put in the pairing code
    std::optional<std::string> credential;   // none: derived from the key (stable across runs)
    std::string name;                        // "n" of the invitation link, when not empty
    // Where the LAN beacon goes; none turns it off. The program's default is 255.255.255.255:11234.
    std::optional<asio::ip::udp::endpoint> beacon_target;
    AuthMode auth = AuthMode::normal;
    HealthMode health = HealthMode::ok;
    bool still_front_page = false;           // "/" shows the microscope page without its live image
    // Every admitted stream but the health request goes raw to this web server (--upstream).
    std::optional<asio::ip::tcp::endpoint> upstream;
    HostSimTiming timing;
    p2p::TransportConfig transport = host_transport();
};

// How a viewer ended its connection, as the host saw it.
struct ViewerClose {
    p2p::NodeId viewer{};
    p2p::CloseInfo info;
};

class HostSim : public std::enable_shared_from_this<HostSim> {
public:
    // Loads or creates the key, binds, registers with the relays and starts serving.
    static asio::awaitable<Result<std::shared_ptr<HostSim>>> start(asio::any_io_executor executor, HostSimConfig config);
    ~HostSim();

    const p2p::NodeId& node_id() const { return node_id_; }
    std::uint16_t port() const { return port_; }
    const std::string& credential() const { return credential_; }
    std::string pairing_code() const;
    std::string invitation_link() const;
    std::vector<asio::ip::udp::endpoint> local_addresses() const;

    // Every line of what happens ("viewer_connected ...", "auth_succeeded", "viewer_closed code=1
    // reason=viewer disconnect", ...). Set before start's result is used; called on the simulator's
    // executor.
    void set_event_sink(std::function<void(const std::string&)> sink);

    // Fault switches; safe from any thread.
    void set_auth_mode(AuthMode m) { faults_->auth = m; }
    void set_health_mode(HealthMode m) { faults_->health = m; }
    // Closes every viewer connection (application code 0, reason "host dropped the connection").
    void drop_all_connections();
    // Stops listening: the endpoint goes away, its port and relay registrations with it.
    void stop();
    // Listens again with the same key and port.
    asio::awaitable<Status> resume();
    bool running() const;

    // The close codes and reasons viewers sent, oldest first.
    std::vector<ViewerClose> viewer_closes() const;

    HostSim(asio::any_io_executor executor, HostSimConfig config, p2p::SecretKey key, std::string credential);

private:
    asio::awaitable<Status> bind_endpoint();
    // The loops hold the simulator weakly: letting go of it stops them.
    static asio::awaitable<void> accept_loop(std::weak_ptr<HostSim> weak, std::shared_ptr<p2p::Endpoint> endpoint);
    static asio::awaitable<void> serve_connection(std::weak_ptr<HostSim> weak, p2p::Connection conn);
    static asio::awaitable<void> watch_close(std::weak_ptr<HostSim> weak, p2p::Connection conn);
    static asio::awaitable<void> beacon_loop(std::weak_ptr<HostSim> weak, asio::any_io_executor executor);
    void emit(const std::string& line);

    asio::any_io_executor executor_;
    HostSimConfig config_;
    p2p::SecretKey key_;
    p2p::NodeId node_id_{};
    std::string credential_;
    std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;  // guards what other threads read or change below
    std::shared_ptr<p2p::Endpoint> endpoint_;
    std::vector<p2p::Connection> connections_;
    std::vector<ViewerClose> closes_;
    std::function<void(const std::string&)> sink_;
    bool stopped_ = false;
};

}  // namespace zerny::host_sim
