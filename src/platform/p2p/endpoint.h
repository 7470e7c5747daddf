// The peer-to-peer QUIC endpoint: nodes addressed by their Ed25519 public key, reached over direct
// UDP paths or through relay servers, with TLS 1.3 and mutual key pinning.
//
// This header is the only face of the QUIC stack that the rest of the program sees. No ngtcp2 or
// GnuTLS type appears here, so a move to another QUIC library changes only this folder.
//
// Threads: every operation may be called from any thread. An endpoint and all its connections run
// on one strand of the executor it was bound with (ngtcp2 is not thread-safe); the viewer binds it
// on its data path's single thread, where the local proxy's copy loops run too (executor()). An
// operation called from that strand starts at once; one called from elsewhere is posted there.
// Either way the awaitable completes by a post to the caller's executor, never inside the
// endpoint's own call stack.
// Cancellation: every awaitable operation honours Asio's per-operation cancellation (for example
// when it loses an `||` race or its coroutine's cancellation slot is emitted) and then completes
// with an error whose text is "operation cancelled", leaving nothing behind (a cancelled dial
// closes every attempt it started).
// Errors: Result values whose Error text is a display text, for example
//   "connection lost: closed by peer with application code 1 (viewer disconnect)"
//   "127.0.0.1:4433: handshake failed: the peer proved key 1a2b3c4d...9f8e7d instead of the dialled ..."
//   "127.0.0.1:4433: the peer refused the handshake: TLS alert 120 (No supported application protocol ...)"
//   "127.0.0.1:4433: no answer from 127.0.0.1:4433 within 30 s", "relay http://h:3340/: ...",
//   "stream reset by peer with code 7", "stream stopped by peer with code 7", "stream ended early",
//   and a QUIC library call that failed is named: "connection lost: ngtcp2_conn_read_pkt failed: ERR_PROTO".
// GCC 12: pass arguments with destructors (a DialTarget, strings) as named variables, not as
// temporaries inside a co_await expression; that compiler destroys such temporaries twice.
//
// Security: TLS 1.3 with the node's Ed25519 key as a raw public key (RFC 7250), and a self-signed
// X.509 certificate over the same key for peers without raw keys. A dial succeeds only when the
// peer proves the dialled key; a listener learns the dialler's key the same way. The application
// protocol is mandatory on both sides. A connection is handed out only once its handshake is
// confirmed, that is once both sides have accepted each other.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/ids.h"

namespace zerny::p2p {

using NodeId = NodeKey;

// The 32-byte Ed25519 seed of a node. Its public key is the node identity.
class SecretKey {
public:
    static SecretKey generate();
    static std::optional<SecretKey> from_seed(std::span<const std::uint8_t> seed);
    NodeId public_key() const;
    const std::array<std::uint8_t, 32>& seed() const { return seed_; }
    // Ed25519 signature (64 bytes) of `message`.
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

private:
    std::array<std::uint8_t, 32> seed_{};
};
bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);
// Whether `id` can be a node's public key: an Ed25519 point in the main subgroup, not of small order.
// A key that is not can never complete a handshake, so it is refused before any dial.
bool is_valid_node_identity(const NodeId& id);

// A relay server, by its URL: "http://host:port/" or "https://host:port/".
struct RelayUrl {
    std::string url;
    bool operator==(const RelayUrl&) const = default;
};

// One way to reach a node: a direct UDP socket address or a relay server.
using TransportAddr = std::variant<asio::ip::udp::endpoint, RelayUrl>;

// Text form: "1.2.3.4:5", "[::1]:5", or the relay URL.
std::string to_string(const TransportAddr& addr);

