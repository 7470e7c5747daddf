// The endpoint core: UDP sockets, routing of packets to connections by connection ID, relay
// links, incoming connections, and the dial race.
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <random>

#include "common/asio_tuple.h"
#include "platform/p2p/dial.h"

namespace zerny::p2p {

using detail::Completion;
using detail::ConnCore;
using detail::Route;
using detail::UdpSocket;

namespace {

// Length of every connection ID this endpoint makes, as in the Retry's fresh source ID.
// ngtcp2_pkt_decode_version_cid also needs it to read a short-header packet's destination ID,
// which carries no length of its own.
constexpr std::size_t kCidLen = 18;
// on_incoming_established closes a newly established incoming connection with "busy" once this
// many wait unaccepted.
constexpr std::size_t kMaxPendingIncoming = 128;  // established but not yet accepted
// route_packet counts server-side connections still handshaking and ignores new Initials once the
// count reaches this.
constexpr std::size_t kMaxHandshaking = 256;      // incoming handshakes in progress
// Datagrams (each up to a 64 KiB GRO batch) taken per receive call, and at most per wake-up of a
// receive loop, so that timers and writes get their turn.
constexpr std::size_t kReceiveSlots = 8;
// Counts datagrams, not calls: with 8 slots per call, a wake-up makes at most 8 full receive calls
// before the loop waits again.
constexpr std::size_t kMaxReceivesPerWake = 64;

// Relay paths are named by addresses from the discard-only prefix 100::/64, which never appear
// on a real network.
asio::ip::udp::endpoint synthetic_address(std::uint64_t index, unsigned short port) {
    // Only byte 0 is set, so the address lies in 0100::/64; the index fills the low 8 bytes
    // big-endian, e.g. index 5 gives [100::5].
    asio::ip::address_v6::bytes_type b{};
    b[0] = 0x01;
    // i = 0 puts the index's lowest byte into the last address byte.
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<unsigned char>(index >> (8 * i));
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
}


// What a Retry token over a relay is bound to: fixed for a (relay, peer) pair without keeping
// anything per pair, so that unanswered Initials leave no trace.
asio::ip::udp::endpoint relay_token_address(const RelayUrl& url, const NodeId& peer) {
    // URL text followed by the peer's raw key bytes. Hashing it gives the same address for the
    // same pair every time, with no table entry. Port 2 keeps these apart from
    // acquire_relay_address's port-1 addresses, even if a hash equals a relay index.
    std::string key = url.url;
    key.append(reinterpret_cast<const char*>(peer.data()), peer.size());
    return synthetic_address(std::hash<std::string>{}(key), 2);
}

// Empty bindings select the standard IPv4 and IPv6 wildcard pair in bind().
bool standard_bindings(const EndpointOptions& o) { return o.bindings.empty(); }

}  // namespace

namespace detail {

// Built once on first use: index 0, port 0. relay_received uses it as the local side of every
// relay route.
const asio::ip::udp::endpoint& relay_local_address() {
    static const auto ep = synthetic_address(0, 0);
    return ep;
}

}  // namespace detail

EndpointImpl::EndpointImpl(asio::any_io_executor executor, EndpointOptions opts, SecretKey secret)
    : strand(asio::make_strand(executor)), options(std::move(opts)), key(secret), id(secret.public_key()),
      rx_batch_(kReceiveSlots, 65536 + 4096) {
    // Per-endpoint random secret for generating and verifying Retry tokens. A token from another
    // endpoint or an earlier run fails verification.
    randombytes_buf(reset_secret.data(), reset_secret.size());
}

EndpointImpl::~EndpointImpl() = default;

void EndpointImpl::start() {
    // One receive loop per bound socket. Only the home relays are linked at start; other relays
    // are opened on demand through ensure_relay.
    for (auto& s : sockets) asio::co_spawn(strand, receive_loop(s.get()), asio::detached);
    for (const auto& url : options.home_relays) open_relay(url);
}

bool EndpointImpl::should_drop() {
    // Probability 0 or below skips the random draw entirely.
    if (options.drop_probability <= 0) return false;
    // thread_local, so every thread that calls this has its own generator and no shared state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < options.drop_probability;
}

void EndpointImpl::register_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn) {
    // Overwrites any connection the ID was mapped to before.
    by_cid_[cid] = conn;
}

void EndpointImpl::unregister_cid(const std::string& cid) { by_cid_.erase(cid); }

