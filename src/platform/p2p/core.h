// Inside the endpoint: the endpoint core (sockets, connection-ID routing, relay links, dials),
// one ngtcp2 connection per ConnCore, and the state of each stream. Everything here runs on the
// endpoint's strand unless a member says otherwise; the public handles in endpoint.h reach it
// through on_strand() or asio::post.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/p2p/endpoint.h"
#include "platform/p2p/relay/relay_client.h"
#include "platform/p2p/strand_op.h"
#include "platform/p2p/tls.h"
#include "platform/p2p/udp_socket.h"

namespace zerny::p2p {

namespace detail {

template <>
struct Abandoned<CloseInfo> {
    static CloseInfo value() {
        return CloseInfo{CloseInfo::Kind::endpoint_gone, 0, {}, "the endpoint is gone"};
    }
};

std::uint64_t now_ns();
// The local address of every relay path, as ngtcp2 sees it.
const asio::ip::udp::endpoint& relay_local_address();
std::string ngtcp2_error_text(int rv);

// Where a connection's packets go: a UDP socket and peer address, or a relay link and the
// peer's identity. `path` is what ngtcp2 sees; for relays its remote is a synthetic address
// standing for the (relay, peer) pair.
struct Route {
    UdpSocket* socket = nullptr;
    asio::ip::udp::endpoint remote;  // direct peer, or the synthetic address of a relay path
    std::optional<RelayUrl> relay;
    NodeId relay_peer{};
    asio::ip::udp::endpoint local;   // the socket's address, or the synthetic relay-side address

    TransportAddr shown() const {
        if (relay) return *relay;
        return remote;
    }
};

class ConnCore;

struct StreamState {
    std::int64_t id = 0;
    bool local = false;  // opened by this side

    // Send side. Bytes stay here from write until the peer acknowledged them.
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t base_offset = 0;  // stream offset of chunks.front()[0]
    std::uint64_t acked_offset = 0; // everything below was acknowledged
    std::uint64_t sent_offset = 0;  // handed to ngtcp2
    std::uint64_t end_offset = 0;   // written by the application
    bool fin_queued = false;
    bool fin_sent = false;
    bool send_reset = false;        // we reset it
    bool send_shut = false;         // ngtcp2 will take no more data (reset, stopped, closed)
    bool blocked = false;           // waiting for the peer's stream credit
    bool in_sendq = false;
    std::optional<std::uint64_t> stop_code;  // the peer stopped our send side with this code
    Completion<Result<std::size_t>> write_op;
    std::span<const std::uint8_t> write_data;
    std::list<Completion<Result<std::uint64_t>>> stopped_ops;

    // Receive side. Credit goes back to the peer only as the application reads.
    std::deque<std::vector<std::uint8_t>> recv_chunks;
    std::size_t recv_head = 0;       // consumed bytes of recv_chunks.front()
    std::uint64_t recv_buffered = 0;
    bool recv_fin = false;           // the peer finished; everything it sent is in recv_chunks
    bool read_to_end = false;        // the application saw the end
    bool recv_stopped = false;       // we stopped it
    std::optional<std::uint64_t> reset_code;  // the peer reset its send side
    Completion<Result<std::size_t>> read_op;
    std::span<std::uint8_t> read_buf;
    std::size_t read_filled = 0;     // bytes already placed in read_buf for the waiting read
    bool read_ready = false;         // in the connection's list of reads to complete

    bool closed = false;             // ngtcp2 is done with the stream

    std::uint64_t unsent() const { return end_offset - sent_offset; }
    std::uint64_t buffered() const { return end_offset - acked_offset; }
};

// The TLS and ngtcp2 state of one connection. Its members are defined in connection*.cpp; the
// inline ones, which the data path calls from several of those files, in connection_internal.h.
class ConnCore : public std::enable_shared_from_this<ConnCore> {
public:
    enum class Phase { handshaking, established, closing, draining, closed };