// Settings of the QUIC transport; everything not here is the library's sound default.
struct TransportConfig {
    std::chrono::milliseconds keep_alive_interval{5000};  // PING when idle this long
    std::chrono::milliseconds idle_timeout{30000};        // connection ends after this much silence
    // A peer that sends nothing for this long (and for at least a few probe timeouts) while our
    // packets, data or keep-alive, wait for its acknowledgement is taken as gone: its connection
    // ends then instead of at the idle timeout. Longer than the outages a connection must ride
    // out (a Wi-Fi that roams, a cable plugged back in: up to 10 s) plus one ask below, and short
    // enough that a host that died under traffic is noticed well within 15 s.
    std::chrono::milliseconds unanswered_limit{12000};
    // While our packets wait for an answer, a PING goes out whenever nothing else has left for
    // this long. ngtcp2's probes back off to many seconds (a keep-alive PING gets none at all), so
    // without it the end of an outage could go unseen until after the limit above.
    std::chrono::milliseconds unanswered_ask_interval{1000};
    std::uint64_t stream_receive_window = 1024 * 1024;    // per stream, bytes in flight
    std::uint64_t connection_receive_window = 8 * 1024 * 1024;  // all streams together
    // Streams the peer may open at once, the ones nobody has accepted yet included; none when the
    // endpoint serves no protocol (it never accepts a stream).
    std::uint64_t max_concurrent_bidi_streams = 1024;
};

// Time constants of dialling, home-relay links, Retry tokens and the connections' timer. Tests may
// shorten them.
struct EndpointTiming {
    std::chrono::milliseconds relay_delay{250};        // relays join a dial this long after direct paths
    std::chrono::milliseconds address_poll{250};       // a running dial re-reads its addresses this often
    std::chrono::milliseconds relay_ready_wait{3000};  // bind() waits at most this long for home relays
    std::chrono::milliseconds relay_retry_min{1000};   // a lost home-relay link is retried after this,
    std::chrono::milliseconds relay_retry_max{30000};  // doubling up to this
    std::chrono::milliseconds retry_token_lifetime{10000};  // a Retry's token is taken back within this
    // The loss-recovery timer's granularity: a connection with nothing to send wakes at most this often.
    std::chrono::milliseconds timer_slack{1};
};

struct EndpointOptions {
    // The node's key; none gives a fresh random identity.
    std::optional<SecretKey> secret_key;
    TransportConfig transport;
    // UDP bindings. Empty: the standard ones, "0.0.0.0:0" and "[::]:0" (V6ONLY). The IPv4-only mode
    // of the viewer passes exactly "0.0.0.0:0". A listener passes a fixed port here.
    std::vector<asio::ip::udp::endpoint> bindings;
    // Application protocols accepted for incoming connections; empty: the endpoint only dials.
    std::vector<std::string> accept_protocols;
    // Relay servers the endpoint registers with, so that peers can reach it through them.
    std::vector<RelayUrl> home_relays;
    // Test knob: the probability of dropping each sent and received datagram.
    double drop_probability = 0.0;
    // Test knob: ignore direct paths in dials (only relays are tried).
    bool relay_only = false;
    // Test knob: answer every new dialler with a stateless Retry first (address validation).
    bool require_retry = false;
    EndpointTiming timing;
};

// How one path of a dial fared, as told when the dial ends (Endpoint::DialTarget::on_end).
struct DialAttemptResult {
    enum class State {
        skipped,        // a direct path while the endpoint may use relays only
        relay_due,      // a relay path still waiting for the relay delay
        relay_linking,  // waiting for the link to its relay server
        handshaking,    // a connection on this path was handshaking
        restarting,     // went silent and was about to be tried afresh
        failed,         // ended with `error`
        won,
    };
    TransportAddr path;
    State state = State::handshaking;
    // From the path's first try to its end, or to the dial's end for a path still running then.
    std::chrono::milliseconds elapsed{0};
    // Why the path last failed, as a display text without the path (a restarting or handshaking
    // path may carry the silence that restarted it).
    std::optional<std::string> error;
};

// "skipped", "relay_due", "relay_linking", "handshaking", "restarting", "failed", "won".
std::string_view to_string(DialAttemptResult::State state);

// The network path of a connection, as the path watcher reads it.
struct PathEntry {
    std::uint64_t id = 0;
    TransportAddr remote;
};
struct PathSnapshot {
    std::vector<PathEntry> paths;
    std::optional<std::uint64_t> selected;  // none before a path is established
};