void EndpointImpl::remove_connection(ConnCore& conn) {
    for (const auto& cid : conn.own_cids()) {
        auto it = by_cid_.find(cid);
        // Only erases IDs still mapped to this connection, so an ID that now belongs to another
        // connection stays routed.
        if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
    }
    auto self = conn.shared_from_this();
    // The relay address is released only when this call actually removed the connection from
    // conns_, so a repeated call does not drop a holder twice.
    if (conns_.erase(self) > 0 && conn.route().relay) release_relay_address(*conn.route().relay, conn.route().relay_peer);
    std::erase(ready_incoming_, self);
    // Once the endpoint's handle is gone, the last connection leaving shuts the endpoint down.
    if (!handle_alive_ && conns_.empty() && !shut_down_) shutdown("the endpoint was released");
}

// ---- packets in ----

asio::awaitable<void> EndpointImpl::receive_loop(UdpSocket* socket) {
    auto self = shared_from_this();
    for (;;) {
        // Waits for readability instead of receiving, so receive_many can then drain several
        // datagrams synchronously.
        auto [ec] = co_await socket->socket().async_wait(asio::ip::udp::socket::wait_read, use_tuple);
        // A socket error (including the close at shutdown) or shutdown ends the loop.
        if (ec || shut_down_) co_return;
        // A bounded number of datagrams per wake-up, several per receive call; a call that
        // comes back short has found the socket empty, so no call is spent on learning that.
        // Each connection that got packets flushes once after all of them: its acknowledgements,
        // credit and replies then cover the whole wake-up instead of going out per receive.
        touched_.clear();
        for (std::size_t taken = 0; taken < kMaxReceivesPerWake && !shut_down_;) {
            // receive_many returns how many slots of rx_batch_ it filled.
            const std::size_t got = socket->receive_many(rx_batch_);
            for (std::size_t i = 0; i < got && !shut_down_; ++i) {
                const auto& r = rx_batch_.at(i);
                const std::uint8_t* data = rx_batch_.data(i);
                Route via;
                via.socket = socket;
                via.remote = r.from;
                via.local = socket->local();
                // A GRO batch holds equal segments; the last may be shorter. For example, len 3000
                // with segment 1200 gives pieces of 1200, 1200 and 600.
                for (std::size_t off = 0; off < r.len; off += r.segment) {
                    std::size_t n = std::min(r.segment, r.len - off);
                    // Drops are decided per segment, as if each had arrived alone.
                    if (should_drop()) continue;
                    auto conn = route_packet(via, data + off, n);
                    // Linear search: each connection is listed once, however many packets it got.
                    if (conn && std::find(touched_.begin(), touched_.end(), conn) == touched_.end())
                        touched_.push_back(std::move(conn));
                }
            }
            taken += got;
            // A short batch means the socket is empty, so the next wait_read can start at once.
            if (got < rx_batch_.capacity()) break;
        }
        // Every touched connection flushes once, after all its packets from this wake-up.
        for (auto& conn : touched_) conn->flush();
        touched_.clear();
    }
}

void EndpointImpl::send_raw(const Route& via, const std::uint8_t* data, std::size_t len) {
    // A route with neither a relay nor a socket sends nothing.
    if (via.relay) relay_send(*via.relay, via.relay_peer, data, len);
    else if (via.socket) via.socket->send(via.remote, data, len, 0);
}

void EndpointImpl::send_retry(const Route& via, const ngtcp2_pkt_hd& hd) {
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    // Random source ID for the Retry, which the client must use as its new destination.
    randombytes_buf(scid.data, kCidLen);
    // The token covers the remote address, the new ID, the client's original destination ID and
    // the current time. route_packet checks these later against retry_token_lifetime.
    auto tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), reset_secret.data(), reset_secret.size(), hd.version, via.remote.data(),
        static_cast<ngtcp2_socklen>(via.remote.size()), &scid, &hd.dcid, detail::now_ns());
    // If the token cannot be made, the Initial is dropped with no reply.
    if (tokenlen < 0) return;
    std::array<std::uint8_t, 1500> pkt{};
    // The Retry is addressed to the client's own source ID.
    auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
    if (n > 0) send_raw(via, pkt.data(), static_cast<std::size_t>(n));
}

