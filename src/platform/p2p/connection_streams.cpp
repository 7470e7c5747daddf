// A connection's streams: opening and accepting them, and how each one ends (finished, reset or
// stopped by either side, closed by ngtcp2).
#include <algorithm>

#include "platform/p2p/connection_internal.h"

namespace zerny::p2p::detail {

int Callbacks::stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
    auto* c = core_of(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
    auto st = c->new_stream(stream_id, false);
    ngtcp2_conn_set_stream_user_data(conn, stream_id, st.get());
    if (!c->accept_waiters_.empty()) {
        auto [done, handle] = std::move(c->accept_waiters_.front());
        c->accept_waiters_.pop_front();
        done(c->make_pair(st, std::move(handle)));
    } else {
        c->incoming_.push_back(st);
    }
    return 0;
}

int Callbacks::stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                            std::uint64_t app_error_code, void* user_data, void*) {
    auto* c = core_of(user_data);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto st = it->second;
    c->streams_.erase(it);
    StreamState& s = *st;
    s.closed = true;
    s.send_shut = true;
    // With no code of our own and no reset from the peer, a code on the close is the one the
    // peer stopped our send side with (ngtcp2 then reset it with that code for us).
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.send_reset && !s.recv_stopped &&
        !s.reset_code && !s.stop_code)
        s.stop_code = app_error_code;
    auto stopped = std::move(s.stopped_ops);
    s.stopped_ops.clear();
    for (auto& op : stopped) {
        if (s.stop_code) op(*s.stop_code);
        else op(Error("stream closed without being stopped"));
    }
    if (s.write_op) {
        auto done = std::move(s.write_op);
        s.write_op = {};
        done(c->send_error(s));
    }
    if (s.read_op && s.recv_buffered == 0 && !s.recv_fin && !s.reset_code && s.read_filled == 0) {
        auto done = std::move(s.read_op);
        s.read_op = {};
        done(Error("stream closed"));
    }
    c->deliver(s);
    if (!s.local) {
        // The peer gets its stream credit back only for streams that are out of the queue of
        // untaken ones, so that queue never holds more than the peer may open at once. One
        // ended both ways with nothing left to read is of no use to anyone: dropped at once.
        auto queued = std::find(c->incoming_.begin(), c->incoming_.end(), st);
        bool taken = queued == c->incoming_.end();
        bool nothing_to_read = s.reset_code || s.recv_buffered == 0;
        if (!taken && nothing_to_read) c->incoming_.erase(queued);
        if (taken || nothing_to_read) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    return 0;
}

int Callbacks::stream_reset(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                            void* user_data, void* stream_user_data) {
    auto* c = core_of(user_data);
    auto* s = static_cast<StreamState*>(stream_user_data);
    if (!s) s = c->find_stream(stream_id);
    if (!s) return 0;
    s->reset_code = app_error_code;
    // Unread data of a reset stream is dropped; its credit goes back to the connection.
    if (s->recv_buffered) ngtcp2_conn_extend_max_offset(conn, s->recv_buffered);
    s->recv_chunks.clear();
    s->recv_head = 0;
    s->recv_buffered = 0;
    c->deliver(*s);
    return 0;
}

int Callbacks::extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    core_of(user_data)->serve_open_waiters();
    return 0;
}

std::shared_ptr<StreamState> ConnCore::new_stream(std::int64_t id, bool local) {
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->local = local;
    streams_[id] = st;
    // The rest of the stream's window (start_window), announced with the stream's first packet
    // (its first bytes, or the answer to the peer's first).
    std::uint64_t window = endpoint_->options.transport.stream_receive_window;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, window - start_window(window));
    return st;
}

StreamPair ConnCore::make_pair(const std::shared_ptr<StreamState>& st, std::shared_ptr<ConnectionImpl> handle) {
    auto impl = std::make_shared<StreamImpl>(std::move(handle), st);
    return StreamPair{SendStream(impl), RecvStream(impl)};
}

void ConnCore::serve_open_waiters() {
    while (!open_waiters_.empty() && ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
        auto [done, handle] = std::move(open_waiters_.front());
        open_waiters_.pop_front();
        std::int64_t id = 0;
        if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
            done(Error("ngtcp2_conn_open_bidi_stream failed: " + ngtcp2_error_text(rv)));
            continue;
        }
        auto st = new_stream(id, true);
        ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
        done(make_pair(st, std::move(handle)));
    }
}

