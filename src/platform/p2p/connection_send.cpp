// Packets out: the queue of streams with data to send, one packet at a time from
// ngtcp2_conn_writev_stream, gathered into GSO batches as large as ngtcp2's pacing allows, and
// held while the socket would block.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/p2p/connection_internal.h"

namespace zerny::p2p::detail {

void ConnCore::transmit(const std::uint8_t* data, std::size_t len, std::size_t segment) {
    if (segment == 0) segment = len;
    if (route_.relay) {
        for (std::size_t off = 0; off < len; off += segment) {
            std::size_t n = std::min(segment, len - off);
            if (!endpoint_->should_drop()) endpoint_->relay_send(*route_.relay, route_.relay_peer, data + off, n);
        }
        return;
    }
    if (!route_.socket) return;
    if (endpoint_->options.drop_probability > 0) {
        for (std::size_t off = 0; off < len; off += segment) {
            std::size_t n = std::min(segment, len - off);
            if (!endpoint_->should_drop()) route_.socket->send(route_.remote, data + off, n, 0);
        }
        return;
    }
    auto sent = route_.socket->send(route_.remote, data, len, segment);
    if (sent == UdpSocket::SendResult::would_block) {
        // Keep the batch and send it when the socket drains, instead of losing it.
        pending_tx_.assign(data, data + len);
        pending_tx_segment_ = segment;
        tx_blocked_ = true;
        wait_writable();
    } else if (sent == UdpSocket::SendResult::failed) {
        // The datagrams are lost and QUIC sends their contents again. Datagrams too large for the
        // route (it changed under a connection to this machine) would be lost every time: from
        // now on the size every path carries.
        if (route_.socket->last_error() == EMSGSIZE && local_datagram_ > NGTCP2_MAX_UDP_PAYLOAD_SIZE)
            local_datagram_ = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
    }
}

void ConnCore::wait_writable() {
    route_.socket->when_writable([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->phase_ == Phase::closed || !self->route_.socket) {
            self->tx_blocked_ = false;
            return;
        }
        auto r = self->route_.socket->send(self->route_.remote, self->pending_tx_.data(), self->pending_tx_.size(),
                                           self->pending_tx_segment_);
        if (r == UdpSocket::SendResult::would_block) {
            self->wait_writable();
            return;
        }
        self->tx_blocked_ = false;
        self->pending_tx_.clear();
        self->flush();
    });
}

std::size_t ConnCore::unsent_vecs(StreamState& s, ngtcp2_vec* v, std::size_t max, std::uint64_t limit) {
    std::size_t n = 0;
    std::uint64_t pos = s.base_offset;
    std::uint64_t total = 0;
    for (auto& chunk : s.chunks) {
        std::uint64_t end = pos + chunk.size();
        if (end > s.sent_offset) {
            std::uint64_t start = std::max(pos, s.sent_offset);
            std::size_t from = static_cast<std::size_t>(start - pos);
            std::size_t len = chunk.size() - from;
            v[n].base = chunk.data() + from;
            v[n].len = len;
            total += len;
            if (++n == max || total >= limit) break;
        }
        pos = end;
    }
    return n;
}

StreamState* ConnCore::next_stream_to_send() {
    while (!sendq_.empty()) {
        StreamState* c = find_stream(sendq_.front());
        bool wants = c && !c->send_shut && !c->blocked && (c->unsent() > 0 || (c->fin_queued && !c->fin_sent));
        if (wants) {
            // Without connection credit only the end of a stream may go.
            if (c->unsent() > 0 && ngtcp2_conn_get_max_data_left(conn_) == 0) return nullptr;
            return c;
        }
        if (c) c->in_sendq = false;
        sendq_.pop_front();
    }
    return nullptr;
}

// Takes `s` off the front of the send queue, and puts it back at the end while it has more.
void ConnCore::rotate_send_queue(StreamState& s) {
    sendq_.pop_front();
    s.in_sendq = false;
    if (s.unsent() > 0 || (s.fin_queued && !s.fin_sent)) queue_send(s);
}

