// The end of a connection: the texts of close reasons, failures that name the ngtcp2 call, the
// closing and draining periods, a peer that stopped answering, and waiting for the end.
#include <gnutls/gnutls.h>

#include <algorithm>

#include "common/outside_text.h"
#include "common/text.h"
#include "platform/p2p/connection_internal.h"

namespace zerny::p2p::detail {

namespace {

// A peer is given at least this many probe timeouts (PTOs) to answer before it counts as gone.
constexpr std::uint64_t kUnansweredProbes = 3;

// The reason is the peer's text and ends up in errors that are logged: shown cut and with its
// control characters escaped, so it cannot forge a line of its own.
std::string with_reason(std::string text, std::string_view reason) {
    if (!reason.empty()) text += " (" + outside_text(reason) + ")";
    return text;
}

std::string tls_alert_text(std::uint64_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : std::string());
}

}  // namespace

// What the peer's CONNECTION_CLOSE says, as a display text.
CloseInfo peer_close_info(const ngtcp2_connection_close_error& e) {
    CloseInfo info;
    info.code = e.error_code;
    info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        info.kind = CloseInfo::Kind::application;
        info.text = with_reason("closed by peer with application code " + std::to_string(e.error_code), info.reason);
        break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        info.kind = CloseInfo::Kind::idle_timeout;
        info.text = "timed out";
        break;
    default:
        info.kind = CloseInfo::Kind::transport;
        if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
            info.text = "the peer refused the handshake: " + tls_alert_text(e.error_code - NGTCP2_CRYPTO_ERROR);
        } else if (e.error_code == NGTCP2_NO_ERROR) {
            info.text = with_reason("closed by peer", info.reason);
        } else {
            info.text = with_reason("closed by peer with transport error " + hex_number(e.error_code), info.reason);
        }
        break;
    }
    return info;
}

void ConnCore::fail_transport(const char* call, int liberr) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    CloseInfo info;
    info.kind = CloseInfo::Kind::transport;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
        info.text = "handshake failed: " + (tls_.failure.empty() ? tls_alert_text(alert) : tls_.failure);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
        info.text = std::string(call) + " failed: " + ngtcp2_error_text(liberr);
    }
    info.code = e.error_code;
    start_closing_period(std::move(info), &e);
}

void ConnCore::close_application(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
    if (phase_ != Phase::handshaking && phase_ != Phase::established) return;
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_set_application_error(
        &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    CloseInfo info{kind, code, std::string(reason),
                   with_reason("closed locally with application code " + std::to_string(code), reason)};
    if (kind == CloseInfo::Kind::endpoint_gone) info.text = "the endpoint was closed";
    start_closing_period(std::move(info), &e);
}

void ConnCore::start_closing_period(CloseInfo info, const ngtcp2_connection_close_error* sent) {
    if (sent) {
        // Written before anyone hears of the end: ngtcp2 takes no packet after that.
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        close_packet_.resize(kMaxPacket);
        auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(),
                                                    sent, now_ns());
        close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    enter_closed(std::move(info));
    phase_ = sent ? Phase::closing : Phase::draining;
    if (sent) send_close_packet();
    closing_deadline_ = now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
}

void ConnCore::abandon(CloseInfo info) {
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::handshaking || phase_ == Phase::established) {
        // Tell the peer, so it does not keep a half-open connection until its idle timeout.
        close_application(0, {}, info.kind);
        std::lock_guard lock(info_mu_);
        close_info_ = info;
    } else {
        enter_closed(std::move(info));
    }
    endpoint_->remove_connection(*this);
}

void ConnCore::enter_closed(CloseInfo info) {
    {
        std::lock_guard lock(info_mu_);
        if (!close_info_) close_info_ = info;
        info = *close_info_;
    }
    if (phase_ == Phase::handshaking || phase_ == Phase::established) phase_ = Phase::closed;
    path_generation_.fetch_add(1);
    Error lost = lost_error();
    auto streams = streams_;
    for (auto& [id, st] : streams) fail_stream_ops(*st, lost);
    for (auto& st : incoming_) fail_stream_ops(*st, lost);
    auto opens = std::move(open_waiters_);
    open_waiters_.clear();
    for (auto& [done, handle] : opens) done(lost);
    auto accepts = std::move(accept_waiters_);
    accept_waiters_.clear();
    for (auto& [done, handle] : accepts) done(lost);
    auto closes = std::move(close_waiters_);
    close_waiters_.clear();
    for (auto& done : closes) done(info);
    if (on_ended) {
        auto cb = std::move(on_ended);
        on_ended = nullptr;
        cb(*this);
    }
}

