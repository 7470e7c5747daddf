// One UDP socket of an endpoint, with segmentation offload: GSO (UDP_SEGMENT) to send many QUIC
// packets in one call and GRO (UDP_GRO) to receive them the same way. Asio cannot pass control
// messages, so the socket is driven with non-blocking sendmsg/recvmsg on its native handle and
// Asio only waits for readiness. Used on its endpoint's strand only.
#pragma once

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"

namespace zerny::p2p::detail {

class UdpSocket {
public:
    static Result<std::unique_ptr<UdpSocket>> open(const asio::any_io_executor& executor,
                                                   const asio::ip::udp::endpoint& binding);

    const asio::ip::udp::endpoint& local() const { return local_; }
    asio::ip::udp::socket& socket() { return socket_; }

    enum class SendResult { sent, would_block, failed };
    // Sends `len` bytes as datagrams of `segment` bytes each (the last one may be shorter), in
    // one call when the kernel offers GSO.
    SendResult send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                    std::size_t segment);
    // The errno of the last send that answered failed (EMSGSIZE for a datagram the path or the
    // kernel cannot take, EHOSTUNREACH, ...).
    int last_error() const { return last_error_; }
    // Calls `ready` once the socket can take more (after a send answered would_block).
    void when_writable(std::function<void()> ready);

    struct Received {
        std::size_t len = 0;
        std::size_t segment = 0;  // size of each coalesced datagram (GRO); len when single
        asio::ip::udp::endpoint from;
    };
    // One non-blocking receive into `buf`; nothing when no datagram is waiting.
    std::optional<Received> receive(std::uint8_t* buf, std::size_t cap);

    // Room for the datagrams (GRO batches) that one receive_many call takes.
    class ReceiveBatch {
    public:
        ReceiveBatch(std::size_t slots, std::size_t slot_size);
        std::size_t capacity() const { return got_.size(); }
        const std::uint8_t* data(std::size_t i) const { return storage_.get() + i * slot_size_; }
        // What slot `i` got; len 0 for one that carried nothing usable (an unknown address family).
        const Received& at(std::size_t i) const { return got_[i]; }

    private:
        friend class UdpSocket;
        std::size_t slot_size_;
        // Left uninitialised: a page is only taken once a datagram reaches it.
        std::unique_ptr<std::uint8_t[]> storage_;
        std::vector<Received> got_;
        struct Native;
        std::shared_ptr<Native> native_;  // the kernel's headers for each slot
    };
    // Every waiting datagram the batch has room for, in one non-blocking call; how many slots it
    // filled. Fewer than the batch's capacity means nothing more was waiting: no further call is
    // needed to find the socket empty.
    std::size_t receive_many(ReceiveBatch& batch);

    void close();

    // The largest UDP payload a datagram to `to` may carry when `to` is an address of this
    // machine, whose route MTU (65536 on loopback) is then the whole path; 0 for any other peer,
    // whose path only probing can measure.
    static std::size_t local_path_payload(const asio::ip::udp::endpoint& to);

private:
    explicit UdpSocket(asio::ip::udp::socket s) : socket_(std::move(s)) {}
    SendResult send_one(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                        std::size_t segment);

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    bool gso_ = true;
    int last_error_ = 0;
    // Shared with the pending wait: a socket closed or destroyed while its wait is queued leaves
    // the handler something of its own to touch.
    struct WritableWait {
        bool waiting = false;
        std::vector<std::function<void()>> waiters;
    };
    std::shared_ptr<WritableWait> writable_ = std::make_shared<WritableWait>();
};

}  // namespace zerny::p2p::detail
