/*
 * Runs the host simulator on a single strand: start loads the key, checks the credential and binds
 * a p2p endpoint. accept_loop hands each connection to serve_connection, which records it, builds
 * a TunnelContext from the configuration and serves every bidirectional stream with
 * serve_tunnel_stream, while watch_close records how the connection ended. endpoint_,
 * connections_, closes_, sink_ and stopped_ are shared with callers on other threads and are only
 * touched under mutex_. The loops hold the simulator weakly, and stop and resume close the
 * endpoint and bind a new one on the same port.
 */
#include "host_sim.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "common/asio_tuple.h"
#include "common/cloexec_socket.h"
#include "common/system_error.h"
#include "host_identity.h"

namespace zerny::host_sim {

namespace {

// A QUIC stream pair as the tunnel service sees it.
class QuicTunnelStream final : public TunnelStream {
public:
    // Adapts a stream pair: reads come from the receive half, writes go to the send half, and
    // finish ends the send half, ignoring its result.
    explicit QuicTunnelStream(p2p::StreamPair pair) : pair_(std::move(pair)) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        return pair_.recv.read_some(buf);
    }
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) override {
        return pair_.send.write_all(data);
    }
    void finish() override { (void)pair_.send.finish(); }

private:
    p2p::StreamPair pair_;
};