void ConnCore::send_close_packet() {
    if (!close_packet_.empty()) transmit(close_packet_.data(), close_packet_.size(), 0);
}

void ConnCore::finish_closing_period() {
    phase_ = Phase::closed;
    endpoint_->remove_connection(*this);
}

Error ConnCore::lost_error() const {
    std::lock_guard lock(info_mu_);
    std::string text = close_info_ ? close_info_->text : "closed";
    return Error(text).context("connection lost");
}

// ---- a peer that stopped answering ----

std::uint64_t ConnCore::unanswered_deadline() const {
    if (phase_ != Phase::established || waiting_since_ns_ == 0) return UINT64_MAX;
    auto limit = endpoint_->options.transport.unanswered_limit;
    if (limit.count() <= 0) return UINT64_MAX;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    if (cs.bytes_in_flight == 0) return UINT64_MAX;  // nothing waits for an answer
    // Slow paths get their probes' worth of time; ngtcp2 sends no probes for a keep-alive PING, so
    // the time is counted here and not in fired PTOs.
    std::uint64_t wait = std::max(static_cast<std::uint64_t>(std::chrono::nanoseconds(limit).count()),
                                  kUnansweredProbes * ngtcp2_conn_get_pto(conn_));
    return waiting_since_ns_ + wait;
}

bool ConnCore::end_if_unanswered(std::uint64_t now) {
    if (now < unanswered_deadline()) return false;
    // Our packets have waited that long, the peer was asked again and again, and not one packet
    // came from it: it went away without a word (killed, cable pulled for good). Said now, so
    // that a reconnect starts within seconds rather than after the idle timeout. No
    // CONNECTION_CLOSE, as for the idle timeout: nobody would hear it.
    auto tenths = (now - last_rx_ns_) / 100'000'000;
    std::string text = "timed out (no answer for " + std::to_string(tenths / 10) + "." +
                       std::to_string(tenths % 10) + " s)";
    enter_closed(CloseInfo{CloseInfo::Kind::idle_timeout, 0, {}, text});
    endpoint_->remove_connection(*this);
    return true;
}

void ConnCore::start_waiting(std::uint64_t ts) {
    waiting_since_ns_ = ts;
    update_keep_alive();
}

void ConnCore::peer_heard(std::uint64_t ts, bool brought_stream_data) {
    waiting_since_ns_ = 0;  // the peer is there
    if (brought_stream_data) {
        peer_sending_ = true;
        last_stream_rx_ns_ = ts;
    } else if (peer_sending_) {
        // A packet after a pause in the peer's data (the answer to our ask into the pause, or
        // the peer's own keep-alive): the stream is merely quiet, as a long poll or a browser's
        // idle connection is, and the configured interval serves again.
        auto ask = endpoint_->options.transport.unanswered_ask_interval;
        if (ts - last_stream_rx_ns_ > static_cast<std::uint64_t>(std::chrono::nanoseconds(ask).count()))
            peer_sending_ = false;
    }
    update_keep_alive();
}

void ConnCore::update_keep_alive() {
    // ngtcp2 has no call that sends a PING; its keep-alive does, after the given time without a
    // packet in or out. Shortened while we wait for an answer, it asks as often as the end of an
    // outage needs; shortened while the peer is sending, a pause in its data is asked into at
    // once, so that a sender that died is waited for (and given up) as one we sent to would be.
    // (A sender whose congestion window is full of lost data gets no keep-alive from ngtcp2; its
    // peer's asks and its own probes serve then.)
    const auto& t = endpoint_->options.transport;
    auto want = t.keep_alive_interval;
    auto ask = t.unanswered_ask_interval;
    if ((waiting_since_ns_ != 0 || peer_sending_) && ask.count() > 0 && phase_ == Phase::established)
        want = t.keep_alive_interval.count() > 0 ? std::min(ask, t.keep_alive_interval) : ask;
    if (want != keep_alive_now_) set_keep_alive(want);
}

void ConnCore::wait_closed(Completion<CloseInfo> done) {
    if (auto info = close_info()) {
        done(*info);
        return;
    }
    auto it = close_waiters_.insert(close_waiters_.end(), done);
    done.on_cancel([weak = weak_from_this(), it] {
        auto self = weak.lock();
        if (!self) return;
        auto d = std::move(*it);
        self->close_waiters_.erase(it);
        d(CloseInfo{CloseInfo::Kind::local, 0, {}, "operation cancelled"});
    });
}

}  // namespace zerny::p2p::detail