std::shared_ptr<ConnCore> EndpointImpl::route_packet(const Route& via, const std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc{};
    // Unparsable datagrams are dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return nullptr;
    // Known destination IDs go to their connection, whatever socket or relay they came by.
    auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != by_cid_.end()) {
        auto conn = it->second;
        conn->receive_packet(data, len);
        return conn;
    }
    // New connections are considered only while the handle lives, the endpoint runs and some
    // protocol is served.
    if (!handle_alive_ || shut_down_ || options.accept_protocols.empty()) return nullptr;
    ngtcp2_pkt_hd hd{};
    // ngtcp2_accept refuses anything that cannot start a server connection, such as a non-Initial
    // packet.
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    std::size_t handshaking = 0;
    for (const auto& c : conns_)
        if (c->is_server() && c->phase() == ConnCore::Phase::handshaking) ++handshaking;
    // The count is a fresh scan of conns_ for every unknown packet.
    if (handshaking >= kMaxHandshaking) return nullptr;

    ngtcp2_cid original{};
    const ngtcp2_cid* original_dcid = nullptr;
    if (options.require_retry) {
        Route token_route = via;
        // A relay route has no real remote address, so the token is bound to the (relay, peer)
        // hash address instead.
        if (via.relay) token_route.remote = relay_token_address(*via.relay, via.relay_peer);
        // A first Initial without a token only gets a Retry; the packet itself is dropped.
        if (hd.token.len == 0) {
            send_retry(token_route, hd);
            return nullptr;
        }
        const auto& remote = token_route.remote;
        const auto token_lifetime =
            std::uint64_t(std::chrono::nanoseconds(options.timing.retry_token_lifetime).count());
        // Checks the first byte for the Retry token magic before verifying, so other tokens are
        // refused. A wrong, foreign or expired token drops the packet silently. On success,
        // `original` receives the client's first destination ID.
        if (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
            ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, reset_secret.data(),
                                             reset_secret.size(), hd.version, remote.data(),
                                             static_cast<ngtcp2_socklen>(remote.size()), &hd.dcid,
                                             token_lifetime, detail::now_ns()) != 0)
            return nullptr;
        original_dcid = &original;
    }
    Route route = via;
    // Each incoming relay connection holds a reference-counted path address for its (relay, peer)
    // pair. It is released right away if accept fails, or in remove_connection.
    if (via.relay) route.remote = acquire_relay_address(*via.relay, via.relay_peer);
    auto conn = ConnCore::accept(shared_from_this(), route, hd, original_dcid);
    if (!conn) {
        if (via.relay) release_relay_address(*via.relay, via.relay_peer);
        return nullptr;
    }
    auto c = *conn;
    // Inserted before the first packet is fed in, so the handshaking count and the later removal
    // see it.
    conns_.insert(c);
    c->on_established = [this](ConnCore& established) { on_incoming_established(established); };
    // The Initial that created the connection is processed by it; the caller flushes its reply.
    c->receive_packet(data, len);
    return c;
}

void EndpointImpl::on_incoming_established(ConnCore& conn) {
    auto c = conn.shared_from_this();
    // A waiting accept() gets the connection directly; otherwise it is queued, and past the cap it
    // is closed with code 0.
    if (!accept_waiters_.empty()) {
        auto done = std::move(accept_waiters_.front());
        accept_waiters_.pop_front();
        done(Connection(std::make_shared<ConnectionImpl>(c, strand)));
        return;
    }
    if (ready_incoming_.size() >= kMaxPendingIncoming) {
        c->close_application(0, "busy", CloseInfo::Kind::local);
        return;
    }
    ready_incoming_.push_back(c);
}

void EndpointImpl::accept(Completion<Result<Connection>> done) {
    if (shut_down_) {
        done(Error("the endpoint was closed"));
        return;
    }
    if (options.accept_protocols.empty()) {
        done(Error("this endpoint accepts no connections (no protocol to serve)"));
        return;
    }
    while (!ready_incoming_.empty()) {
        auto c = ready_incoming_.front();
        ready_incoming_.pop_front();
        // Queued connections that closed while waiting are skipped, so only established ones are
        // handed out.
        if (c->phase() != ConnCore::Phase::established) continue;
        done(Connection(std::make_shared<ConnectionImpl>(c, strand)));
        return;
    }
    // A list iterator stays valid while other waiters come and go, so the cancel handler can erase
    // exactly this entry.
    auto it = accept_waiters_.insert(accept_waiters_.end(), done);
    done.on_cancel([weak = weak_from_this(), it] {
        auto self = weak.lock();
        // If the endpoint is already gone, cancellation does nothing.
        if (!self) return;
        auto d = std::move(*it);
        self->accept_waiters_.erase(it);
        d(detail::cancelled_error());
    });
}