    ConnCore(std::shared_ptr<EndpointImpl> endpoint, Route route, bool is_server);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    // Dialler: a new connection to `peer` over `route`.
    static Result<std::shared_ptr<ConnCore>> dial(std::shared_ptr<EndpointImpl> endpoint, Route route,
                                                  const NodeId& peer, const std::string& alpn);
    // Listener: a connection for the Initial packet `hd` that arrived over `route`.
    static Result<std::shared_ptr<ConnCore>> accept(std::shared_ptr<EndpointImpl> endpoint, Route route,
                                                    const ngtcp2_pkt_hd& hd,
                                                    const ngtcp2_cid* original_dcid);

    // Packets in and out.
    void receive_packet(const std::uint8_t* data, std::size_t len);
    void flush();
    inline void schedule_flush();

    // Application operations (strand).
    void open_bi(Completion<Result<StreamPair>> done, std::shared_ptr<ConnectionImpl> handle);
    void accept_bi(Completion<Result<StreamPair>> done, std::shared_ptr<ConnectionImpl> handle);
    using StreamRef = std::shared_ptr<StreamState>;
    void write(const StreamRef& s, std::span<const std::uint8_t> data, Completion<Result<std::size_t>> done);
    void finish(const StreamRef& s);
    void reset(const StreamRef& s, std::uint64_t code);
    void stopped(const StreamRef& s, Completion<Result<std::uint64_t>> done);
    void read(const StreamRef& s, std::span<std::uint8_t> buf, Completion<Result<std::size_t>> done);
    std::optional<Result<std::size_t>> read_buffered(const StreamRef& s, std::span<std::uint8_t> buf);
    std::size_t peek_buffered(const StreamRef& s, std::span<std::span<const std::uint8_t>> pieces) const;
    void take_buffered(const StreamRef& s, std::size_t n);
    void stop(const StreamRef& s, std::uint64_t code);
    void release_send(const StreamRef& s);
    void release_recv(const StreamRef& s);
    void set_has_handle(bool v) { has_handle_ = v; }
    bool has_handle() const { return has_handle_; }
    void wait_closed(Completion<CloseInfo> done);

    // Closes with an application code (sends CONNECTION_CLOSE). `kind` says who asked.
    void close_application(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind);
    // Ends without a word to the peer (a cancelled or lost dial attempt, the endpoint closing).
    void abandon(CloseInfo info);

    // Read from any thread.
    std::uint64_t stable_id() const { return stable_id_; }
    NodeId remote_node_id() const;
    std::string alpn() const;
    std::optional<CloseInfo> close_info() const;
    PathSnapshot paths() const;
    std::uint64_t path_generation() const { return path_generation_.load(); }
    std::size_t max_datagram_size() const { return max_datagram_size_.load(); }

    // Strand.
    Phase phase() const { return phase_; }
    EndpointImpl& endpoint() { return *endpoint_; }
    bool is_server() const { return is_server_; }
    const Route& route() const { return route_; }
    const std::vector<std::string>& own_cids() const { return cids_; }
    std::function<void(ConnCore&)> on_established;  // handshake confirmed
    std::function<void(ConnCore&)> on_ended;        // closed for good (before removal)
    void set_failure_prefix(std::string p) { failure_prefix_ = std::move(p); }

    ngtcp2_conn* native() { return conn_; }
    TlsLink& tls_link() { return tls_; }

private:
    friend struct Callbacks;

