// A link to one relay server: carries opaque datagrams (QUIC packets) to and from node identities
// registered at the same relay. The relay sees only ciphertext.
//
// The endpoint opens one link per relay URL and runs it on its own strand; every member below is
// called on, and every callback runs on, that executor. Letting go of the last handle closes the
// link. The wire format is described in relay_protocol.h.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "platform/p2p/endpoint.h"

namespace zerny::p2p {

// Time limits of a relay link.
struct RelayTiming {
    std::chrono::milliseconds handshake_timeout{10000};  // connect, upgrade and registration together
    std::chrono::milliseconds ping_interval{15000};      // a ping when this long has passed
    std::chrono::milliseconds silence_limit{45000};      // nothing heard this long: the link ends
    // How long an ending link waits for the relay to take what was queued and end its side too.
    std::chrono::milliseconds ending_linger{1000};
};

struct RelayClientOptions {
    RelayTiming timing;
    // A PEM file of extra trusted authorities for https relays (tests, private relays); the
    // system's trusted authorities always apply.
    std::string extra_ca_file;
    // Datagrams waiting for the relay connection beyond this are dropped.
    std::size_t max_queued_bytes = 1024 * 1024;
};

class RelayClient {
public:
    using Receiver = std::function<void(const NodeId& from, std::span<const std::uint8_t> datagram)>;

    // Connects to `url` ("http://host:port/" or "https://host:port/"), upgrades the HTTP/1.1
    // connection to the relay protocol and proves the key's identity by signing the relay's
    // challenge. Fails with a display text ("relay http://...: connection refused").
    static asio::awaitable<Result<std::shared_ptr<RelayClient>>> connect(asio::any_io_executor executor,
                                                                         RelayUrl url, SecretKey key);
    static asio::awaitable<Result<std::shared_ptr<RelayClient>>> connect(asio::any_io_executor executor,
                                                                         RelayUrl url, SecretKey key,
                                                                         RelayClientOptions options);
    virtual ~RelayClient() = default;

    virtual const RelayUrl& url() const = 0;
    // Queues a datagram for `to`. Never blocks: a full queue drops it (QUIC recovers), and so does
    // a datagram that is empty or longer than 16384 bytes (relay::kMaxDatagram).
    virtual void send(const NodeId& to, std::span<const std::uint8_t> datagram) = 0;
    // Where received datagrams go. Set once, before the first datagram can arrive matters not:
    // datagrams that arrive without a receiver are dropped.
    virtual void set_receiver(Receiver receiver) = 0;
    virtual bool is_open() const = 0;
    // Completes when the link has ended (relay gone, protocol error, close()).
    virtual asio::awaitable<void> closed() = 0;
    virtual void close() = 0;
    // Why the link ended ("relay closed the link: replaced by a newer registration", ...); empty
    // while open.
    virtual std::string close_reason() const = 0;
};

}  // namespace zerny::p2p
