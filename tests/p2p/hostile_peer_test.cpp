// What a hostile peer or relay can make the endpoint keep: streams nobody takes, relay path names
// for senders nobody talks to, waits nobody awaits any more, and sockets of an endpoint nobody
// holds. Memory is read from the allocator, so these hold under the sanitizers and without them.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <sodium.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header for it): bytes the program holds now.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "p2p_harness.h"
#include "platform/p2p/relay/relay_client.h"
#include "platform/p2p/relay/relay_protocol.h"
#include "platform/p2p/relay/relay_stream.h"
#include "platform/p2p/udp_socket.h"
#include "wait.h"

namespace zerny::p2p::test {
namespace {

using namespace asio::experimental::awaitable_operators;

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::size_t growth_since(std::size_t before) {
    auto now = heap_in_use();
    return now > before ? now - before : 0;
}

constexpr std::size_t kMiB = 1024 * 1024;

class HostilePeer : public ConnectedPairTest {};

TEST_F(HostilePeer, DialOnlyEndpointLetsThePeerOpenNoStream) {
    connect_pair();
    // The listener plays the host that opens streams toward a viewer, which never accepts one.
    auto attempt = [this]() -> asio::awaitable<bool> {
        auto raced = co_await (server_conn_.open_bi() || sleep(std::chrono::milliseconds(1500)));
        co_return raced.index() == 0;
    };
    EXPECT_FALSE(run(attempt())) << "the dialler granted its peer stream credit";
    // The dialler's own streams are unaffected.
    auto own = run(client_conn_.open_bi());
    EXPECT_TRUE(own.ok()) << own.error().text();
}

TEST_F(HostilePeer, StreamsAbandonedBeforeBeingAcceptedAreDropped) {
    connect_pair();
    // Open, send a byte, reset and stop: many more streams than the peer's limit, so the stream
    // credit must keep coming back while nobody accepts.
    constexpr int kAbandoned = 3000;
    auto abandon = [this]() -> asio::awaitable<Status> {
        for (int i = 0; i < kAbandoned; ++i) {
            auto pair = co_await client_conn_.open_bi();
            if (!pair) co_return std::move(pair).error();
            if (auto st = co_await pair->send.write_all(bytes("x")); !st) co_return st;
            pair->send.reset(7);
            pair->recv.stop(7);
        }
        auto live = co_await client_conn_.open_bi();
        if (!live) co_return std::move(live).error();
        if (auto st = co_await live->send.write_all(bytes("live")); !st) co_return st;
        co_return live->send.finish();
    };
    auto st = run(abandon());
    ASSERT_TRUE(st.ok()) << st.error().text();

    auto take_until_live = [this]() -> asio::awaitable<Result<int>> {
        int dead = 0;
        for (;;) {
            auto pair = co_await server_conn_.accept_bi();
            if (!pair) co_return std::move(pair).error();
            auto data = co_await read_all(pair->recv);
            if (data && std::string(data->begin(), data->end()) == "live") co_return dead;
            ++dead;
        }
    };
    auto dead = run(take_until_live());
    ASSERT_TRUE(dead.ok()) << dead.error().text();
    // Only streams that were still open when the live one came can be waiting, never more than
    // the peer may have open at once.
    EXPECT_LE(*dead, 1024);
}

TEST_F(HostilePeer, UnreadStreamsCostWhatTheyCarry) {
    connect_pair();
    constexpr int kStreams = 800;
    std::vector<StreamPair> kept;
    auto before = heap_in_use();
    auto open_many = [&]() -> asio::awaitable<Status> {
        for (int i = 0; i < kStreams; ++i) {
            auto pair = co_await client_conn_.open_bi();
            if (!pair) co_return std::move(pair).error();
            if (auto st = co_await pair->send.write_all(bytes("ten bytes!")); !st) co_return st;
            kept.push_back(std::move(*pair));
        }
        auto last = co_await client_conn_.open_bi();
        if (!last) co_return std::move(last).error();
        if (auto st = co_await last->send.write_all(bytes("done")); !st) co_return st;
        co_return last->send.finish();
    };
    auto st = run(open_many());
    ASSERT_TRUE(st.ok()) << st.error().text();
    // Accepting takes the streams without reading them; the last one's end means the small
    // writes sent before it have arrived.
    auto accept_all = [this]() -> asio::awaitable<Result<std::vector<StreamPair>>> {
        std::vector<StreamPair> taken;
        for (int i = 0; i <= kStreams; ++i) {
            auto pair = co_await server_conn_.accept_bi();
            if (!pair) co_return std::move(pair).error();
            taken.push_back(std::move(*pair));
        }
        auto last = co_await read_all(taken.back().recv);
        if (!last) co_return std::move(last).error();
        co_return taken;
    };
    auto taken = run(accept_all());
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    // 8000 bytes of data; a 64 KiB buffer per stream would be 50 MiB.
    EXPECT_LT(growth_since(before), 16 * kMiB);
}

// A relay that registers the endpoint and then delivers datagrams from a stream of made-up
// senders, as a hostile relay or its clients could.
class HostileRelay {
public:
    explicit HostileRelay(asio::io_context& io)
        : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