ConnCore::PacketResult ConnCore::write_packet(StreamState* s, std::uint8_t* dest, std::size_t room, std::uint64_t ts,
                                              std::size_t& written, int& failure) {
    ngtcp2_vec vec[16];
    std::size_t vcnt = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::uint64_t offered = 0;
    if (s) {
        sid = s->id;
        vcnt = unsent_vecs(*s, vec, 16, 64 * 1024);
        for (std::size_t i = 0; i < vcnt; ++i) offered += vec[i].len;
        if (s->fin_queued && offered == s->unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, room, &ndatalen, flags, sid, vec, vcnt, ts);
    if (s && ndatalen >= 0) {
        s->sent_offset += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == offered) s->fin_sent = true;
    }
    if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        // The packet has room left: let the next stream fill it.
        if (s) rotate_send_queue(*s);
        return PacketResult::try_next;
    }
    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        s->in_sendq = false;
        sendq_.pop_front();
        return PacketResult::try_next;
    }
    if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // The peer stopped the stream; ngtcp2 has reset it for us.
        s->send_shut = true;
        s->in_sendq = false;
        sendq_.pop_front();
        if (s->write_op) {
            auto done = std::move(s->write_op);
            s->write_op = {};
            done(send_error(*s));
        }
        return PacketResult::try_next;
    }
    if (nwrite < 0) {
        failure = static_cast<int>(nwrite);
        return PacketResult::failed;
    }
    if (nwrite == 0) return PacketResult::nothing;
    // One packet per stream per turn keeps many streams fair.
    if (s) rotate_send_queue(*s);
    written = static_cast<std::size_t>(nwrite);
    return PacketResult::written;
}

bool ConnCore::add_to_batch(GsoBatch& batch, std::size_t n, std::size_t max_packets) {
    if (batch.packets > 0 && n > batch.segment) {
        // GSO needs equal segments (the last may be shorter): start a new batch with this one.
        std::size_t start = batch.used;
        transmit(batch.data, batch.used, batch.segment);
        std::memmove(batch.data, batch.data + start, n);
        batch.used = n;
        batch.segment = n;
        batch.packets = 1;
    } else {
        if (batch.packets == 0) batch.segment = n;
        batch.used += n;
        ++batch.packets;
    }
    if (tx_blocked_) return false;
    if (n < batch.segment || batch.packets == max_packets) {
        send_batch(batch);
        if (tx_blocked_) return false;
    }
    return true;
}

void ConnCore::send_batch(GsoBatch& batch) {
    if (batch.used > 0) transmit(batch.data, batch.used, batch.segment);
    batch.used = 0;
    batch.packets = 0;
}

void ConnCore::flush() {
    credit_since_flush_ = 0;
    deliver_ready();
    if (phase_ != Phase::handshaking && phase_ != Phase::established) return;
    if (tx_blocked_) return;
    auto ts = now_ns();
    // Packets are written at the path's current size, but each gets the room of the largest
    // datagram we build: ngtcp2 writes a path MTU probe (larger than the current size) only into
    // a buffer that holds it, and with too small a buffer discovery would never start.
    std::size_t mtu = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
    std::size_t room = kMaxPacket;
    if (local_datagram_ > 0) {
        mtu = room = local_datagram_;
        // ngtcp2 makes none larger than the peer allows.
        if (auto* peer = ngtcp2_conn_get_remote_transport_params(conn_); peer && peer->max_udp_payload_size)
            mtu = std::min<std::size_t>(mtu, peer->max_udp_payload_size);
    }
    max_datagram_size_.store(mtu);
    std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / mtu, 1,
                                                   std::min(kMaxBatch, tx_buf_.size() / room));
    if (route_.relay) max_pkts = std::min<std::size_t>(max_pkts, 16);
    GsoBatch batch{tx_buf_.data()};
    std::size_t total_pkts = 0;
    bool more = false;
    for (;;) {
        std::size_t n = 0;
        int failure = 0;
        auto result = write_packet(next_stream_to_send(), batch.data + batch.used, room, ts, n, failure);
        if (result == PacketResult::try_next) continue;
        if (result == PacketResult::failed) {
            send_batch(batch);
            fail_transport("ngtcp2_conn_writev_stream", failure);
            return;
        }
        if (result == PacketResult::nothing) break;
        ++total_pkts;
        if (!add_to_batch(batch, n, max_pkts)) break;
        if (total_pkts >= max_pkts) {
            more = !sendq_.empty();
            break;
        }
    }
    if (!tx_blocked_) send_batch(batch);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (waiting_since_ns_ == 0 && total_pkts > 0) {
        // From the first packet after the peer's last one, a silent peer is being waited for.
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        if (cs.bytes_in_flight > 0) start_waiting(ts);
    }
    if (more && !tx_blocked_) {
        // A full burst left and data waits: the next burst is tried from a fresh turn of the strand
        // (packets that arrived meanwhile go first). ngtcp2 refuses it while its pacing says wait,
        // and only then the timer takes over, which saves re-arming it for every burst.
        schedule_flush();
        return;
    }
    arm_timer();
}

}  // namespace zerny::p2p::detail