// ---- relay links ----

asio::ip::udp::endpoint EndpointImpl::acquire_relay_address(const RelayUrl& url, const NodeId& peer) {
    // Keyed by URL text and peer. A new pair gets the next index; each caller adds one holder.
    auto [it, fresh] = relay_index_.try_emplace(std::make_pair(url.url, peer));
    if (fresh) it->second.index = next_relay_index_++;
    ++it->second.holders;
    return synthetic_address(it->second.index, 1);
}

// Looks up the pair without adding a holder. relay_received uses it to name the path of packets on
// an existing pair.
std::optional<asio::ip::udp::endpoint> EndpointImpl::find_relay_address(const RelayUrl& url,
                                                                        const NodeId& peer) const {
    auto it = relay_index_.find(std::make_pair(url.url, peer));
    if (it == relay_index_.end()) return std::nullopt;
    return synthetic_address(it->second.index, 1);
}

void EndpointImpl::release_relay_address(const RelayUrl& url, const NodeId& peer) {
    auto it = relay_index_.find(std::make_pair(url.url, peer));
    if (it == relay_index_.end()) return;
    // The entry goes with its last holder, so a later acquire for the same pair gets a new index
    // and a different address.
    if (--it->second.holders == 0) relay_index_.erase(it);
}

void EndpointImpl::relay_send(const RelayUrl& url, const NodeId& to, const std::uint8_t* data, std::size_t len) {
    auto it = relays_.find(url.url);
    // A datagram for a missing, unconnected or closed relay is dropped silently.
    if (it == relays_.end() || !it->second.client || !it->second.client->is_open()) return;
    it->second.client->send(to, std::span<const std::uint8_t>(data, len));
}

void EndpointImpl::relay_received(const RelayUrl& url, const NodeId& from, std::span<const std::uint8_t> datagram) {
    if (shut_down_) return;
    Route via;
    via.relay = url;
    via.relay_peer = from;
    // Packets of known connections are routed by connection ID; a new incoming connection gets
    // its path name when it is accepted.
    if (auto known = find_relay_address(url, from)) via.remote = *known;
    via.local = detail::relay_local_address();
    if (should_drop()) return;
    // Relay datagrams arrive one at a time, so each is flushed right away instead of per batch.
    if (auto conn = route_packet(via, datagram.data(), datagram.size())) conn->flush();
}

void EndpointImpl::ensure_relay(const RelayUrl& url, std::function<void(Status)> ready) {
    if (shut_down_) {
        ready(Error("the endpoint was closed"));
        return;
    }
    // operator[] creates the link entry on first use.
    auto& link = relays_[url.url];
    if (link.client && link.client->is_open()) {
        ready(Status{});
        return;
    }
    link.waiters.push_back(std::move(ready));
    // Waiters are queued on the link, and only one connect coroutine runs per URL.
    if (!link.connecting) open_relay(url);
}

void EndpointImpl::open_relay(const RelayUrl& url) {
    auto& link = relays_[url.url];
    // Also guards home-relay opening at start against a link already connecting or open.
    if (link.connecting || (link.client && link.client->is_open())) return;
    link.connecting = true;
    auto body = [](std::shared_ptr<EndpointImpl> self, RelayUrl url) -> asio::awaitable<void> {
        bool home = std::find(self->options.home_relays.begin(), self->options.home_relays.end(), url) !=
                    self->options.home_relays.end();
        auto delay = self->options.timing.relay_retry_min;
        for (;;) {
            asio::any_io_executor ex = self->strand;
            auto r = co_await RelayClient::connect(ex, url, self->key);
            // Looked up again after every suspension instead of holding a reference across it.
            auto& link = self->relays_[url.url];
            if (self->shut_down_) {
                if (r) (*r)->close();
                link.connecting = false;
                co_return;
            }
            // Moved out before the callbacks run, so a callback that calls ensure_relay again
            // joins a fresh list.
            auto waiters = std::move(link.waiters);
            link.waiters.clear();
            if (r) {
                link.client = *r;
                link.last_error.reset();
                std::weak_ptr<EndpointImpl> weak = self;
                link.client->set_receiver([weak, url](const NodeId& from, std::span<const std::uint8_t> d) {
                    if (auto s = weak.lock()) s->relay_received(url, from, d);
                });
                link.connecting = false;
                for (auto& w : waiters) w(Status{});
                auto client = link.client;
                // Suspends for as long as the link stays open.
                co_await client->closed();
                auto& again = self->relays_[url.url];
                // Cleared only if no newer client replaced it meanwhile.
                if (again.client == client) again.client.reset();
                // A non-home relay is not reconnected; it is opened again only through
                // ensure_relay.
                if (self->shut_down_ || !home) co_return;
                again.connecting = true;
                // After a link that worked, the pause starts again at relay_retry_min.
                delay = self->options.timing.relay_retry_min;
            } else {
                link.last_error = r.error();
                for (auto& w : waiters) w(r.error());
                if (!home) {
                    link.connecting = false;
                    co_return;
                }
            }
            // A home relay is kept: try again after a pause that grows while it keeps failing.
            asio::steady_timer t(self->strand, delay);
            co_await t.async_wait(use_tuple);
            // With the defaults, the pauses go 1 s, 2 s, 4 s and so on, up to 30 s.
            delay = std::min(delay * 2, self->options.timing.relay_retry_max);
            if (self->shut_down_) {
                self->relays_[url.url].connecting = false;
                co_return;
            }
        }
    };
    asio::co_spawn(strand, body(shared_from_this(), url), asio::detached);
}