// Turns a close kind into the word used in "viewer_gone" events; a value outside the listed kinds
// gives "?".
std::string close_kind(p2p::CloseInfo::Kind k) {
    switch (k) {
    case p2p::CloseInfo::Kind::application: return "application";
    case p2p::CloseInfo::Kind::transport: return "transport";
    case p2p::CloseInfo::Kind::idle_timeout: return "idle_timeout";
    case p2p::CloseInfo::Kind::local: return "local";
    case p2p::CloseInfo::Kind::endpoint_gone: return "endpoint_gone";
    }
    return "?";
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<HostSim>>> HostSim::start(asio::any_io_executor executor, HostSimConfig config) {
    auto key = load_or_create_key(config.key_file);
    if (!key) co_return std::move(key).error().context("cannot load the host key");
    std::string credential = config.credential ? *config.credential : derived_credential(*key);
    if (credential.empty()) co_return Error("the access credential must not be empty");
    // A credential longer than 65535 bytes is refused here, before anything binds.
    if (credential.size() > 65535) co_return Error("the access credential is longer than 65535 bytes");
    // Every coroutine of the simulator runs on this strand, so they never run at the same time as
    // each other.
    auto sim = std::make_shared<HostSim>(asio::make_strand(executor), std::move(config), *key, std::move(credential));
    auto bind = sim->bind_endpoint();
    auto st = co_await std::move(bind);
    if (!st) co_return std::move(st).error();
    // The beacon loop is started only when a target is configured.
    if (sim->config_.beacon_target)
        asio::co_spawn(sim->executor_, beacon_loop(sim, sim->executor_), asio::detached);
    co_return sim;
}

HostSim::HostSim(asio::any_io_executor executor, HostSimConfig config, p2p::SecretKey key, std::string credential)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      key_(key),
      node_id_(key.public_key()),
      credential_(std::move(credential)),
      port_(config_.port) {
    // faults_ is shared with every connection's context, so set_auth_mode and set_health_mode also
    // reach connections that are already open.
    faults_->auth = config_.auth;
    faults_->health = config_.health;
}

HostSim::~HostSim() { stop(); }

std::string HostSim::pairing_code() const { return make_pairing_code(node_id_, config_.relays, credential_); }
std::string HostSim::invitation_link() const { return make_invitation_link(pairing_code(), config_.name); }

std::vector<asio::ip::udp::endpoint> HostSim::local_addresses() const {
    std::lock_guard lock(mutex_);
    return endpoint_ ? endpoint_->local_addresses() : std::vector<asio::ip::udp::endpoint>{};
}

void HostSim::set_event_sink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// The sink is copied under the lock and called outside it, so a sink that calls back into the
// simulator does not wait on mutex_ while it is held.
void HostSim::emit(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(line);
}

bool HostSim::running() const {
    std::lock_guard lock(mutex_);
    return endpoint_ != nullptr;
}

std::vector<ViewerClose> HostSim::viewer_closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

void HostSim::drop_all_connections() {
    std::vector<p2p::Connection> conns;
    {
        std::lock_guard lock(mutex_);
        // Copying first lets each close run without mutex_ held, while watch_close removes the
        // connections as they end.
        conns = connections_;
    }
    for (auto& c : conns) c.close(0, "host dropped the connection");
}

void HostSim::stop() {
    std::shared_ptr<p2p::Endpoint> endpoint;
    {
        std::lock_guard lock(mutex_);
        // stopped_ makes a bind still in progress close its new endpoint instead of installing it.
        stopped_ = true;
        endpoint = std::move(endpoint_);
        connections_.clear();
    }
    // Once endpoint_ no longer points at the closed endpoint, its accept_loop ends without
    // reporting a failure.
    if (endpoint) endpoint->close();
}

asio::awaitable<Status> HostSim::resume() {
    {
        std::lock_guard lock(mutex_);
        // Already listening: nothing to do.
        if (endpoint_) co_return Ok{};
        stopped_ = false;
    }
    auto bind = bind_endpoint();
    co_return co_await std::move(bind);
}

asio::awaitable<Status> HostSim::bind_endpoint() {
    // restarting is true whenever port_ is already set, which includes a port given in the
    // configuration on the first start.
    const bool restarting = port_ != 0;
    if (port_ == 0) {
        // One port for both families, so the beacon and the pairing can name it: let the system pick
        // a free one, then bind both sockets to it.
        asio::ip::udp::socket probe(executor_, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        // The probe socket is closed when this block ends, which frees the port before the
        // endpoint binds it.
        port_ = probe.local_endpoint().port();
    }
    p2p::EndpointOptions options;
    options.secret_key = key_;
    options.transport = config_.transport;
    options.bindings.emplace_back(asio::ip::address_v4::any(), port_);
    if (!config_.ipv4_only) options.bindings.emplace_back(asio::ip::address_v6::any(), port_);
    options.accept_protocols.emplace_back(kTunnelAlpn);
    for (const auto& r : config_.relays) options.home_relays.push_back(p2p::RelayUrl{r});
    auto bound = co_await p2p::Endpoint::bind(executor_, options);
    // On a restart the previous endpoint lets go of the port as it winds down, a moment after stop().
    for (int tries = 0; !bound && restarting && tries < 60; ++tries) {
        asio::steady_timer pause(executor_, config_.timing.rebind_pause);
        co_await pause.async_wait(asio::use_awaitable);
        bound = co_await p2p::Endpoint::bind(executor_, options);
    }
    if (!bound) co_return std::move(bound).error().context("cannot listen on UDP port " + std::to_string(port_));
    auto endpoint = std::move(*bound);
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            endpoint->close();
            co_return Error("host stopped");
        }
        endpoint_ = endpoint;
    }
    asio::co_spawn(executor_, accept_loop(weak_from_this(), endpoint), asio::detached);
    emit("listening port=" + std::to_string(port_));
    co_return Ok{};
}

asio::awaitable<void> HostSim::accept_loop(std::weak_ptr<HostSim> weak, std::shared_ptr<p2p::Endpoint> endpoint) {
    for (;;) {
        // The endpoint is held strongly and the simulator weakly, so the loop ends once the
        // simulator is gone.
        auto conn = co_await endpoint->accept();
        auto self = weak.lock();
        if (!self) co_return;
        if (!conn) {
            bool current;
            {
                std::lock_guard lock(self->mutex_);
                // An accept error is reported only while this endpoint is still the current one;
                // after stop() or a rebind the loop ends quietly.
                current = self->endpoint_ == endpoint;
            }
            if (current) self->emit("accept_failed error=" + conn.error().text());
            co_return;
        }
        asio::co_spawn(self->executor_, serve_connection(weak, std::move(*conn)), asio::detached);
    }
}

