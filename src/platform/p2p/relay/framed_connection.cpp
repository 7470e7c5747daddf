/*
 * Runs one framed relay link. Callers queue encoded frames, and a single writer coroutine started
 * by start() sends them in batches while close and close_after move the link from open through
 * closing to closed. Three timers set never to expire act as signals: wake_ rouses the writer,
 * closed_signal_ releases closed() waiters and linger_ limits a graceful close. queued_bytes_
 * tracks the bytes in queue_ so queue can keep to max_queued_bytes_. Reads go straight to the
 * FrameReader.
 */
#include "platform/p2p/relay/framed_connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "common/asio_tuple.h"

namespace zerny::p2p::relay {

namespace {
// A batch stops at 64 KiB, but a single larger frame is still sent alone.
constexpr std::size_t kWriteBatch = 64 * 1024;
}  // namespace

FramedConnection::FramedConnection(asio::any_io_executor executor, std::shared_ptr<SocketByteStream> stream,
                                   std::unique_ptr<FrameReader> reader, std::size_t max_queued_bytes)
    : executor_(executor),
      stream_(std::move(stream)),
      reader_(std::move(reader)),
      max_queued_bytes_(max_queued_bytes),
      wake_(executor, asio::steady_timer::time_point::max()),
      closed_signal_(executor, asio::steady_timer::time_point::max()),
      linger_(executor, asio::steady_timer::time_point::max()) {}

// The writer holds a shared_ptr to this object, so the destructor runs only after write_loop has
// ended.
FramedConnection::~FramedConnection() { stream_->close(); }

void FramedConnection::start() {
    asio::co_spawn(executor_, [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
}

// A frame is also refused while closing. With a limit of 1000 and 900 queued, a 200-byte frame is
// dropped and a 100-byte one accepted. Cancelling wake_ ends the writer's idle wait.
bool FramedConnection::queue(std::vector<std::uint8_t> frame) {
    if (state_ != State::open) return false;
    if (queued_bytes_ + frame.size() > max_queued_bytes_) return false;
    queued_bytes_ += frame.size();
    queue_.push_back(std::move(frame));
    wake_.cancel();
    return true;
}

// Calling this again does nothing. Cancelling wake_ lets the writer see the closed state,
// cancelling linger_ makes the linger handler get an error and skip its close, and cancelling
// closed_signal_ releases waiters.
void FramedConnection::close(std::string reason) {
    if (state_ == State::closed) return;
    if (reason_.empty()) reason_ = std::move(reason);
    state_ = State::closed;
    queue_.clear();
    queued_bytes_ = 0;
    stream_->close();
    wake_.cancel();
    linger_.cancel();
    closed_signal_.cancel();
}

// last_frame bypasses the max_queued_bytes_ check. Only the first close call's reason survives,
// since reason_ is set only while empty.
void FramedConnection::close_after(std::vector<std::uint8_t> last_frame, std::string reason,
                                   std::chrono::milliseconds linger) {
    if (state_ != State::open) return;
    if (reason_.empty()) reason_ = std::move(reason);
    if (!last_frame.empty()) {
        queued_bytes_ += last_frame.size();
        queue_.push_back(std::move(last_frame));
    }
    state_ = State::closing;
    wake_.cancel();
    // The linger counts from now, not from when the queue has drained: a peer that stops reading
    // would otherwise keep the write, and the connection, for ever.
    linger_.expires_after(linger);
    linger_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->close(self->reason_);
    });
}

// A cancel of closed_signal_ resumes waiters, which then re-check the state. If the awaiting
// coroutine itself was cancelled, it returns before the link is closed. self keeps the object
// alive across the wait.
asio::awaitable<void> FramedConnection::closed() {
    while (state_ != State::closed) {
        auto self = shared_from_this();
        co_await closed_signal_.async_wait(use_tuple);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
    }
}

// self keeps the object alive for the whole loop. While closing, the loop exits once the queue is
// empty. Resetting wake_'s expiry before each wait lets a later cancel wake it again.
asio::awaitable<void> FramedConnection::write_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> batch;
    while (state_ != State::closed) {
        if (queue_.empty()) {
            if (state_ == State::closing) break;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(use_tuple);
            continue;
        }
        // Several small frames go out in one write.
        batch.clear();
        // Frames are packed while they fit. For example, queued frames of 40, 30 and 10 KiB go out
        // as 40 alone and then 30 plus 10.
        while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= kWriteBatch)) {
            auto& f = queue_.front();
            batch.insert(batch.end(), f.begin(), f.end());
            queued_bytes_ -= f.size();
            queue_.pop_front();
        }
        // A failed write closes the link with the error's text, which drops whatever is still
        // queued.
        auto st = co_await stream_->write_all(batch);
        if (!st) {
            close(st.error().text());
            co_return;
        }
    }
    // Our side ends; the connection closes when the peer ends too or the linger runs out.
    if (state_ == State::closing) stream_->shutdown_send();
}

}  // namespace zerny::p2p::relay