// ---- dials (the race itself is in dial.cpp) ----

void EndpointImpl::connect(Endpoint::DialTarget target, std::string alpn, Completion<Result<Connection>> done) {
    if (shut_down_) {
        done(Error("the endpoint was closed"));
        return;
    }
    // An ALPN name must be 1 to 255 bytes, since its TLS length prefix is one byte.
    if (alpn.empty() || alpn.size() > 255) {
        done(Error("invalid application protocol identifier"));
        return;
    }
    auto dial = std::make_shared<Dial>(shared_from_this(), std::move(target), std::move(alpn), std::move(done));
    // Kept in dials_ so shutdown(), handle_released() and addresses_changed() can reach the dial.
    dials_.insert(dial);
    dial->start();
}

void EndpointImpl::addresses_changed() {
    // Iterates a copy, so dials_ may change while a dial polls.
    auto dials = dials_;
    for (auto& d : dials) d->poll();
}

// ---- lifetime ----

void EndpointImpl::handle_released() {
    handle_alive_ = false;
    auto waiters = std::move(accept_waiters_);
    accept_waiters_.clear();
    // Pending accepts fail once the handle is gone; route_packet stops accepting too.
    for (auto& w : waiters) w(Error("the endpoint was released"));
    // Connections nobody holds have no future; those with handles keep the endpoint alive.
    std::vector<std::shared_ptr<ConnCore>> orphans;
    for (const auto& c : conns_)
        if (!c->has_handle()) orphans.push_back(c);
    // Noted before any orphan is abandoned.
    bool dialling = !dials_.empty();
    for (auto& c : orphans) {
        bool in_dial = false;
        // An unheld connection still in a running dial's race is left to that dial.
        for (const auto& d : dials_) in_dial = in_dial || d->involves(*c);
        if (!in_dial) c->abandon(CloseInfo{CloseInfo::Kind::endpoint_gone, 0, {}, "the endpoint was released"});
    }
    // While a dial runs, the endpoint stays up even if no connections remain.
    if (conns_.empty() && !dialling) shutdown("the endpoint was released");
}

void EndpointImpl::shut_down_if_unused() {
    if (!handle_alive_ && !shut_down_ && conns_.empty() && dials_.empty()) shutdown("the endpoint was released");
}

void EndpointImpl::shutdown(const std::string& why) {
    // Idempotent: every step below runs at most once.
    if (shut_down_) return;
    shut_down_ = true;
    auto dials = dials_;
    // Dials end first, so their callers get `why`. Copies are iterated because ending or
    // abandoning can change the originals.
    for (auto& d : dials) d->end(Error(why));
    auto conns = conns_;
    for (auto& c : conns) c->abandon(CloseInfo{CloseInfo::Kind::endpoint_gone, 0, {}, why});
    conns_.clear();
    by_cid_.clear();
    ready_incoming_.clear();
    auto waiters = std::move(accept_waiters_);
    accept_waiters_.clear();
    for (auto& w : waiters) w(Error(why));
    for (auto& [url, link] : relays_) {
        if (link.client) link.client->close();
        auto lw = std::move(link.waiters);
        link.waiters.clear();
        for (auto& w : lw) w(Error(why));
    }
    // Closing the sockets wakes the receive loops with an error, which ends them.
    for (auto& s : sockets) s->close();
}