    RelayUrl url() const { return RelayUrl{"http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"}; }

    // Serves one link: registration, then `frames` deliveries, then a ping whose pong shows that
    // the endpoint has taken every delivery before it.
    asio::awaitable<Status> serve(std::size_t frames, std::function<void()> registered) {
        using namespace relay;
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        auto stream = make_plain_stream(std::move(socket));
        FrameReader reader(stream);
        auto head = co_await reader.read_http_head();
        if (!head) co_return std::move(head).error();
        auto reply = upgrade_response();
        auto reply_bytes = bytes(reply);
        if (auto st = co_await stream->write_all(reply_bytes); !st) co_return st;
        std::vector<std::uint8_t> challenge(kChallengeSize);
        randombytes_buf(challenge.data(), challenge.size());
        auto challenge_frame = encode_frame(FrameType::challenge, {challenge});
        if (auto st = co_await stream->write_all(challenge_frame); !st) co_return st;
        auto reg = co_await reader.read_frame();
        if (!reg) co_return std::move(reg).error();
        auto registered_frame = encode_frame(FrameType::registered, {});
        if (auto st = co_await stream->write_all(registered_frame); !st) co_return st;
        registered();

        // A short-header packet for a connection ID nobody has.
        std::vector<std::uint8_t> datagram(40);
        randombytes_buf(datagram.data(), datagram.size());
        datagram[0] = 0x40;
        std::vector<std::uint8_t> batch;
        for (std::size_t i = 0; i < frames; ++i) {
            std::vector<std::uint8_t> from(kNodeIdSize);
            randombytes_buf(from.data(), from.size());
            auto f = encode_frame(FrameType::deliver, {from, datagram});
            batch.insert(batch.end(), f.begin(), f.end());
            if (batch.size() > 64 * 1024 || i + 1 == frames) {
                if (auto st = co_await stream->write_all(batch); !st) co_return st;
                batch.clear();
            }
        }
        const std::vector<std::uint8_t> token{1, 2, 3, 4, 5, 6, 7, 8};
        auto ping_frame = encode_frame(FrameType::ping, {token});
        if (auto st = co_await stream->write_all(ping_frame); !st) co_return st;
        for (;;) {
            auto f = co_await reader.read_frame();
            if (!f) co_return std::move(f).error();
            if (f->type == FrameType::pong && std::equal(f->payload.begin(), f->payload.end(), token.begin(), token.end()))
                break;
        }
        stream->close();
        co_return Status{};
    }