    Status setup_tls();
    void established();
    // Closes after the ngtcp2 call `call` (its name, for the close text) failed with `liberr`.
    void fail_transport(const char* call, int liberr);
    void enter_closed(CloseInfo info);
    // The end of a live connection: with `sent`, our CONNECTION_CLOSE goes out and is repeated
    // for every packet the peer still sends (closing); without, the peer closed and we wait
    // quietly (draining). Either way for three PTOs.
    void start_closing_period(CloseInfo info, const ngtcp2_connection_close_error* sent);
    void finish_closing_period();
    void send_close_packet();
    void arm_timer();
    void on_timer();
    // When our outstanding packets have waited too long for any answer (TransportConfig::
    // unanswered_limit, at least a few PTOs), or never while nothing is outstanding.
    std::uint64_t unanswered_deadline() const;
    // Ends the connection once that deadline has passed.
    bool end_if_unanswered(std::uint64_t now);
    // Our packets wait for an answer from `ts` on (the peer is asked often meanwhile).
    void start_waiting(std::uint64_t ts);
    // A packet of the peer was taken at `ts`; `brought_stream_data`: it carried stream data
    // that did not end its stream.
    void peer_heard(std::uint64_t ts, bool brought_stream_data);
    // The keep-alive this moment asks for: short while our packets wait for an answer or while
    // the peer is in the middle of sending, else the configured interval.
    void update_keep_alive();
    // ngtcp2's keep-alive: a PING after this long without a packet in or out (0: none).
    void set_keep_alive(std::chrono::milliseconds interval);
    // Sending, in the order flush() does it: choose the stream whose data goes next, write one
    // packet (that stream's data and whatever the connection itself must say), and gather the
    // packets into one GSO send of equal segments.
    enum class PacketResult { written, try_next, nothing, failed };
    struct GsoBatch {
        std::uint8_t* data = nullptr;
        std::size_t used = 0;     // bytes of the packets gathered so far
        std::size_t segment = 0;  // size of each (the last may be shorter)
        std::size_t packets = 0;
    };
    StreamState* next_stream_to_send();
    void rotate_send_queue(StreamState& s);
    PacketResult write_packet(StreamState* s, std::uint8_t* dest, std::size_t room, std::uint64_t ts,
                              std::size_t& written, int& failure);
    // False once the socket takes no more (the rest waits until it drains).
    bool add_to_batch(GsoBatch& batch, std::size_t n, std::size_t max_packets);
    void send_batch(GsoBatch& batch);
    void transmit(const std::uint8_t* data, std::size_t len, std::size_t segment);
    void wait_writable();