// ---- the public face ----

asio::awaitable<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(asio::any_io_executor executor,
                                                                  EndpointOptions options) {
    SecretKey key = options.secret_key ? *options.secret_key : SecretKey::generate();
    auto impl = std::make_shared<EndpointImpl>(executor, options, key);
    auto tls = detail::TlsCredentials::create(key);
    // TLS setup fails before any socket is opened.
    if (!tls) co_return std::move(tls).error().context("TLS setup failed");
    impl->tls = *tls;

    std::vector<asio::ip::udp::endpoint> bindings = options.bindings;
    bool standard = standard_bindings(options);
    if (standard) {
        bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0),
                    asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)};
    }
    for (const auto& b : bindings) {
        auto s = UdpSocket::open(impl->strand, b);
        if (!s) {
            // A machine without IPv6 still gets its IPv4 socket from the standard bindings.
            if (standard && b.address().is_v6()) continue;
            co_return std::move(s).error();
        }
        impl->sockets.push_back(std::move(*s));
    }
    if (impl->sockets.empty()) co_return Error("no UDP socket could be opened");

    // Posted, so the receive loops and home-relay links start on the strand.
    asio::post(impl->strand, [impl] { impl->start(); });
    if (!options.home_relays.empty()) {
        // Give the home relays a moment so that the node is reachable through them once bind
        // returns; a relay that is down does not fail the bind.
        auto wait_relays = [impl](Completion<Status> done) {
            // Each relay's answer, success or failure, counts down; the last one cancels the
            // timer. Otherwise the timer ends the wait after relay_ready_wait.
            auto remaining = std::make_shared<std::size_t>(impl->options.home_relays.size());
            auto timer = std::make_shared<asio::steady_timer>(impl->strand, impl->options.timing.relay_ready_wait);
            timer->async_wait([done, timer](const std::error_code&) mutable { done(Status{}); });
            for (const auto& url : impl->options.home_relays) {
                impl->ensure_relay(url, [remaining, done, timer](Status) mutable {
                    if (--*remaining == 0) {
                        timer->cancel();
                        done(Status{});
                    }
                });
            }
        };
        // The outcome is ignored, so a relay that is down never fails bind().
        auto waited = co_await detail::on_strand<Status>(impl->strand, std::move(wait_relays));
        (void)waited;
    }
    co_return std::make_shared<Endpoint>(impl);
}

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
    // The posted lambda holds impl, so the implementation outlives the handle until
    // handle_released has run.
    if (impl_) asio::post(impl_->strand, [impl = impl_] { impl->handle_released(); });
}

NodeId Endpoint::node_id() const { return impl_->id; }

asio::any_io_executor Endpoint::executor() const { return impl_->strand; }

std::vector<asio::ip::udp::endpoint> Endpoint::local_addresses() const {
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& s : impl_->sockets) out.push_back(s->local());
    return out;
}

asio::awaitable<Result<Connection>> Endpoint::connect(DialTarget target, std::string alpn) {
    // The coroutine keeps its own reference to the implementation across suspension.
    auto impl = impl_;
    auto op = [impl, target = std::move(target), alpn = std::move(alpn)](Completion<Result<Connection>> done) mutable {
        impl->connect(std::move(target), std::move(alpn), std::move(done));
    };
    auto r = co_await detail::on_strand<Result<Connection>>(impl->strand, std::move(op));
    co_return r;
}

asio::awaitable<Result<Connection>> Endpoint::accept() {
    auto impl = impl_;
    auto op = [impl](Completion<Result<Connection>> done) { impl->accept(std::move(done)); };
    auto r = co_await detail::on_strand<Result<Connection>>(impl->strand, std::move(op));
    co_return r;
}

void Endpoint::addresses_changed() {
    // Posted to the strand, where the running dials poll their targets again.
    asio::post(impl_->strand, [impl = impl_] { impl->addresses_changed(); });
}

void Endpoint::close() {
    // Posted like every other operation. shutdown() also covers dials, accept waiters and relay
    // links, not only connections and sockets.
    asio::post(impl_->strand, [impl = impl_] { impl->shutdown("the endpoint was closed"); });
}

}  // namespace zerny::p2p
