/*
 * Opens a relay link and keeps it running. connect parses the URL and runs open_relay_connection
 * under the handshake time limit. That step covers TCP, optional TLS, the HTTP upgrade, the signed
 * challenge answer and the wait for registered; the resulting FramedConnection is then wrapped in
 * a RelayLink and started. RelayLink sends by queueing send frames on that connection. Two
 * detached coroutines share the connection: read_loop hands deliver frames to the receiver and
 * answers pings, and keepalive_loop pings and ends a silent link. Both reach the link only through
 * a weak pointer, so releasing the link leaves them touching only the connection until it closes.
 */
#include "platform/p2p/relay/relay_client.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>

#include "common/asio_tuple.h"
#include "common/cloexec_socket.h"
#include "common/outside_text.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/within.h"
#include "platform/p2p/relay/framed_connection.h"
#include "platform/p2p/relay/relay_protocol.h"
#include "platform/p2p/relay/relay_stream.h"

namespace zerny::p2p {

namespace {

using namespace relay;


// Must be owned by a shared_ptr before start() is called, because start() takes
// shared_from_this().
class RelayLink final : public RelayClient, public std::enable_shared_from_this<RelayLink> {
public:
    RelayLink(asio::any_io_executor executor, RelayUrl url, std::shared_ptr<FramedConnection> conn,
              RelayTiming timing)
        : executor_(executor), url_(std::move(url)), conn_(std::move(conn)), timing_(timing) {}
    // Letting go ends the link the same gentle way as close(): datagrams already queued (a QUIC
    // close among them) still reach the relay.
    ~RelayLink() override { conn_->close_after({}, "relay link released", timing_.ending_linger); }

    void start() {
        // Stamped before the loops start so the first silence check measures from now; left at the
        // zero time point, the first ping wake-up would end the link at once.
        last_heard_ = std::chrono::steady_clock::now();
        conn_->start();
        // Weak pointers let the detached loops outlive the link without keeping it alive.
        std::weak_ptr<RelayLink> weak = shared_from_this();
        asio::co_spawn(executor_, read_loop(weak, conn_), asio::detached);
        asio::co_spawn(executor_, keepalive_loop(weak, conn_, timing_), asio::detached);
    }

    const RelayUrl& url() const override { return url_; }