asio::awaitable<void> HostSim::watch_close(std::weak_ptr<HostSim> weak, p2p::Connection conn) {
    auto info = co_await conn.closed();
    auto self = weak.lock();
    if (!self) co_return;
    // Only an application close counts as one the viewer sent; every other kind is reported as
    // "viewer_gone".
    bool from_viewer = info.kind == p2p::CloseInfo::Kind::application;
    {
        std::lock_guard lock(self->mutex_);
        std::erase(self->connections_, conn);
        if (from_viewer) self->closes_.push_back(ViewerClose{conn.remote_node_id(), info});
    }
    if (from_viewer)
        self->emit("viewer_closed code=" + std::to_string(info.code) + " reason=" + info.reason);
    else
        self->emit("viewer_gone kind=" + close_kind(info.kind) + " text=" + info.text);
}

asio::awaitable<void> HostSim::serve_connection(std::weak_ptr<HostSim> weak, p2p::Connection conn) {
    auto context = std::make_shared<TunnelContext>();
    asio::any_io_executor executor;
    {
        // The strong reference lives only in this block, so an open connection does not keep the
        // simulator alive.
        auto self = weak.lock();
        if (!self) co_return;
        executor = self->executor_;
        {
            std::lock_guard lock(self->mutex_);
            self->connections_.push_back(conn);
        }
        auto path = conn.paths();
        std::string path_text = "none";
        // The path text is the remote address of the selected path, or "none" when no path is
        // selected.
        for (const auto& p : path.paths)
            if (path.selected && p.id == *path.selected) path_text = p2p::to_string(p.remote);
        self->emit("viewer_connected node=" + node_key_hex(conn.remote_node_id()) + " path=" + path_text);
        context->credential = self->credential_;
        context->faults = self->faults_;
        context->still_front_page = self->config_.still_front_page;
        context->upstream = self->config_.upstream;
    }
    context->event = [weak](const std::string& line) {
        if (auto s = weak.lock()) s->emit(line);
    };
    // Watched apart from the streams: the viewer's close code and reason are what tests look at.
    asio::co_spawn(executor, watch_close(weak, conn), asio::detached);

    // One state is shared by every stream of this connection, while the context is built once per
    // connection.
    auto state = std::make_shared<TunnelConnectionState>();
    for (;;) {
        auto pair = co_await conn.accept_bi();
        // accept_bi fails once the connection is gone, which ends this loop.
        if (!pair) co_return;
        auto stream = std::make_shared<QuicTunnelStream>(std::move(*pair));
        // Each stream is served in its own coroutine, and the shared pointers it captures keep the
        // stream, state and context alive until it finishes.
        asio::co_spawn(
            executor,
            [stream, state, context]() -> asio::awaitable<void> {
                co_await serve_tunnel_stream(*stream, *state, *context);
            },
            asio::detached);
    }
}

asio::awaitable<void> HostSim::beacon_loop(std::weak_ptr<HostSim> weak, asio::any_io_executor executor) {
    asio::ip::udp::socket socket(executor);
    asio::steady_timer timer(executor);
    bool reported = false;
    for (bool first = true;; first = false) {
        auto self = weak.lock();
        if (!self) co_return;
        auto target = *self->config_.beacon_target;
        if (first) {
            std::error_code ec;
            // The socket is opened on the first pass only, with the family of the target; the
            // broadcast option is set only for 255.255.255.255.
            ec = open_cloexec(socket, target.protocol());
            if (!ec && target.address().is_v4() && target.address().to_v4() == asio::ip::address_v4::broadcast())
                socket.set_option(asio::socket_base::broadcast(true), ec);
            if (ec) {
                self->emit("beacon_failed error=" + system_error_text(ec));
                co_return;
            }
        }
        // No beacon is sent while the simulator is stopped, and sending starts again after resume.
        if (self->running()) {
            auto text = beacon_text(self->node_id_, self->port_);
            std::error_code ec;
            socket.send_to(asio::buffer(text), target, 0, ec);  // a datagram never blocks for long
            if (ec && !reported) self->emit("beacon_failed error=" + system_error_text(ec));
            // Only the first failed send is reported, so a lasting failure does not repeat its
            // event every interval.
            reported = reported || ec;
        }
        timer.expires_after(self->config_.timing.beacon_interval);
        // The strong reference is dropped before waiting, so a beacon loop never keeps the
        // simulator alive.
        self.reset();
        auto [tec] = co_await timer.async_wait(use_tuple);
        if (tec) co_return;
    }
}

}  // namespace zerny::host_sim
