// The application's handles: connections and the two halves of streams. Each call hops to the
// connection's strand and completes back on the caller's executor.
#include "platform/p2p/core.h"

namespace zerny::p2p {

using detail::Completion;
using detail::on_strand;

namespace {
// Errors for handles whose impl_ is empty, such as moved-from ones. They complete at once without
// touching any strand.
Error no_stream() { return Error("the stream is not open"); }
Error no_connection() { return Error("no connection"); }
}  // namespace

// This can run on any thread that drops the last handle, so the work is posted to the strand. The
// handler captures only core, which keeps core alive after this ConnectionImpl is gone. If the
// endpoint handle is alive, an application close with code 0 begins; otherwise abandon releases
// the connection at once with a matching local CloseInfo.
ConnectionImpl::~ConnectionImpl() {
    // The last handle is gone: nobody can use the connection any more.
    asio::post(strand, [core = core] {
        core->set_has_handle(false);
        if (core->endpoint().handle_alive()) {
            core->close_application(0, {}, CloseInfo::Kind::local);
        } else {
            // The endpoint is going away with it: say goodbye and free everything now.
            core->abandon(CloseInfo{CloseInfo::Kind::local, 0, {}, "closed locally with application code 0"});
        }
    });
}

// ---- SendStream ----

SendStream::SendStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

// The current impl_ moves into a temporary first, so its destructor releases the old send half on
// its strand before o's impl is taken over. The self-check stops a self-move from releasing the
// stream still held.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        SendStream old(std::move(*this));
        impl_ = std::move(o.impl_);
    }
    return *this;
}

// send_done is shared with finish and reset. exchange(true) lets only the first of them post work
// for the send side, so a finished or reset stream is not released again here. The handler copies
// impl_, so the StreamImpl lives until release_send has run.
SendStream::~SendStream() {
    if (!impl_ || impl_->send_done.exchange(true)) return;
    asio::post(impl_->conn->strand, [impl = impl_] { impl->conn->core->release_send(impl->state); });
}

// An empty handle reports 0.
std::uint64_t SendStream::id() const { return impl_ ? impl_->id : 0; }

// Only the span's pointer and size are captured, so the caller's bytes must stay valid until the
// awaited write completes. The result is the count core->write accepted, which write_all treats as
// possibly less than data.size().
asio::awaitable<Result<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> data) {
    if (!impl_) co_return no_stream();
    auto impl = impl_;
    auto op = [impl, data](Completion<Result<std::size_t>> done) {
        impl->conn->core->write(impl->state, data, std::move(done));
    };
    auto r = co_await on_strand<Result<std::size_t>>(impl->conn->strand, std::move(op));
    co_return r;
}

// Calls write_some until every byte is taken. For example, 100 bytes accepted as 60 and then 40
// take two calls. The first error is returned, and bytes already accepted stay written.
asio::awaitable<Status> SendStream::write_all(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto n = co_await write_some(data);
        if (!n) co_return std::move(n).error();
        data = data.subspan(*n);
    }
    co_return Status{};
}

// Unlike reset, a second finish is reported as an error. The flag is set before posting, so the
// destructor later posts no release_send.
Status SendStream::finish() {
    if (!impl_) return no_stream();
    if (impl_->send_done.exchange(true)) return Error("the stream was already finished or reset");
    asio::post(impl_->conn->strand, [impl = impl_] { impl->conn->core->finish(impl->state); });
    return {};
}

// Does nothing if the send side was already finished, reset or released; otherwise code is carried
// to core->reset on the strand.
void SendStream::reset(std::uint64_t code) {
    if (!impl_ || impl_->send_done.exchange(true)) return;
    asio::post(impl_->conn->strand, [impl = impl_, code] { impl->conn->core->reset(impl->state, code); });
}

// Waits on the strand and completes with whatever code or error core->stopped delivers.
asio::awaitable<Result<std::uint64_t>> SendStream::stopped() {
    if (!impl_) co_return no_stream();
    auto impl = impl_;
    auto op = [impl](Completion<Result<std::uint64_t>> done) { impl->conn->core->stopped(impl->state, std::move(done)); };
    auto r = co_await on_strand<Result<std::uint64_t>>(impl->conn->strand, std::move(op));
    co_return r;
}

// ---- RecvStream ----

RecvStream::RecvStream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

// Moves the old impl_ into a temporary so its destructor releases the old receive half before o's
// impl is taken over.
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        RecvStream old(std::move(*this));
        impl_ = std::move(o.impl_);
    }
    return *this;
}

// recv_done is shared with stop, so only one of them posts work for the receive side.
RecvStream::~RecvStream() {
    if (!impl_ || impl_->recv_done.exchange(true)) return;
    asio::post(impl_->conn->strand, [impl = impl_] { impl->conn->core->release_recv(impl->state); });
}

std::uint64_t RecvStream::id() const { return impl_ ? impl_->id : 0; }

// buf must stay valid until the read completes. read_exact treats a result of 0 as the end of the
// stream.
asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buf) {
    if (!impl_) co_return no_stream();
    auto impl = impl_;
    auto op = [impl, buf](Completion<Result<std::size_t>> done) {
        impl->conn->core->read(impl->state, buf, std::move(done));
    };
    auto r = co_await on_strand<Result<std::size_t>>(impl->conn->strand, std::move(op));
    co_return r;
}