// Why a connection ended.
struct CloseInfo {
    enum class Kind { application, transport, idle_timeout, local, endpoint_gone };
    Kind kind = Kind::local;
    std::uint64_t code = 0;  // application or transport error code
    std::string reason;      // the reason phrase the closing side sent, as sent (outside text)
    std::string text;        // display text of the whole cause (a peer's reason in it cut and escaped)
};

class ConnectionImpl;
class StreamImpl;

// The send half of a bidirectional stream. Move-only. Letting it go without finish() or reset()
// finishes it, or resets it with the peer's code when the peer has stopped it.
class SendStream {
public:
    SendStream() = default;
    explicit SendStream(std::shared_ptr<StreamImpl> impl);
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&&) noexcept;
    ~SendStream();

    std::uint64_t id() const;
    // Writes some of `data` and tells how many bytes were taken; waits while flow control and the
    // stream's send buffer (1 MiB of unacknowledged data) are full. Taking 0 bytes happens only for
    // empty input. One write at a time per stream.
    asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data);
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> data);
    // Orderly end of our data. Completes once the end is queued, not when it is acknowledged.
    // A second finish() or a finish() after reset() is an error.
    Status finish();
    void reset(std::uint64_t code);
    // Completes when the peer has stopped this half, with its code (an error when the stream or the
    // connection ends otherwise). The QUIC library resets our send side with the peer's code at
    // once (writes then fail with "stream stopped by peer"), but reports the code itself only when
    // the stream has closed both ways, so this completes after our receive side has ended too.
    asio::awaitable<Result<std::uint64_t>> stopped();
    // On the endpoint's strand only (0 elsewhere): the stream offset up to which the peer's
    // credit lets this side send now, the bytes sent so far included. For diagnostics and tests.
    std::uint64_t credit_limit() const;

private:
    std::shared_ptr<StreamImpl> impl_;
};

// The receive half. Move-only. Letting it go before reading its end stops it with code 0.
class RecvStream {
public:
    RecvStream() = default;
    explicit RecvStream(std::shared_ptr<StreamImpl> impl);
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&&) noexcept;
    ~RecvStream();

    std::uint64_t id() const;
    // Reads up to buf.size() bytes; 0 means the peer finished its side. An error when the peer reset
    // the stream ("stream reset by peer with code N") or the connection ended.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
    // Reads exactly buf.size() bytes; ending early is an error ("stream ended early").
    asio::awaitable<Status> read_exact(std::span<std::uint8_t> buf);
    // On the endpoint's strand only (the proxy's copy loops): takes up to buf.size() bytes that
    // have already arrived, without waiting, as read_some would; nothing when read_some would
    // have to wait (or when called elsewhere, or while a read_some waits). buffered() tells how
    // many bytes wait to be read.
    std::optional<Result<std::size_t>> read_buffered(std::span<std::uint8_t> buf);
    std::size_t buffered() const;
    // On the strand too, while no read_some waits: the bytes that have already arrived, as spans
    // into the stream's own buffers, filling at most `pieces.size()` of them; answers how many.
    // They stay valid until the next call on this stream. take_buffered(n) then consumes the
    // first n of those bytes, as reading them would (the peer gets its credit back). Lets a
    // copy hand many arrived pieces to one gathering write without copying them first.
    std::size_t peek_buffered(std::span<std::span<const std::uint8_t>> pieces) const;
    void take_buffered(std::size_t n);
    void stop(std::uint64_t code);

private:
    std::shared_ptr<StreamImpl> impl_;
};

struct StreamPair {
    SendStream send;
    RecvStream recv;
};

