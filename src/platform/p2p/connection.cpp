// One QUIC connection over ngtcp2: making it (dial or accept, its TLS session and settings), the
// handshake, the connection IDs, packets in and the timer. The rest of ConnCore lives beside it:
// streams (connection_streams.cpp), their bytes (connection_buffers.cpp), packets out
// (connection_send.cpp) and the end of the connection (connection_close.cpp).
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>

#include "platform/p2p/connection_internal.h"
#include "platform/p2p/relay/relay_protocol.h"

namespace zerny::p2p::detail {

namespace {

constexpr std::size_t kCidLen = 18;
// Largest datagram to a peer on this machine. The route would take nearly 64 KiB, but past this
// size the gain is small while every loss and every ack then covers a large part of the window.
constexpr std::size_t kMaxLocalPacket = 16384;

std::atomic<std::uint64_t> next_stable_id{1};

std::string cid_key(const ngtcp2_cid& cid) {
    return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLen;
    randombytes_buf(cid.data, kCidLen);
    return cid;
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->native();
}

void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
}

}  // namespace

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string ngtcp2_error_text(int rv) { return ngtcp2_strerror(rv); }

int Callbacks::get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                     void* user_data) {
    auto* c = core_of(user_data);
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->endpoint_->reset_secret.data(),
                                                     c->endpoint_->reset_secret.size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    auto key = cid_key(*cid);
    c->cids_.push_back(key);
    c->endpoint_->register_cid(key, c->shared_from_this());
    return 0;
}

int Callbacks::remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto* c = core_of(user_data);
    auto key = cid_key(*cid);
    c->endpoint_->unregister_cid(key);
    std::erase(c->cids_, key);
    return 0;
}

int Callbacks::handshake_completed(ngtcp2_conn*, void* user_data) {
    // The listener has judged the dialler's key by now; the dialler waits for confirmation.
    auto* c = core_of(user_data);
    if (c->is_server_) c->established();
    return 0;
}

int Callbacks::handshake_confirmed(ngtcp2_conn*, void* user_data) {
    core_of(user_data)->established();
    return 0;
}

ngtcp2_callbacks Callbacks::table(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = random_bytes;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.extend_max_stream_data = extend_max_stream_data;
    return cb;
}

void Callbacks::settings_and_params(const ConnCore& c, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    const TransportConfig& t = c.endpoint_->options.transport;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // A handshake ends only through the idle timeout (silence) or a verdict; how long a dial
    // may take is its caller's decision.
    settings.handshake_timeout = UINT64_MAX;
    if (c.local_datagram_ > 0) {
        // A peer on this machine: the route's MTU is the whole path, so datagrams take that
        // size from the start (probing would stop at 1444 bytes anyway). A relay carries whole
        // datagrams as large as its frames: probing is pointless there. ngtcp2 sends no larger
        // datagram than the peer's transport parameters allow.
        settings.no_tx_udp_payload_size_shaping = 1;
        settings.max_tx_udp_payload_size = c.local_datagram_;
        settings.no_pmtud = 1;
    }
    ngtcp2_transport_params_default(&params);
    // Through a relay, a peer's datagram must fit the relay's frame.
    if (c.route_.relay) params.max_udp_payload_size = relay::kMaxDatagram;
    // The rest of each window is granted at once (start_window).
    params.initial_max_stream_data_bidi_local = start_window(t.stream_receive_window);
    params.initial_max_stream_data_bidi_remote = start_window(t.stream_receive_window);
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = start_window(t.connection_receive_window);
    // An endpoint that serves no protocol never accepts a stream, so its peers may open none.
    params.initial_max_streams_bidi =
        c.endpoint_->options.accept_protocols.empty() ? 0 : t.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.idle_timeout).count());
    params.active_connection_id_limit = 4;
}

