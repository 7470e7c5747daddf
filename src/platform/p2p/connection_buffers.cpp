// A stream's bytes: the send buffer that keeps what was written until the peer acknowledged it,
// the receive buffer whose credit goes back to the peer as the application reads, and waking the
// reader or writer that waits on either.
#include <algorithm>
#include <cstring>

#include "platform/p2p/connection_internal.h"

namespace zerny::p2p::detail {

namespace {

constexpr std::uint64_t kSendBuffer = 1024 * 1024;  // per stream, written but not yet acknowledged
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kSpareChunks = 32;  // per connection, 2 MiB at most

}  // namespace

int Callbacks::recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t datalen, void* user_data,
                                void* stream_user_data) {
    auto* c = core_of(user_data);
    if (datalen > 0 && !(flags & NGTCP2_STREAM_DATA_FLAG_FIN)) c->stream_data_in_packet_ = true;
    auto* s = static_cast<StreamState*>(stream_user_data);
    if (!s) s = c->find_stream(stream_id);
    if (!s || s->recv_stopped) {
        // Nobody reads it any more: give the credit straight back.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
        ngtcp2_conn_extend_max_offset(conn, datalen);
        return 0;
    }
    std::size_t used = 0;
    if (s->read_op && s->recv_buffered == 0 && datalen > 0) {
        // Straight into the waiting reader's buffer; the read completes once the whole batch
        // of packets is in, so that a reader wakes once per batch rather than per packet.
        used = std::min(datalen, s->read_buf.size() - s->read_filled);
        std::memcpy(s->read_buf.data() + s->read_filled, data, used);
        s->read_filled += used;
        c->consumed(*s, used);
    }
    if (used < datalen) {
        std::size_t rest = datalen - used;
        auto* back = s->recv_chunks.empty() ? nullptr : &s->recv_chunks.back();
        if (back && back->capacity() - back->size() < rest && back->capacity() < kChunkSize &&
            back->size() + rest <= kChunkSize) {
            // A buffer sized to what came so far grows (up to a chunk) as more comes, so a
            // peer's many small unread streams cost what they sent, not a chunk each.
            back->reserve(std::min(kChunkSize, std::max(back->capacity() * 2, back->size() + rest)));
        } else if (!back || back->capacity() - back->size() < rest) {
            if (rest <= kChunkSize && c->has_spare_chunk()) {
                s->recv_chunks.push_back(c->take_chunk());
            } else {
                s->recv_chunks.emplace_back();
                s->recv_chunks.back().reserve(rest);
            }
        }
        auto& last = s->recv_chunks.back();
        last.insert(last.end(), data + used, data + datalen);
        s->recv_buffered += rest;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
    if (s->read_op && !s->read_ready) {
        s->read_ready = true;
        c->ready_reads_.push_back(c->streams_.at(stream_id));
    }
    return 0;
}

int Callbacks::acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t datalen, void* user_data, void* stream_user_data) {
    auto* c = core_of(user_data);
    auto* s = static_cast<StreamState*>(stream_user_data);
    if (!s) s = c->find_stream(stream_id);
    if (s) c->on_acked(*s, offset, datalen);
    return 0;
}

int Callbacks::extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                                      void* stream_user_data) {
    auto* c = core_of(user_data);
    auto* s = static_cast<StreamState*>(stream_user_data);
    if (!s) s = c->find_stream(stream_id);
    if (s && s->blocked) {
        s->blocked = false;
        c->queue_send(*s);
    }
    return 0;
}

// ---- send side ----