void ConnCore::open_bi(Completion<Result<StreamPair>> done, std::shared_ptr<ConnectionImpl> handle) {
    if (phase_ != Phase::established) {
        done(lost_error());
        return;
    }
    auto it = open_waiters_.insert(open_waiters_.end(), {std::move(done), std::move(handle)});
    it->first.on_cancel([weak = weak_from_this(), it] {
        auto self = weak.lock();
        if (!self) return;
        auto d = std::move(it->first);
        self->open_waiters_.erase(it);
        d(cancelled_error());
    });
    serve_open_waiters();
}

void ConnCore::accept_bi(Completion<Result<StreamPair>> done, std::shared_ptr<ConnectionImpl> handle) {
    if (!incoming_.empty()) {
        auto st = incoming_.front();
        incoming_.pop_front();
        if (st->closed && phase_ == Phase::established) {
            // Its credit was held back while it waited (see stream_close).
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
            schedule_flush();
        }
        done(make_pair(st, std::move(handle)));
        return;
    }
    if (phase_ != Phase::established) {
        done(lost_error());
        return;
    }
    auto it = accept_waiters_.insert(accept_waiters_.end(), {std::move(done), std::move(handle)});
    it->first.on_cancel([weak = weak_from_this(), it] {
        auto self = weak.lock();
        if (!self) return;
        auto d = std::move(it->first);
        self->accept_waiters_.erase(it);
        d(cancelled_error());
    });
}

Error ConnCore::send_error(const StreamState& s) const {
    if (s.stop_code) return Error("stream stopped by peer with code " + std::to_string(*s.stop_code));
    if (s.send_reset) return Error("stream was reset");
    if (phase_ != Phase::established) return lost_error();
    if (s.fin_queued) return Error("stream already finished");
    if (s.send_shut) return Error("stream stopped by peer");
    return Error("stream closed");
}

void ConnCore::finish(const StreamRef& s) {
    if (s->fin_queued || s->send_reset || s->send_shut || phase_ != Phase::established) return;
    s->fin_queued = true;
    queue_send(*s);
}

void ConnCore::reset(const StreamRef& s, std::uint64_t code) {
    if (s->send_reset || s->send_shut || s->closed || phase_ != Phase::established) return;
    if (s->fin_sent && s->acked_offset >= s->end_offset) return;  // everything already arrived
    ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
    s->send_reset = true;
    s->send_shut = true;
    if (s->write_op) {
        auto done = std::move(s->write_op);
        s->write_op = {};
        done(Error("stream was reset"));
    }
    schedule_flush();
}

void ConnCore::stopped(const StreamRef& s, Completion<Result<std::uint64_t>> done) {
    if (s->stop_code) {
        done(*s->stop_code);
        return;
    }
    if (s->closed) {
        done(Error("stream closed without being stopped"));
        return;
    }
    if (phase_ != Phase::established) {
        done(lost_error());
        return;
    }
    auto it = s->stopped_ops.insert(s->stopped_ops.end(), done);
    done.on_cancel([weak = std::weak_ptr<StreamState>(s), it] {
        auto st = weak.lock();
        if (!st) return;
        auto d = std::move(*it);
        st->stopped_ops.erase(it);
        d(cancelled_error());
    });
}

void ConnCore::stop(const StreamRef& s, std::uint64_t code) {
    if (s->recv_stopped || s->read_to_end) return;
    s->recv_stopped = true;
    if (phase_ == Phase::established && !s->closed) {
        ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
        if (s->recv_buffered) ngtcp2_conn_extend_max_offset(conn_, s->recv_buffered);
        schedule_flush();
    }
    s->recv_chunks.clear();
    s->recv_head = 0;
    s->recv_buffered = 0;
    deliver(*s);
}

void ConnCore::release_send(const StreamRef& s) {
    // A peer that stopped the stream already got a reset with its own code from ngtcp2.
    finish(s);
}

void ConnCore::release_recv(const StreamRef& s) {
    if (s->read_to_end || s->reset_code || s->recv_stopped) return;
    if (s->recv_fin && s->recv_buffered == 0) return;  // all data was read
    stop(s, 0);
}

void ConnCore::fail_stream_ops(StreamState& s, const Error& e) {
    if (s.write_op) {
        auto d = std::move(s.write_op);
        s.write_op = {};
        d(e);
    }
    if (s.read_op && s.recv_buffered == 0 && !s.recv_fin && s.read_filled == 0) {
        auto d = std::move(s.read_op);
        s.read_op = {};
        d(e);
    } else {
        deliver(s);
    }
    auto stopped = std::move(s.stopped_ops);
    s.stopped_ops.clear();
    for (auto& op : stopped) op(e);
}

}  // namespace zerny::p2p::detail