ConnCore::ConnCore(std::shared_ptr<EndpointImpl> endpoint, Route route, bool is_server)
    : endpoint_(std::move(endpoint)),
      route_(std::move(route)),
      is_server_(is_server),
      stable_id_(next_stable_id.fetch_add(1)),
      timer_(endpoint_->strand) {
    tls_.ref.get_conn = conn_of_ref;
    tls_.ref.user_data = this;
    tls_.is_server = is_server;
    tx_buf_.resize(kMaxBatch * kMaxPacket);
    if (route_.relay) {
        local_datagram_ = relay::kMaxDatagram;
    } else {
        local_datagram_ = std::min(UdpSocket::local_path_payload(route_.remote), kMaxLocalPacket);
        if (local_datagram_ <= kMaxPacket) local_datagram_ = 0;
    }
    // ngtcp2 has new stream credit to announce once more than half of the start window was read
    // since it last did. A flush after each quarter read sends it at most a quarter later, however
    // the reads and other flushes fall.
    credit_flush_step_ = std::max<std::uint64_t>(1, start_window(endpoint_->options.transport.stream_receive_window) / 4);
    ngtcp2_path_storage_init(&path_, route_.local.data(), static_cast<ngtcp2_socklen>(route_.local.size()),
                             route_.remote.data(), static_cast<ngtcp2_socklen>(route_.remote.size()), nullptr);
}

ConnCore::~ConnCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
}

Result<std::shared_ptr<ConnCore>> ConnCore::dial(std::shared_ptr<EndpointImpl> endpoint, Route route,
                                                 const NodeId& peer, const std::string& alpn) {
    auto c = std::make_shared<ConnCore>(std::move(endpoint), std::move(route), false);
    c->tls_.expected_peer = peer;
    c->tls_.offered_alpn = alpn;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    Callbacks::settings_and_params(*c, settings, params);
    auto cb = Callbacks::table(false);
    ngtcp2_cid dcid = random_cid();
    ngtcp2_cid scid = random_cid();
    if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_.path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, c.get());
        rv != 0)
        return Error("ngtcp2_conn_client_new failed: " + ngtcp2_error_text(rv));
    if (auto st = c->setup_tls(); !st) return std::move(st).error();
    auto key = cid_key(scid);
    c->cids_.push_back(key);
    c->endpoint_->register_cid(key, c);
    return c;
}

Result<std::shared_ptr<ConnCore>> ConnCore::accept(std::shared_ptr<EndpointImpl> endpoint, Route route,
                                                   const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid) {
    auto c = std::make_shared<ConnCore>(std::move(endpoint), std::move(route), true);
    c->tls_.accepted_alpns = c->endpoint_->options.accept_protocols;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    Callbacks::settings_and_params(*c, settings, params);
    settings.token = hd.token;
    if (original_dcid) {
        params.original_dcid = *original_dcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }
    auto cb = Callbacks::table(true);
    ngtcp2_cid scid = random_cid();
    if (int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &c->path_.path, hd.version, &cb, &settings,
                                        &params, nullptr, c.get());
        rv != 0)
        return Error("ngtcp2_conn_server_new failed: " + ngtcp2_error_text(rv));
    if (auto st = c->setup_tls(); !st) return std::move(st).error();
    for (const auto& cid : {scid, hd.dcid}) {
        auto key = cid_key(cid);
        c->cids_.push_back(key);
        c->endpoint_->register_cid(key, c);
    }
    return c;
}

Status ConnCore::setup_tls() {
    auto s = is_server_ ? make_server_session(*endpoint_->tls, tls_) : make_client_session(*endpoint_->tls, tls_);
    if (!s) return std::move(s).error();
    session_ = *s;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    update_keep_alive();
    return {};
}

void ConnCore::set_keep_alive(std::chrono::milliseconds interval) {
    keep_alive_now_ = interval;
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, interval.count() > 0 ? static_cast<ngtcp2_duration>(
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count())
                                    : 0);
}

NodeId ConnCore::remote_node_id() const {
    std::lock_guard lock(info_mu_);
    return remote_id_;
}

std::string ConnCore::alpn() const {
    std::lock_guard lock(info_mu_);
    return alpn_;
}

std::optional<CloseInfo> ConnCore::close_info() const {
    std::lock_guard lock(info_mu_);
    return close_info_;
}

PathSnapshot ConnCore::paths() const {
    PathSnapshot snap;
    snap.paths.push_back(PathEntry{0, route_.shown()});
    std::lock_guard lock(info_mu_);
    if (handshake_done_ && !close_info_) snap.selected = 0;
    return snap;
}