std::size_t ConnCore::append(StreamState& s, std::span<const std::uint8_t> data) {
    std::size_t room = static_cast<std::size_t>(kSendBuffer - std::min(kSendBuffer, s.buffered()));
    std::size_t n = std::min(room, data.size());
    std::size_t done = 0;
    if (!s.chunks.empty()) {
        // Filling spare capacity never moves the bytes ngtcp2 may still point at.
        auto& last = s.chunks.back();
        std::size_t spare = last.capacity() - last.size();
        std::size_t take = std::min(spare, n);
        last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        done = take;
    }
    while (done < n) {
        // Fixed-size pieces stay below malloc's mmap threshold, so big writes do not cost page faults.
        std::size_t take = std::min(n - done, kChunkSize);
        std::vector<std::uint8_t> chunk = take_chunk();
        chunk.insert(chunk.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                     data.begin() + static_cast<std::ptrdiff_t>(done + take));
        s.chunks.push_back(std::move(chunk));
        done += take;
    }
    s.end_offset += n;
    return n;
}

std::vector<std::uint8_t> ConnCore::take_chunk() {
    if (spare_chunks_.empty()) {
        std::vector<std::uint8_t> chunk;
        chunk.reserve(kChunkSize);
        return chunk;
    }
    auto chunk = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
    return chunk;
}

void ConnCore::recycle(std::vector<std::uint8_t>&& chunk) {
    if (chunk.capacity() != kChunkSize || spare_chunks_.size() >= kSpareChunks) return;
    chunk.clear();
    spare_chunks_.push_back(std::move(chunk));
}

void ConnCore::write(const StreamRef& s, std::span<const std::uint8_t> data, Completion<Result<std::size_t>> done) {
    if (s->send_reset || s->fin_queued || s->send_shut || s->stop_code || phase_ != Phase::established) {
        done(send_error(*s));
        return;
    }
    if (data.empty()) {
        done(std::size_t{0});
        return;
    }
    if (s->write_op) {
        done(Error("another write is in progress on this stream"));
        return;
    }
    if (s->buffered() < kSendBuffer) {
        std::size_t n = append(*s, data);
        queue_send(*s);
        done(n);
        return;
    }
    s->write_op = std::move(done);
    s->write_data = data;
    s->write_op.on_cancel([weak = std::weak_ptr<StreamState>(s)] {
        auto st = weak.lock();
        if (!st || !st->write_op) return;
        auto d = std::move(st->write_op);
        st->write_op = {};
        d(cancelled_error());
    });
}

void ConnCore::take_pending_write(StreamState& s) {
    if (!s.write_op) return;
    // Wake the writer for a worthwhile amount of room, not for every acknowledgement.
    std::uint64_t room = kSendBuffer - std::min(kSendBuffer, s.buffered());
    if (room < std::min<std::uint64_t>(s.write_data.size(), kSendBuffer / 4)) return;
    std::size_t n = append(s, s.write_data);
    auto done = std::move(s.write_op);
    s.write_op = {};
    queue_send(s);
    done(n);
}

void ConnCore::on_acked(StreamState& s, std::uint64_t offset, std::uint64_t len) {
    s.acked_offset = std::max(s.acked_offset, offset + len);
    while (!s.chunks.empty() && s.base_offset + s.chunks.front().size() <= s.acked_offset) {
        s.base_offset += s.chunks.front().size();
        recycle(std::move(s.chunks.front()));
        s.chunks.pop_front();
    }
    take_pending_write(s);
}

// ---- receive side ----

std::optional<Result<std::size_t>> ConnCore::read_now(StreamState& s, std::span<std::uint8_t> buf) {
    if (s.recv_stopped) return Result<std::size_t>(Error("stream was stopped"));
    if (s.recv_buffered > 0) return Result<std::size_t>(take_chunks(s, buf.size(), buf.data()));
    if (s.reset_code) return Result<std::size_t>(Error("stream reset by peer with code " + std::to_string(*s.reset_code)));
    if (s.recv_fin) {
        s.read_to_end = true;
        return Result<std::size_t>(std::size_t{0});
    }
    if (s.closed) return Result<std::size_t>(Error("stream closed"));
    if (phase_ != Phase::established) return Result<std::size_t>(lost_error());
    return std::nullopt;
}