    inline StreamState* find_stream(std::int64_t id);
    std::shared_ptr<StreamState> new_stream(std::int64_t id, bool local);
    StreamPair make_pair(const std::shared_ptr<StreamState>& st, std::shared_ptr<ConnectionImpl> handle);
    inline void queue_send(StreamState& s);
    void take_pending_write(StreamState& s);
    std::size_t append(StreamState& s, std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> take_chunk();
    bool has_spare_chunk() const { return !spare_chunks_.empty(); }
    void recycle(std::vector<std::uint8_t>&& chunk);
    bool complete_read(StreamState& s, std::span<std::uint8_t> buf, Completion<Result<std::size_t>>& done);
    // What a read into `buf` gives without waiting; nothing when it would wait.
    std::optional<Result<std::size_t>> read_now(StreamState& s, std::span<std::uint8_t> buf);
    // Consumes up to `max` buffered bytes from the front, copied to `copy_to` unless null; how many.
    std::size_t take_chunks(StreamState& s, std::size_t max, std::uint8_t* copy_to);
    void deliver(StreamState& s);
    void deliver_ready();
    void consumed(StreamState& s, std::uint64_t n);
    void fail_stream_ops(StreamState& s, const Error& e);
    Error send_error(const StreamState& s) const;
    void serve_open_waiters();
    Error lost_error() const;
    std::size_t unsent_vecs(StreamState& s, ngtcp2_vec* v, std::size_t max, std::uint64_t limit);
    void on_acked(StreamState& s, std::uint64_t offset, std::uint64_t len);

    std::shared_ptr<EndpointImpl> endpoint_;
    Route route_;
    bool is_server_;
    std::uint64_t stable_id_;
    Phase phase_ = Phase::handshaking;

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    TlsLink tls_;
    ngtcp2_path_storage path_{};
    std::vector<std::string> cids_;  // our connection IDs, as routed by the endpoint

    asio::steady_timer timer_;
    std::uint64_t timer_expiry_ = UINT64_MAX;
    bool timer_armed_ = false;
    bool flush_scheduled_ = false;
    std::uint64_t credit_since_flush_ = 0;  // bytes read by the application since the last flush
    std::uint64_t credit_flush_step_ = 0;   // ... that ask for a flush of their own
    bool tx_blocked_ = false;
    std::uint64_t last_rx_ns_ = 0;        // when the peer's last packet was taken
    std::uint64_t waiting_since_ns_ = 0;  // our first packet after it (0: none since)
    // The peer is in the middle of sending: its last stream data came at last_stream_rx_ns_ and
    // no packet has come after a pause since. A receiver has nothing of its own waiting for an
    // answer, so without this a sender that died would only be noticed after the next idle
    // keep-alive.
    bool peer_sending_ = false;
    std::uint64_t last_stream_rx_ns_ = 0;
    bool stream_data_in_packet_ = false;  // set by the stream-data callback of the packet being read
    std::chrono::milliseconds keep_alive_now_{-1};
    // To a peer on this machine or through a relay: the datagram size its route carries, at most
    // what the peer allows (0: the size path MTU discovery has confirmed).
    std::size_t local_datagram_ = 0;
    std::vector<std::uint8_t> tx_buf_;
    std::vector<std::uint8_t> close_packet_;

    std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::int64_t> sendq_;
    std::vector<std::shared_ptr<StreamState>> ready_reads_;
    std::deque<std::shared_ptr<StreamState>> incoming_;
    using StreamWaiters = std::list<std::pair<Completion<Result<StreamPair>>, std::shared_ptr<ConnectionImpl>>>;
    StreamWaiters open_waiters_;
    StreamWaiters accept_waiters_;
    std::list<Completion<CloseInfo>> close_waiters_;
    std::string failure_prefix_;
    bool has_handle_ = false;
    std::uint64_t closing_deadline_ = 0;
    std::uint64_t timer_generation_ = 0;
    std::vector<std::uint8_t> pending_tx_;
    // Emptied stream buffers kept for reuse: fresh ones cost an allocation and page faults each.
    std::vector<std::vector<std::uint8_t>> spare_chunks_;
    std::size_t pending_tx_segment_ = 0;

    mutable std::mutex info_mu_;  // guards the fields read from other threads
    std::optional<CloseInfo> close_info_;
    NodeId remote_id_{};
    std::string alpn_;
    bool handshake_done_ = false;
    std::atomic<std::uint64_t> path_generation_{0};
    std::atomic<std::size_t> max_datagram_size_{0};  // largest datagram the path has carried so far
};

}  // namespace detail

// The application's handle on a connection: the connection closes when the last one goes.
class ConnectionImpl {
public:
    // Made on the strand.
    ConnectionImpl(std::shared_ptr<detail::ConnCore> c, detail::Strand s) : core(std::move(c)), strand(std::move(s)) {
        core->set_has_handle(true);
    }
    ~ConnectionImpl();
    std::shared_ptr<detail::ConnCore> core;
    detail::Strand strand;
};

// Both halves of one stream share this; each half lets go of its own side.
class StreamImpl {
public:
    StreamImpl(std::shared_ptr<ConnectionImpl> conn, std::shared_ptr<detail::StreamState> state)
        : conn(std::move(conn)), state(std::move(state)), id(this->state->id) {}
    std::shared_ptr<ConnectionImpl> conn;
    std::shared_ptr<detail::StreamState> state;  // touched on the strand only
    std::uint64_t id;
    std::atomic<bool> send_done{false};  // finish() or reset() was called
    std::atomic<bool> recv_done{false};  // stop() was called or the end was read
};

// The endpoint core.
class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
public:
    EndpointImpl(asio::any_io_executor executor, EndpointOptions options, SecretKey key);
    ~EndpointImpl();