void ConnCore::established() {
    if (phase_ != Phase::handshaking) return;
    phase_ = Phase::established;
    {
        std::lock_guard lock(info_mu_);
        if (tls_.peer) remote_id_ = *tls_.peer;
        alpn_ = tls_.alpn;
        handshake_done_ = true;
    }
    path_generation_.fetch_add(1);
    last_rx_ns_ = now_ns();
    // The rest of the connection's window (start_window); ngtcp2 has taken its transport
    // parameters by now on either side, and announces it with its next packet.
    std::uint64_t window = endpoint_->options.transport.connection_receive_window;
    ngtcp2_conn_extend_max_offset(conn_, window - start_window(window));
    schedule_flush();
    if (on_established) on_established(*this);
}

// ---- packets in ----

void ConnCore::receive_packet(const std::uint8_t* data, std::size_t len) {
    if (phase_ == Phase::closing) {
        send_close_packet();
        return;
    }
    if (phase_ != Phase::handshaking && phase_ != Phase::established) return;
    ngtcp2_pkt_info pi{};
    auto ts = now_ns();
    stream_data_in_packet_ = false;
    int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, len, ts);
    if (rv == 0) {
        last_rx_ns_ = ts;
        peer_heard(ts, stream_data_in_packet_);
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(conn_, &e);
        CloseInfo info = peer_close_info(e);
        if (phase_ == Phase::handshaking && info.kind == CloseInfo::Kind::application)
            info.text = "the peer closed during the handshake: " + info.text;
        start_closing_period(std::move(info), nullptr);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        enter_closed(CloseInfo{CloseInfo::Kind::transport, 0, {}, "the connection was dropped"});
        endpoint_->remove_connection(*this);
        return;
    }
    fail_transport("ngtcp2_conn_read_pkt", rv);
}

// ---- timer ----

void ConnCore::arm_timer() {
    std::uint64_t expiry;
    if (phase_ == Phase::closing || phase_ == Phase::draining) expiry = closing_deadline_;
    else if (phase_ == Phase::closed) return;
    else expiry = ngtcp2_conn_get_expiry(conn_);
    expiry = std::min(expiry, unanswered_deadline());
    if (expiry == UINT64_MAX) return;
    if (phase_ == Phase::established && (sendq_.empty() || ngtcp2_conn_get_cwnd_left(conn_) < kMaxPacket)) {
        // Nothing could leave now (no stream data waits, or the congestion window is full), so an
        // imminent deadline is the pacer's, which does not matter then, or one that a millisecond
        // later serves as well: wake at most once a millisecond instead of after every batch.
        const auto slack = std::chrono::nanoseconds(endpoint_->options.timing.timer_slack).count();
        expiry = std::max(expiry, now_ns() + std::uint64_t(slack));
    }
    // An earlier wake-up that is already set will re-check and re-arm; only move it earlier.
    if (timer_armed_ && expiry >= timer_expiry_) return;
    timer_expiry_ = expiry;
    timer_armed_ = true;
    std::uint64_t gen = ++timer_generation_;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([weak = weak_from_this(), gen](const std::error_code&) {
        auto self = weak.lock();
        if (!self || gen != self->timer_generation_) return;
        self->timer_armed_ = false;
        self->on_timer();
    });
}

void ConnCore::on_timer() {
    auto now = now_ns();
    if (phase_ == Phase::closing || phase_ == Phase::draining) {
        if (now >= closing_deadline_) finish_closing_period();
        else arm_timer();
        return;
    }
    if (phase_ == Phase::closed) return;
    if (end_if_unanswered(now)) return;
    if (now < ngtcp2_conn_get_expiry(conn_)) {
        arm_timer();
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(endpoint_->options.transport.idle_timeout).count();
        std::string text = phase_ == Phase::handshaking
                               ? "no answer from " + to_string(route_.shown()) + " within " + std::to_string(secs) + " s"
                               : "timed out (no packets for " + std::to_string(secs) + " s)";
        enter_closed(CloseInfo{CloseInfo::Kind::idle_timeout, 0, {}, text});
        endpoint_->remove_connection(*this);
        return;
    }
    if (rv != 0) {
        fail_transport("ngtcp2_conn_handle_expiry", rv);
        return;
    }
    flush();
}

}  // namespace zerny::p2p::detail