// A QUIC connection whose peer has proved the key it was dialled by. A copyable handle; the
// connection stays open while a handle exists or until it is closed.
class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<ConnectionImpl> impl);

    explicit operator bool() const { return static_cast<bool>(impl_); }
    // The same number for every handle of one connection, unique within the process.
    std::uint64_t stable_id() const;
    NodeId remote_node_id() const;
    std::string alpn() const;

    // Opens a bidirectional stream; waits while the peer's stream limit is reached.
    asio::awaitable<Result<StreamPair>> open_bi();
    // Accepts the next stream the peer opened (listeners). A stream the peer reset before it was
    // accepted, or ended both ways without data, is dropped unseen.
    asio::awaitable<Result<StreamPair>> accept_bi();

    // A connection keeps the one path it was established on (direct "ip:port" / "[v6]:port", or
    // the relay URL); `selected` is empty once it has closed.
    PathSnapshot paths() const;
    // Increases whenever the selected path or the path list changes (established, closed).
    std::uint64_t path_generation() const;
    // The largest UDP datagram this side sends on the connection's path now: 1200 at first, more
    // once path MTU discovery has confirmed a larger size the path carries. For diagnostics.
    std::size_t max_datagram_size() const;

    // Completes when the connection has ended, whatever the cause.
    asio::awaitable<CloseInfo> closed() const;
    // The cause, once ended.
    std::optional<CloseInfo> close_info() const;
    // Closes with an application code and reason; the peer receives both.
    void close(std::uint64_t code, std::string_view reason);

    bool operator==(const Connection& o) const { return impl_ == o.impl_; }

private:
    std::shared_ptr<ConnectionImpl> impl_;
};

class EndpointImpl;

// The node's endpoint: its UDP sockets, its relay links, and its connections.
class Endpoint {
public:
    // Opens the sockets and starts the relay links (waiting up to timing.relay_ready_wait for the
    // home relays; a relay that is down does not fail it). Fails with the bind error's text
    // ("UDP bind 0.0.0.0:11234 failed: Address already in use").
    static asio::awaitable<Result<std::shared_ptr<Endpoint>>> bind(asio::any_io_executor executor,
                                                                   EndpointOptions options);
    ~Endpoint();

    NodeId node_id() const;
    // The strand every connection of this endpoint runs on. A task spawned here (the proxy's copy
    // loops) calls the endpoint's operations without a hand-off: they start inline and complete
    // by a post to this strand.
    asio::any_io_executor executor() const;
    // The bound UDP socket addresses (with the chosen ports).
    std::vector<asio::ip::udp::endpoint> local_addresses() const;

    // Where to dial: the node's key and its addresses. `addresses` is read when the dial starts and
    // again while it runs, so addresses learnt meanwhile (the LAN beacon) join the race.
    // `on_end`, when set, is told once, when a dial that has started ends, however it ends (won,
    // every path failed, cancelled, the endpoint closed), how each path fared, in the order the
    // paths were learnt. It runs on the endpoint's strand before the dial completes, so it must
    // not block; it is not told of a dial refused at once (closed endpoint, bad protocol name).
    struct DialTarget {
        NodeId node_id{};
        std::function<std::vector<TransportAddr>()> addresses;
        std::function<void(const std::vector<DialAttemptResult>&)> on_end = nullptr;
    };
    // Races every address (direct ones at once, relays timing.relay_delay later) and returns the
    // first connection whose handshake is confirmed and whose peer proved `target.node_id`; the
    // others are closed. `addresses` is read again every timing.address_poll. Fails when every
    // address tried has failed (with the last failure; target.on_end tells each path's); with no
    // address yet it keeps waiting, and
    // an address that stays silent for the idle timeout is tried afresh rather than counted as
    // failed. Without a time limit of its own: the caller bounds it.
    asio::awaitable<Result<Connection>> connect(DialTarget target, std::string alpn);
    // Running dials read their targets' addresses again at once instead of at their next poll:
    // call it when an `addresses` function has something new to say (a beacon was heard).
    void addresses_changed();
    // Next incoming connection whose protocol is one of `accept_protocols` (listeners).
    asio::awaitable<Result<Connection>> accept();

    // Closes every connection (application code 0) and the sockets.
    void close();

    // Letting the endpoint go stops accepting; connections still held keep working, and the
    // sockets and relay links close with the last of them.
    explicit Endpoint(std::shared_ptr<EndpointImpl> impl);

private:
    std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace zerny::p2p