    detail::Strand strand;
    EndpointOptions options;
    SecretKey key;
    NodeId id;
    std::shared_ptr<detail::TlsCredentials> tls;
    std::vector<std::unique_ptr<detail::UdpSocket>> sockets;
    std::array<std::uint8_t, 32> reset_secret{};

    // Strand.
    void start();
    void register_cid(const std::string& cid, const std::shared_ptr<detail::ConnCore>& conn);
    void unregister_cid(const std::string& cid);
    void remove_connection(detail::ConnCore& conn);
    bool should_drop();
    void relay_send(const RelayUrl& url, const NodeId& to, const std::uint8_t* data, std::size_t len);
    // The synthetic address for the path through `url` to `peer`. A connection over that path
    // holds it (acquire when the connection is made, release when it is removed); frames from a
    // pair no connection holds only look it up, so a relay's traffic cannot grow the table.
    asio::ip::udp::endpoint acquire_relay_address(const RelayUrl& url, const NodeId& peer);
    std::optional<asio::ip::udp::endpoint> find_relay_address(const RelayUrl& url, const NodeId& peer) const;
    void release_relay_address(const RelayUrl& url, const NodeId& peer);
    void handle_released();
    // After the handle is gone: shuts down once no connection and no dial is left.
    void shut_down_if_unused();
    void shutdown(const std::string& why);
    bool is_shut_down() const { return shut_down_; }
    bool handle_alive() const { return handle_alive_; }

    void connect(Endpoint::DialTarget target, std::string alpn, detail::Completion<Result<Connection>> done);
    void accept(detail::Completion<Result<Connection>> done);
    void addresses_changed();

    // Relay links: `ready` runs once the link to `url` is open, or with the reason it is not.
    void ensure_relay(const RelayUrl& url, std::function<void(Status)> ready);

private:
    struct Dial;
    struct RelayLink {
        std::shared_ptr<RelayClient> client;
        bool connecting = false;
        std::vector<std::function<void(Status)>> waiters;
        std::optional<Error> last_error;
    };

    asio::awaitable<void> receive_loop(detail::UdpSocket* socket);
    std::shared_ptr<detail::ConnCore> route_packet(const detail::Route& via, const std::uint8_t* data, std::size_t len);
    void send_raw(const detail::Route& via, const std::uint8_t* data, std::size_t len);
    void send_retry(const detail::Route& via, const ngtcp2_pkt_hd& hd);
    void on_incoming_established(detail::ConnCore& conn);
    void relay_received(const RelayUrl& url, const NodeId& from, std::span<const std::uint8_t> datagram);
    void open_relay(const RelayUrl& url);

    // Looked up by string_view for every packet: a connection ID is longer than the short-string
    // buffer, so building a std::string each time would allocate.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::shared_ptr<detail::ConnCore>, CidHash, std::equal_to<>> by_cid_;
    std::set<std::shared_ptr<detail::ConnCore>> conns_;
    std::deque<std::shared_ptr<detail::ConnCore>> ready_incoming_;
    std::list<detail::Completion<Result<Connection>>> accept_waiters_;
    std::set<std::shared_ptr<Dial>> dials_;
    std::map<std::string, RelayLink> relays_;
    struct RelayPathName {
        std::uint64_t index = 0;
        std::size_t holders = 0;
    };
    std::map<std::pair<std::string, NodeId>, RelayPathName> relay_index_;
    std::uint64_t next_relay_index_ = 1;  // 0 is the local side of relay paths
    bool handle_alive_ = true;
    bool shut_down_ = false;
    detail::UdpSocket::ReceiveBatch rx_batch_;
    std::vector<std::shared_ptr<detail::ConnCore>> touched_;  // got packets in this wake-up of a receive loop

    friend class detail::ConnCore;
};

}  // namespace zerny::p2p