bool ConnCore::complete_read(StreamState& s, std::span<std::uint8_t> buf, Completion<Result<std::size_t>>& done) {
    auto r = read_now(s, buf);
    if (!r) return false;
    done(std::move(*r));
    return true;
}

std::size_t ConnCore::take_chunks(StreamState& s, std::size_t max, std::uint8_t* copy_to) {
    std::size_t n = 0;
    while (n < max && !s.recv_chunks.empty()) {
        auto& front = s.recv_chunks.front();
        std::size_t take = std::min(max - n, front.size() - s.recv_head);
        if (copy_to) std::memcpy(copy_to + n, front.data() + s.recv_head, take);
        n += take;
        s.recv_head += take;
        if (s.recv_head == front.size()) {
            recycle(std::move(front));
            s.recv_chunks.pop_front();
            s.recv_head = 0;
        }
    }
    s.recv_buffered -= n;
    consumed(s, n);
    return n;
}

std::optional<Result<std::size_t>> ConnCore::read_buffered(const StreamRef& s, std::span<std::uint8_t> buf) {
    if (s->read_op || buf.empty()) return std::nullopt;
    return read_now(*s, buf);
}

std::size_t ConnCore::peek_buffered(const StreamRef& s, std::span<std::span<const std::uint8_t>> pieces) const {
    if (s->read_op || s->recv_stopped) return 0;
    std::size_t n = 0;
    std::size_t head = s->recv_head;
    for (const auto& chunk : s->recv_chunks) {
        if (n == pieces.size()) break;
        if (chunk.size() > head) pieces[n++] = std::span<const std::uint8_t>(chunk.data() + head, chunk.size() - head);
        head = 0;
    }
    return n;
}

void ConnCore::take_buffered(const StreamRef& s, std::size_t n) {
    if (s->read_op || s->recv_stopped) return;
    take_chunks(*s, std::min<std::uint64_t>(n, s->recv_buffered), nullptr);
}

void ConnCore::read(const StreamRef& s, std::span<std::uint8_t> buf, Completion<Result<std::size_t>> done) {
    if (s->read_op) {
        done(Error("another read is in progress on this stream"));
        return;
    }
    if (buf.empty() && !s->recv_stopped && !s->reset_code && phase_ == Phase::established) {
        done(std::size_t{0});
        return;
    }
    if (complete_read(*s, buf, done)) return;
    s->read_op = std::move(done);
    s->read_buf = buf;
    s->read_filled = 0;
    s->read_op.on_cancel([weak = std::weak_ptr<StreamState>(s)] {
        auto st = weak.lock();
        if (!st || !st->read_op) return;
        auto d = std::move(st->read_op);
        st->read_op = {};
        if (st->read_filled > 0) {
            // Bytes already in the caller's buffer must not be lost.
            std::size_t n = st->read_filled;
            st->read_filled = 0;
            d(n);
            return;
        }
        d(cancelled_error());
    });
}

void ConnCore::deliver(StreamState& s) {
    if (!s.read_op) return;
    auto done = std::move(s.read_op);
    s.read_op = {};
    if (s.read_filled > 0) {
        std::size_t n = s.read_filled;
        s.read_filled = 0;
        done(n);
        return;
    }
    if (!complete_read(s, s.read_buf, done)) s.read_op = std::move(done);
}

void ConnCore::deliver_ready() {
    if (ready_reads_.empty()) return;
    auto ready = std::move(ready_reads_);
    ready_reads_.clear();
    for (auto& st : ready) {
        st->read_ready = false;
        deliver(*st);
    }
}

void ConnCore::consumed(StreamState& s, std::uint64_t n) {
    if (n == 0 || phase_ != Phase::established) return;
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    // ngtcp2 has new credit to announce after each half of the stream's start window read
    // (start_window), so a flush per small read would mostly send nothing: ask for one when the
    // reads since the last flush add up to a step (a quarter of that window).
    credit_since_flush_ += n;
    if (credit_since_flush_ >= credit_flush_step_) schedule_flush();
}

}  // namespace zerny::p2p::detail