    void send(const NodeId& to, std::span<const std::uint8_t> datagram) override {
        // Drops instead of failing, and keeps the frame payload (id plus datagram) within
        // kMaxFramePayload: at most 32 + 16384 bytes.
        if (datagram.empty() || datagram.size() > kMaxDatagram) return;
        conn_->queue(encode_frame(FrameType::send, {std::span<const std::uint8_t>(to), datagram}));
    }
    void set_receiver(Receiver receiver) override { receiver_ = std::move(receiver); }
    bool is_open() const override { return conn_->is_open(); }
    asio::awaitable<void> closed() override {
        // The local copy keeps the connection alive in this coroutine frame even if the link is
        // released while the caller waits.
        auto conn = conn_;
        co_await conn->closed();
    }
    void close() override { conn_->close_after({}, "relay link closed", timing_.ending_linger); }
    std::string close_reason() const override { return conn_->is_open() ? std::string() : conn_->close_reason(); }

private:
    // The loops hold the connection, not the link, so that letting go of the link ends them.
    static asio::awaitable<void> read_loop(std::weak_ptr<RelayLink> weak, std::shared_ptr<FramedConnection> conn) {
        // Runs until the connection is fully closed, including the linger after close(), so the
        // relay's own end can still be read.
        while (!conn->is_closed()) {
            auto frame = co_await conn->read_frame();
            // Any read failure, including the relay ending the stream or a frame over
            // kMaxFramePayload, ends the connection with the reader's error text.
            if (!frame) {
                conn->close(frame.error().text());
                co_return;
            }
            // While the link is ending, reading goes on only to see the relay's end of it.
            if (!conn->is_open()) continue;
            auto self = weak.lock();
            // The link is gone: keep reading so the connection can finish closing, but hand
            // nothing on.
            if (!self) continue;
            // Any frame, pong or otherwise, counts as a sign of life for keepalive_loop.
            self->last_heard_ = std::chrono::steady_clock::now();
            auto& p = frame->payload;
            switch (frame->type) {
            case FrameType::deliver: {
                // Needs the 32-byte source id plus at least one datagram byte; a 1232-byte payload
                // gives a sender from the first 32 bytes and a 1200-byte datagram.
                if (p.size() <= kNodeIdSize || p.size() > kNodeIdSize + kMaxDatagram) {
                    conn->close("relay sent a malformed deliver frame");
                    co_return;
                }
                NodeId from{};
                std::copy_n(p.begin(), kNodeIdSize, from.begin());
                // Without a receiver the datagram is dropped.
                if (self->receiver_) self->receiver_(from, std::span<const std::uint8_t>(p).subspan(kNodeIdSize));
                break;
            }
            case FrameType::ping:
                if (p.size() > kMaxPingPayload) {
                    conn->close("relay sent a malformed ping frame");
                    co_return;
                }
                // The pong echoes the ping's bytes, at most kMaxPingPayload of them.
                conn->queue(encode_frame(FrameType::pong, {std::span<const std::uint8_t>(p)}));
                break;
            case FrameType::pong:
                // A pong only matters for last_heard_, already updated above.
                break;
            case FrameType::close:
                conn->close("relay closed the link: " + outside_text(std::string_view(reinterpret_cast<const char*>(p.data()), p.size())));
                co_return;
            // Also catches challenge and registered frames, which belong to the handshake alone.
            default:
                conn->close("relay sent an unexpected frame (type " +
                            hex_number(static_cast<std::uint8_t>(frame->type), 2) + ")");
                co_return;
            }
        }
    }

    static asio::awaitable<void> keepalive_loop(std::weak_ptr<RelayLink> weak, std::shared_ptr<FramedConnection> conn,
                                                RelayTiming timing) {
        for (;;) {
            // Sleeps first, then checks. With the defaults (15 s interval, 45 s limit), silence is
            // noticed at the first wake-up after 45 s, so a dead relay ends the link within 45 to
            // 60 s.
            co_await sleep_for(timing.ping_interval);
            if (!conn->is_open()) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            if (std::chrono::steady_clock::now() - self->last_heard_ > timing.silence_limit) {
                conn->close("relay stopped answering");
                co_return;
            }
            // Sent every interval whether or not traffic flowed, so the relay's pong keeps
            // last_heard_ fresh on an idle link.
            conn->queue(encode_frame(FrameType::ping, {}));
        }
    }

    asio::any_io_executor executor_;
    RelayUrl url_;
    std::shared_ptr<FramedConnection> conn_;
    RelayTiming timing_;
    Receiver receiver_;
    // Written by read_loop and read by keepalive_loop, both on the link's executor.
    std::chrono::steady_clock::time_point last_heard_{};
};

// Connect, upgrade, answer the challenge, wait for "registered".
asio::awaitable<Result<std::shared_ptr<FramedConnection>>> open_relay_connection(asio::any_io_executor executor,
                                                                                 const RelayAddress& address,
                                                                                 const SecretKey& key,
                                                                                 const RelayClientOptions& options) {
    asio::ip::tcp::resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(address.host, std::to_string(address.port), use_tuple);
    // Failures return the system error text; connect() adds the relay name.
    if (rec) co_return Error(system_error_text(rec));
    asio::ip::tcp::socket socket(executor);
    if (auto cec = co_await connect_cloexec(socket, endpoints)) co_return Error(system_error_text(cec));

    std::shared_ptr<SocketByteStream> stream;
    if (address.tls) {
        auto tls = co_await start_tls_client(std::move(socket), address.host, options.extra_ca_file);
        if (!tls) co_return std::move(tls).error();
        stream = std::move(*tls);
    } else {
        stream = make_plain_stream(std::move(socket));
    }
    // The reader exists before the upgrade is sent and later moves into the FramedConnection.
    // Bytes read ahead past the HTTP head, such as a challenge arriving in the same segment, stay
    // buffered for read_frame.
    auto reader = std::make_unique<FrameReader>(stream);

    auto request = upgrade_request(address);
    auto st = co_await stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!st) co_return std::move(st).error();
    auto head_text = co_await reader->read_http_head();
    if (!head_text) co_return std::move(head_text).error();
    auto head = parse_http_head(*head_text);
    if (!head) co_return std::move(head).error();
    // The header name is lower-case because parse_http_head stores names that way. Any status but
    // 101, such as 503 from a full relay, fails here with the start line quoted.
    if (!head->start_line.starts_with("HTTP/1.1 101") || !head->header_has_token("upgrade", kUpgradeToken))
        co_return Error("relay refused the upgrade (" + outside_text(head->start_line) + ")");