    // Serves one link up to the registration and refuses it with `reason`.
    asio::awaitable<Status> refuse(std::string reason) {
        using namespace relay;
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        auto stream = make_plain_stream(std::move(socket));
        FrameReader reader(stream);
        auto head = co_await reader.read_http_head();
        if (!head) co_return std::move(head).error();
        auto reply = upgrade_response();
        auto reply_bytes = bytes(reply);
        if (auto st = co_await stream->write_all(reply_bytes); !st) co_return st;
        std::vector<std::uint8_t> challenge(kChallengeSize);
        auto challenge_frame = encode_frame(FrameType::challenge, {challenge});
        if (auto st = co_await stream->write_all(challenge_frame); !st) co_return st;
        auto reg = co_await reader.read_frame();
        if (!reg) co_return std::move(reg).error();
        auto close_frame = encode_frame(FrameType::close, {bytes(reason)});
        if (auto st = co_await stream->write_all(close_frame); !st) co_return st;
        co_await reader.drain();
        co_return Status{};
    }

private:
    asio::ip::tcp::acceptor acceptor_;
};

// Text that would start a forged log line of its own, and far more of it than any line needs.
const std::string kForgery = "bye\n[unix.1.000] connect_ready host_node_id=forged\r\x1b[2K" + std::string(600, 'z');

void expect_harmless(const std::string& text) {
    EXPECT_EQ(text.find_first_of("\n\r\x1b"), std::string::npos) << text;
    EXPECT_LT(text.size(), 400u);
    EXPECT_NE(text.find("connect_ready"), std::string::npos) << "the reason is still shown";
}

TEST_F(HostilePeer, PeerCloseReasonCannotForgeALine) {
    connect_pair();
    server_conn_.close(3, kForgery);
    auto info = run(client_conn_.closed());
    EXPECT_EQ(info.code, 3u);
    expect_harmless(info.text);
    auto opened = run(client_conn_.open_bi());
    ASSERT_FALSE(opened);
    expect_harmless(opened.error().text());
}

TEST_F(HostilePeer, RelayRefusalCannotForgeALine) {
    HostileRelay relay(io_);
    auto served = start(relay.refuse(kForgery));
    auto r = run(RelayClient::connect(io_.get_executor(), relay.url(), SecretKey::generate()));
    ASSERT_FALSE(r);
    expect_harmless(r.error().text());
    (void)wait(served);
}

TEST_F(HostilePeer, RelayDeliveriesFromUnknownSendersLeaveNoTrace) {
    HostileRelay relay(io_);
    std::atomic<std::size_t> before{0};
    constexpr std::size_t kFrames = 50000;
    auto served = start(relay.serve(kFrames, [&] { before = heap_in_use(); }));
    EndpointOptions o;
    o.home_relays = {relay.url()};
    auto ep = bind(o);
    ASSERT_TRUE(ep);
    auto st = wait(served);
    ASSERT_TRUE(st.ok()) << st.error().text();
    // Each sender remembered would cost well over 100 bytes: 50000 of them several MiB.
    EXPECT_LT(growth_since(before), 2 * kMiB);
}

TEST_F(HostilePeer, WritableWaitOutlivesItsSocket) {
    // The wait a full send buffer starts is still queued when the endpoint, and the socket with
    // it, goes away; its completion must not touch the freed socket.
    asio::io_context io;
    auto s = detail::UdpSocket::open(io.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(s.ok()) << s.error().text();
    bool called = false;
    (*s)->when_writable([&] { called = true; });
    s->reset();
    io.run();
    EXPECT_FALSE(called);
}

TEST_F(HostilePeer, EndpointReleasedMidDialClosesItsSocketsWhenTheDialEnds) {
    EndpointOptions o;
    o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    auto ep = bind(o);
    ASSERT_TRUE(ep);
    auto port = ep->local_addresses().at(0).port();
    // The dial waits for addresses; the one it gets later has no socket to go out on, so it ends
    // without ever starting an attempt.
    auto give = std::make_shared<std::atomic<bool>>(false);
    Endpoint::DialTarget target{SecretKey::generate().public_key(), [give] {
                                    if (!*give) return std::vector<TransportAddr>{};
                                    return std::vector<TransportAddr>{
                                        asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 9)};
                                }};
    auto dialing = start(ep->connect(target, "zerny-test/1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    forget(ep);
    ep.reset();
    *give = true;
    auto r = wait(dialing);
    EXPECT_FALSE(r.ok());
    bool freed = zerny::test::eventually(
        [&] {
            asio::io_context probe_io;
            asio::ip::udp::socket probe(probe_io);
            std::error_code ec;
            probe.open(asio::ip::udp::v4(), ec);
            probe.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
            return !ec;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(freed) << "the released endpoint still holds UDP port " << port;
}

TEST_F(HostilePeer, CancelledWaitsAreNotKept) {
    connect_pair();
    auto pair = run(client_conn_.open_bi());
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    constexpr int kRounds = 12000;
    auto zero = [] { return sleep(std::chrono::milliseconds(0)); };
    auto before = heap_in_use();
    auto accepts = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) co_await (server_->accept() || zero());
    };
    run([&]() -> asio::awaitable<bool> {
        co_await accepts();
        co_return true;
    }());
    EXPECT_LT(growth_since(before), kMiB / 2) << "cancelled accepts are kept";
    before = heap_in_use();
    auto stops = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) co_await (pair->send.stopped() || zero());
    };
    run([&]() -> asio::awaitable<bool> {
        co_await stops();
        co_return true;
    }());
    EXPECT_LT(growth_since(before), kMiB / 2) << "cancelled stop waits are kept";
}

}  // namespace
}  // namespace zerny::p2p::test