// Either fills buf or fails. Asking for 10 bytes when the stream ends after 6 gives "stream ended
// early", and the 6 bytes stay in buf.
asio::awaitable<Status> RecvStream::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = co_await read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return Error("stream ended early");
        buf = buf.subspan(*n);
    }
    co_return Status{};
}

// A synchronous path that works only on the connection's strand. nullopt means an empty handle or
// the wrong thread, not an empty buffer.
std::optional<Result<std::size_t>> RecvStream::read_buffered(std::span<std::uint8_t> buf) {
    if (!impl_ || !impl_->conn->strand.running_in_this_thread()) return std::nullopt;
    return impl_->conn->core->read_buffered(impl_->state, buf);
}

// The highest offset the peer lets us send: bytes already sent plus ngtcp2's remaining stream
// credit. For example, sent_offset 1000 with 500 left gives 1500. A closed stream or a missing
// native connection gets no further credit, and calls off the strand give 0.
std::uint64_t SendStream::credit_limit() const {
    if (!impl_ || !impl_->conn->strand.running_in_this_thread()) return 0;
    const auto& s = *impl_->state;
    auto* conn = impl_->conn->core->native();
    if (s.closed || !conn) return s.sent_offset;
    return s.sent_offset + ngtcp2_conn_get_max_stream_data_left(conn, s.id);
}

// Returns 0 off the strand, the same value as an empty buffer.
std::size_t RecvStream::buffered() const {
    if (!impl_ || !impl_->conn->strand.running_in_this_thread()) return 0;
    return static_cast<std::size_t>(impl_->state->recv_buffered);
}

// Only on the strand. It fills pieces with views of buffered data without consuming them;
// take_buffered(n) then consumes n bytes.
std::size_t RecvStream::peek_buffered(std::span<std::span<const std::uint8_t>> pieces) const {
    if (!impl_ || !impl_->conn->strand.running_in_this_thread()) return 0;
    return impl_->conn->core->peek_buffered(impl_->state, pieces);
}

void RecvStream::take_buffered(std::size_t n) {
    if (!impl_ || !impl_->conn->strand.running_in_this_thread()) return;
    impl_->conn->core->take_buffered(impl_->state, n);
}

// Setting recv_done keeps the destructor from also posting release_recv.
void RecvStream::stop(std::uint64_t code) {
    if (!impl_ || impl_->recv_done.exchange(true)) return;
    asio::post(impl_->conn->strand, [impl = impl_, code] { impl->conn->core->stop(impl->state, code); });
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

// These getters call core directly without hopping to the strand. An empty handle gives 0 or empty
// defaults.
std::uint64_t Connection::stable_id() const { return impl_ ? impl_->core->stable_id() : 0; }
NodeId Connection::remote_node_id() const { return impl_ ? impl_->core->remote_node_id() : NodeId{}; }
std::string Connection::alpn() const { return impl_ ? impl_->core->alpn() : std::string(); }
PathSnapshot Connection::paths() const { return impl_ ? impl_->core->paths() : PathSnapshot{}; }
std::uint64_t Connection::path_generation() const { return impl_ ? impl_->core->path_generation() : 0; }
std::size_t Connection::max_datagram_size() const { return impl_ ? impl_->core->max_datagram_size() : 0; }
std::optional<CloseInfo> Connection::close_info() const {
    return impl_ ? impl_->core->close_info() : std::nullopt;
}

// core->open_bi receives impl along with the completion, and the result arrives back through
// on_strand.
asio::awaitable<Result<StreamPair>> Connection::open_bi() {
    if (!impl_) co_return no_connection();
    auto impl = impl_;
    auto op = [impl](Completion<Result<StreamPair>> done) { impl->core->open_bi(std::move(done), impl); };
    auto r = co_await on_strand<Result<StreamPair>>(impl->strand, std::move(op));
    co_return r;
}

asio::awaitable<Result<StreamPair>> Connection::accept_bi() {
    if (!impl_) co_return no_connection();
    auto impl = impl_;
    auto op = [impl](Completion<Result<StreamPair>> done) { impl->core->accept_bi(std::move(done), impl); };
    auto r = co_await on_strand<Result<StreamPair>>(impl->strand, std::move(op));
    co_return r;
}

// An empty handle completes at once with a local CloseInfo reading "no connection".
asio::awaitable<CloseInfo> Connection::closed() const {
    if (!impl_) co_return CloseInfo{CloseInfo::Kind::local, 0, {}, "no connection"};
    auto impl = impl_;
    auto op = [impl](Completion<CloseInfo> done) { impl->core->wait_closed(std::move(done)); };
    auto r = co_await on_strand<CloseInfo>(impl->strand, std::move(op));
    co_return r;
}

// reason is copied into a std::string because the string_view need not outlive the posted handler.
void Connection::close(std::uint64_t code, std::string_view reason) {
    if (!impl_) return;
    asio::post(impl_->strand, [impl = impl_, code, reason = std::string(reason)] {
        impl->core->close_application(code, reason, CloseInfo::Kind::local);
    });
}

}  // namespace zerny::p2p