    auto challenge = co_await reader->read_frame();
    if (!challenge) co_return std::move(challenge).error();
    // The challenge must be exactly kChallengeSize bytes, since it is signed as received.
    if (challenge->type != FrameType::challenge || challenge->payload.size() != kChallengeSize)
        co_return Error("relay sent no challenge");
    auto reg = encode_frame(FrameType::register_node, {make_register_payload(key, challenge->payload)});
    st = co_await stream->write_all(reg);
    if (!st) co_return std::move(st).error();
    auto answer = co_await reader->read_frame();
    if (!answer) co_return std::move(answer).error();
    // A close frame at this point carries the relay's reason for rejecting the registration.
    if (answer->type == FrameType::close)
        co_return Error("relay refused the registration: " +
                       outside_text(std::string_view(reinterpret_cast<const char*>(answer->payload.data()),
                                                     answer->payload.size())));
    if (answer->type != FrameType::registered || !answer->payload.empty())
        co_return Error("relay answered the registration with an unexpected frame");
    co_return std::make_shared<FramedConnection>(executor, stream, std::move(reader), options.max_queued_bytes);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(asio::any_io_executor executor,
                                                                            RelayUrl url, SecretKey key) {
    // Delegates with default options: 10 s handshake limit, 15 s pings, 45 s silence limit, 1 MiB
    // queue.
    RelayClientOptions defaults;
    auto result = co_await connect(std::move(executor), std::move(url), std::move(key), defaults);
    co_return result;
}

asio::awaitable<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(asio::any_io_executor executor,
                                                                            RelayUrl url, SecretKey key,
                                                                            RelayClientOptions options) {
    // Context prefixed to the errors below, all except cancellation.
    const std::string name = "relay " + url.url;
    auto address = parse_relay_url(url.url);
    if (!address) co_return std::move(address).error().context(name);

    // The awaitable is built first: GCC 12 mishandles non-trivial temporaries inside co_await.
    auto attempt = within(options.timing.handshake_timeout, open_relay_connection(executor, *address, key, options));
    auto outcome = co_await std::move(attempt);
    // A cancelled caller gets a plain cancellation error rather than a timeout text or a link.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return Error("operation cancelled");
    // No outcome from within means handshake_timeout ran out before open_relay_connection
    // finished.
    if (!outcome) co_return Error("no answer within the time limit").context(name);
    auto conn = std::move(*outcome);
    // The inner result holds the handshake's own error.
    if (!conn) co_return std::move(conn).error().context(name);

    // The link is created only after registration succeeded, and started after make_shared because
    // start() needs shared_from_this().
    auto link = std::make_shared<RelayLink>(executor, std::move(url), std::move(*conn), options.timing);
    link->start();
    co_return std::shared_ptr<RelayClient>(link);
}

}  // namespace zerny::p2p
