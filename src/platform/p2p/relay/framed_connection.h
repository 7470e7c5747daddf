// One upgraded relay connection as both ends use it: frames read in order, frames queued for a
// single writer, and one way to end it.
//
// Everything runs on the executor given at construction, which must not run two handlers of this
// object at once (a strand, or an io_context with one thread).
#pragma once

#include "common/sleep.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/p2p/relay/relay_protocol.h"
#include "platform/p2p/relay/relay_stream.h"

namespace zerny::p2p::relay {

using zerny::sleep_for;  // the relay code pauses with the program's one pause

class FramedConnection : public std::enable_shared_from_this<FramedConnection> {
public:
    // `reader` may already hold bytes read past the HTTP head.
    FramedConnection(asio::any_io_executor executor, std::shared_ptr<SocketByteStream> stream,
                     std::unique_ptr<FrameReader> reader, std::size_t max_queued_bytes);
    ~FramedConnection();
    FramedConnection(const FramedConnection&) = delete;
    FramedConnection& operator=(const FramedConnection&) = delete;

    // Starts the writer; call once, after construction.
    void start();

    asio::awaitable<Result<Frame>> read_frame() { return reader_->read_frame(); }
    asio::awaitable<void> drain() { return reader_->drain(); }

    // Queues one encoded frame. False when it was dropped: the queue is full or the link is ending.
    bool queue(std::vector<std::uint8_t> frame);

    // Ends at once: pending reads and writes fail, queued frames are dropped. The first reason
    // given is the one kept.
    void close(std::string reason);
    // Sends what is queued and then `last_frame` (if not empty), then ends our side; the connection
    // closes when the peer ends too or `linger` after this call, whatever is still unsent (each end
    // gives its own from its timing). Reads go on meanwhile, so the owner can see
    // the peer's end.
    void close_after(std::vector<std::uint8_t> last_frame, std::string reason,
                     std::chrono::milliseconds linger);

    bool is_open() const { return state_ == State::open; }
    bool is_closed() const { return state_ == State::closed; }
    const std::string& close_reason() const { return reason_; }
    // Completes once the connection is closed.
    asio::awaitable<void> closed();

private:
    enum class State { open, closing, closed };
    asio::awaitable<void> write_loop();

    asio::any_io_executor executor_;
    std::shared_ptr<SocketByteStream> stream_;
    std::unique_ptr<FrameReader> reader_;
    std::size_t max_queued_bytes_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queued_bytes_ = 0;
    asio::steady_timer wake_;
    asio::steady_timer closed_signal_;
    asio::steady_timer linger_;
    State state_ = State::open;
    std::string reason_;
};


}  // namespace zerny::p2p::relay
