// The relay server and the relay link over loopback TCP.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/resource.h>

#include <array>
#include <fstream>
#include <sstream>

#include "asio_test_util.h"
#include "child_process.h"
#include "platform/p2p/relay/framed_connection.h"
#include "platform/p2p/relay/relay_client.h"
#include "platform/p2p/relay/relay_protocol.h"
#include "platform/p2p/relay/relay_stream.h"
#include "relay_server.h"

namespace zerny {
namespace {

using namespace p2p;
using namespace p2p::relay;
using relay_server::RelayServer;
using relay_server::RelayServerConfig;
using test::Inbox;
using test::Pool;

// One datagram as a link's receiver saw it: the sender's node id and the payload.
struct Received {
    NodeId from;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each client runs on its own strand taken from one io thread. Every call into a client goes
// through io_.call or asio::post on that client's strand.
class RelayTest : public ::testing::Test {
protected:
    void start_server(RelayServerConfig config = {}) {
        config.bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        auto s = RelayServer::start(io_.executor(), config);
        ASSERT_TRUE(s.ok()) << s.error().text();
        server_ = std::move(*s);
        url_ = RelayUrl{"http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + "/"};
    }

    // Runs the handshake on `ex`, which then stays the client's executor for every later call.
    Result<std::shared_ptr<RelayClient>> connect(const SecretKey& key, asio::any_io_executor ex,
                                                 RelayClientOptions options = {}) {
        return io_.run(ex, RelayClient::connect(ex, url_, key, options));
    }

    // A link whose received datagrams land in `inbox`.
    std::shared_ptr<RelayClient> link(const SecretKey& key, asio::any_io_executor ex, Inbox<Received>& inbox) {
        // The link is stored only after a successful connect; on failure the test sees nullptr.
        auto c = connect(key, ex);
        EXPECT_TRUE(c.ok()) << c.error().text();
        if (!c.ok()) return nullptr;
        auto client = *c;
        // The receiver is installed on the client's strand. Since it holds `inbox` by reference,
        // the inbox has to outlive the client's deliveries.
        io_.call(ex, [client, &inbox] {
            client->set_receiver([&inbox](const NodeId& from, std::span<const std::uint8_t> d) {
                inbox.push(Received{from, {d.begin(), d.end()}});
            });
        });
        return client;
    }

    void send(asio::any_io_executor ex, std::shared_ptr<RelayClient> c, NodeId to, std::vector<std::uint8_t> d) {
        // The send is posted and not awaited, so it returns at once. Sends posted from the test to
        // one strand run in the order they were posted.
        asio::post(ex, [=] { c->send(to, d); });
    }

    std::string close_reason(asio::any_io_executor ex, std::shared_ptr<RelayClient> c) {
        // Waits for the link to end, then reads the reason on the strand that owns the client.
        io_.run(ex, c->closed());
        return io_.call(ex, [c] { return c->close_reason(); });
    }

    // Declared first, so it is destroyed after server_.
    Pool io_{1};
    std::shared_ptr<RelayServer> server_;
    RelayUrl url_;
};

TEST_F(RelayTest, ForwardsDatagramsBetweenRegisteredIdentities) {
    start_server();
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    auto a_ex = io_.strand(), b_ex = io_.strand();
    Inbox<Received> a_in, b_in;
    auto a = link(a_key, a_ex, a_in);
    auto b = link(b_key, b_ex, b_in);
    ASSERT_TRUE(a && b);

    send(a_ex, a, b_key.public_key(), bytes_of("to b"));
    auto got = b_in.pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, a_key.public_key());
    EXPECT_EQ(got->data, bytes_of("to b"));

    // A datagram of exactly kMaxDatagram bytes is the largest a link will pass on.
    std::vector<std::uint8_t> big(kMaxDatagram, 0x5a);
    send(b_ex, b, a_key.public_key(), big);
    got = a_in.pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, b_key.public_key());
    EXPECT_EQ(got->data, big);
    EXPECT_EQ(server_->stats().registered, 2u);
}

TEST_F(RelayTest, DropsDatagramsForUnregisteredIdentities) {
    start_server();
    auto key = SecretKey::generate();
    auto ex = io_.strand();
    Inbox<Received> in;
    auto c = link(key, ex, in);
    ASSERT_TRUE(c);
    send(ex, c, SecretKey::generate().public_key(), bytes_of("nobody"));
    // A datagram addressed to its own sender is dropped too, just like one to an unknown identity.
    send(ex, c, key.public_key(), bytes_of("myself"));
    ASSERT_TRUE(test::eventually([&] { return server_->stats().dropped == 2; }));
    EXPECT_EQ(server_->stats().forwarded, 0u);
    EXPECT_EQ(in.size(), 0u);
}

TEST_F(RelayTest, NewestRegistrationReplacesTheOlder) {
    start_server();
    auto key = SecretKey::generate(), sender_key = SecretKey::generate();
    auto old_ex = io_.strand(), new_ex = io_.strand(), s_ex = io_.strand();
    Inbox<Received> old_in, new_in, s_in;
    auto older = link(key, old_ex, old_in);
    auto newer = link(key, new_ex, new_in);
    auto sender = link(sender_key, s_ex, s_in);
    ASSERT_TRUE(older && newer && sender);

    // Registering the same key again ends the older link, and the relay names the reason in its
    // close.
    EXPECT_EQ(close_reason(old_ex, older), "relay closed the link: replaced by a newer registration");
    send(s_ex, sender, key.public_key(), bytes_of("hello"));
    auto got = new_in.pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, bytes_of("hello"));
    EXPECT_EQ(old_in.size(), 0u);
    // The older connection's end must not unregister the newer one.
    ASSERT_TRUE(test::eventually([&] { return server_->stats().clients == 2; }));
    send(s_ex, sender, key.public_key(), bytes_of("again"));
    got = new_in.pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, bytes_of("again"));
}

// A hand-driven client: upgrade and challenge, then whatever the test sends.
struct RawClient {
    std::shared_ptr<SocketByteStream> stream;
    std::unique_ptr<FrameReader> reader;
    std::vector<std::uint8_t> challenge;
};

// Does only the HTTP upgrade and reads the first frame, which must be a challenge. It never
// registers; the challenge is kept so a test can sign it, or sign it wrongly. The status line of
// the upgrade reply is not checked.
asio::awaitable<Result<RawClient>> raw_connect(std::uint16_t port) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, tuple);
    if (ec) co_return Error(ec.message());
    RawClient c;
    c.stream = make_plain_stream(std::move(socket));
    c.reader = std::make_unique<FrameReader>(c.stream);
    auto addr = parse_relay_url("http://127.0.0.1:" + std::to_string(port) + "/");
    auto req = upgrade_request(*addr);
    // The upgrade request is sent as raw bytes of the request text.
    auto st = co_await c.stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
    if (!st) co_return std::move(st).error();
    auto head = co_await c.reader->read_http_head();
    if (!head) co_return std::move(head).error();
    auto frame = co_await c.reader->read_frame();
    if (!frame) co_return std::move(frame).error();
    if (frame->type != FrameType::challenge) co_return Error("no challenge");
    c.challenge = frame->payload;
    co_return c;
}

// Sends `bytes` and gives the first frame the relay answers with.
asio::awaitable<Result<Frame>> exchange(RawClient& c, std::vector<std::uint8_t> bytes) {
    // Writes the bytes and waits for the first frame back, so the test sees the relay's answer to
    // exactly what it sent.
    auto st = co_await c.stream->write_all(bytes);
    if (!st) co_return std::move(st).error();
    co_return co_await c.reader->read_frame();
}

TEST_F(RelayTest, OnlyTheKeyHolderCanRegisterAnIdentity) {
    start_server();
    auto victim = SecretKey::generate();
    auto v_ex = io_.strand(), s_ex = io_.strand();
    Inbox<Received> v_in, s_in;
    auto v = link(victim, v_ex, v_in);
    auto sender = link(SecretKey::generate(), s_ex, s_in);
    ASSERT_TRUE(v && sender);

    auto impostor = SecretKey::generate();
    struct Case {
        const char* name;
        std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& challenge)> payload;
    } cases[] = {
        {"victim's id with the impostor's signature",
         [&](const auto& ch) {
             // The payload starts with the node id. Copying the victim's id over that spot leaves
             // the impostor's signature claiming the victim's identity.
             auto p = make_register_payload(impostor, ch);
             auto id = victim.public_key();
             std::copy(id.begin(), id.end(), p.begin());
             return p;
         }},
        {"a signature of another challenge",
         [&](const auto&) { return make_register_payload(victim, std::vector<std::uint8_t>(32, 7)); }},
        {"a bare signature of the challenge, without the context",
         [&](const auto& ch) {
             auto id = victim.public_key();
             // Signs only the challenge, without the context that make_register_payload adds, so
             // the relay has to refuse it even though the signature is real.
             auto sig = impostor.sign(ch);
             std::vector<std::uint8_t> p(id.begin(), id.end());
             p.insert(p.end(), sig.begin(), sig.end());
             return p;
         }},
        {"a truncated payload", [&](const auto& ch) {
             auto p = make_register_payload(victim, ch);
             p.pop_back();
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a new raw connection, because the relay answers a bad registration by
        // closing the link.
        auto raw = io_.run(raw_connect(server_->local_endpoint().port()));
        ASSERT_TRUE(raw.ok()) << raw.error().text();
        auto reg = encode_frame(FrameType::register_node, {c.payload(raw->challenge)});
        auto answer = io_.run(exchange(*raw, reg));
        ASSERT_TRUE(answer.ok()) << answer.error().text();
        EXPECT_EQ(answer->type, FrameType::close);
        EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()),
                  "the signature does not prove the node identity");
    }
    // The victim still gets its datagrams.
    send(s_ex, sender, victim.public_key(), bytes_of("still mine"));
    auto got = v_in.pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, bytes_of("still mine"));
}

TEST_F(RelayTest, OversizedFrameEndsOnlyThatClient) {
    start_server();
    auto key = SecretKey::generate();
    auto raw = io_.run(raw_connect(server_->local_endpoint().port()));
    ASSERT_TRUE(raw.ok()) << raw.error().text();
    auto registered = io_.run(exchange(*raw, encode_frame(FrameType::register_node,
                                                          {make_register_payload(key, raw->challenge)})));
    ASSERT_TRUE(registered.ok());
    ASSERT_EQ(registered->type, FrameType::registered);

    auto other_ex = io_.strand();
    Inbox<Received> other_in;
    auto other = link(SecretKey::generate(), other_ex, other_in);
    ASSERT_TRUE(other);

    std::size_t length = kMaxFramePayload + 1;
    // A frame header is a type byte followed by the payload length in two bytes, high byte first.
    // A length of 300, for example, would go out as 0x01 0x2C.
    std::vector<std::uint8_t> header{static_cast<std::uint8_t>(FrameType::send), static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length & 0xff)};
    // The declared number of zero bytes follows, so the frame is complete and the relay can only
    // refuse it for its size.
    header.resize(header.size() + length, 0);
    auto answer = io_.run(exchange(*raw, header));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->type, FrameType::close);
    EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()),
              "frame too large (" + std::to_string(length) + " bytes)");

    // The other client is untouched.
    EXPECT_TRUE(io_.call(other_ex, [other] { return other->is_open(); }));
}

TEST_F(RelayTest, LinkRefusesOversizedDatagramsLocally) {
    start_server();
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    auto a_ex = io_.strand(), b_ex = io_.strand();
    Inbox<Received> a_in, b_in;
    auto a = link(a_key, a_ex, a_in);
    auto b = link(b_key, b_ex, b_in);
    ASSERT_TRUE(a && b);
    // The oversized datagram is refused by the client before it is sent. The small one sent after
    // it is the first thing b receives, and a's link stays open.
    send(a_ex, a, b_key.public_key(), std::vector<std::uint8_t>(kMaxDatagram + 1, 1));
    send(a_ex, a, b_key.public_key(), bytes_of("small"));
    auto got = b_in.pop();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, bytes_of("small"));
    EXPECT_TRUE(io_.call(a_ex, [a] { return a->is_open(); }));
}

TEST_F(RelayTest, ClientLimitRefusesExtraConnections) {
    RelayServerConfig config;
    config.max_clients = 1;
    start_server(config);
    auto ex = io_.strand();
    Inbox<Received> in;
    auto first = link(SecretKey::generate(), ex, in);
    ASSERT_TRUE(first);
    auto second = connect(SecretKey::generate(), io_.strand());
    ASSERT_FALSE(second.ok());
    // The error text names the relay URL and quotes the status line of the relay's refusal.
    EXPECT_EQ(second.error().text(), "relay " + url_.url + ": relay refused the upgrade (HTTP/1.1 503 Service Unavailable)");
}

TEST_F(RelayTest, OneAddressGetsOnlyItsShareOfTheSlots) {
    RelayServerConfig config;
    // The share applies per client address; every client in this test connects from 127.0.0.1.
    config.max_clients_per_address = 2;
    start_server(config);
    auto ex = io_.strand();
    Inbox<Received> in;
    auto first = link(SecretKey::generate(), ex, in);
    auto second = link(SecretKey::generate(), ex, in);
    ASSERT_TRUE(first && second);
    auto third = connect(SecretKey::generate(), io_.strand());
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().text(), "relay " + url_.url + ": relay refused the upgrade (HTTP/1.1 503 Service Unavailable)");
    // A slot that is given back can be taken again.
    io_.call(ex, [&] { first->close(); });
    // Waits until the client's side of the link has ended.
    io_.run(ex, first->closed());
    bool again = false;
    // The server frees the slot on its own schedule, so a new connect is tried up to 200 times at
    // 50 ms intervals, about 10 seconds in all.
    for (int i = 0; i < 200 && !again; ++i) {
        again = connect(SecretKey::generate(), io_.strand()).ok();
        if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(again);
}

// Everything the relay sends on `socket` until it ends the connection.
asio::awaitable<std::string> read_to_end(asio::ip::tcp::socket& socket) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    std::string reply;
    std::array<char, 4096> buf;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), tuple);
        // Appends before testing the error, so any bytes that arrived together with the end are
        // kept.
        reply.append(buf.data(), n);
        if (ec) co_return reply;
    }
}

// A connection from 127.0.0.2 that sends nothing; what the relay answered lands in `replies`.
asio::awaitable<void> idle_client(std::uint16_t port, std::shared_ptr<Inbox<std::string>> replies) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address("127.0.0.2"), 0});
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, tuple);
    if (ec) {
        replies->push("connect failed: " + ec.message());
        co_return;
    }
    // For a connection the relay holds, this waits until the relay ends it. With the 120-second
    // handshake timeout that does not happen during the test.
    replies->push(co_await read_to_end(socket));
}

TEST_F(RelayTest, IdleConnectionsOverTheLimitAreRefusedAtOnceAndHoldNoSlot) {
    RelayServerConfig config;
    config.max_clients = 8;
    config.max_clients_per_address = 2;
    config.timing.handshake_timeout = std::chrono::seconds(120);  // far beyond the waits below
    start_server(config);
    const std::uint16_t port = server_->local_endpoint().port();
    // 20 connections from 127.0.0.2 that never send a byte: two hold that address's share, the
    // others are answered "503" without waiting for a request.
    auto replies = std::make_shared<Inbox<std::string>>();
    // Each idle client runs on its own strand, and none of them is awaited.
    for (int i = 0; i < 20; ++i) asio::co_spawn(io_.strand(), idle_client(port, replies), asio::detached);
    // 20 clients minus the 2 inside the share leaves 18 that must be refused.
    for (int i = 0; i < 18; ++i) {
        auto reply = replies->pop(std::chrono::seconds(30));
        ASSERT_TRUE(reply) << "only " << i << " of 18 idle connections were refused";
        EXPECT_EQ(reply->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *reply;
        EXPECT_NE(reply->find("too many connections from this address"), std::string::npos) << *reply;
    }
    // The two connections within the share must still be open, which shows as no further reply and
    // as a client count of 2 on the next line.
    EXPECT_FALSE(replies->pop(std::chrono::milliseconds(300))) << "a connection within the share was refused";
    EXPECT_EQ(server_->stats().clients, 2u);
    // Another address still finds room.
    Inbox<Received> in;
    auto other = link(SecretKey::generate(), io_.strand(), in);
    EXPECT_TRUE(other);
}

TEST_F(RelayTest, OverlongHeadIsAnswered431) {
    start_server();
    // Sends the whole head in one write and returns whatever the relay answered before it closed.
    auto body = [](std::uint16_t port, std::string head) -> asio::awaitable<Result<std::string>> {
        constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, tuple);
        if (ec) co_return Error(ec.message());
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(head), tuple);
        if (wec) co_return Error(wec.message());
        co_return co_await read_to_end(socket);
    };
    const std::string start = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string rest = "\r\nConnection: Upgrade\r\nUpgrade: zerny-relay/1\r\n\r\n";
    // In one piece with its end, and a head that keeps coming past the limit.
    for (const auto& head : {start + "X-Pad: " + std::string(kMaxHttpHead, 'p') + rest,
                             start + "X-Pad: " + std::string(4 * kMaxHttpHead, 'p')}) {
        auto reply = io_.run(body(server_->local_endpoint().port(), head));
        ASSERT_TRUE(reply.ok()) << reply.error().text();
        EXPECT_EQ(reply->rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << *reply;
    }
}

TEST_F(RelayTest, ClosingLinkToAClientThatStopsReadingEnds) {
    RelayServerConfig config;
    // The relay ends a link once it has heard nothing from it for this long.
    config.timing.silence_limit = std::chrono::milliseconds(2000);
    start_server(config);
    // A client that registers and then never reads again.
    auto key = SecretKey::generate();
    auto raw = io_.run(raw_connect(server_->local_endpoint().port()));
    ASSERT_TRUE(raw.ok()) << raw.error().text();
    auto reg = encode_frame(FrameType::register_node, {make_register_payload(key, raw->challenge)});
    auto answer = io_.run(exchange(*raw, reg));
    ASSERT_TRUE(answer.ok() && answer->type == FrameType::registered);
    // It keeps talking, so it is never silent.
    auto talk = [](std::shared_ptr<SocketByteStream> stream) -> asio::awaitable<void> {
        auto ping = encode_frame(FrameType::ping, {});
        for (;;) {
            if (!co_await stream->write_all(ping)) co_return;
            co_await sleep_for(std::chrono::milliseconds(200));
        }
    };
    asio::co_spawn(io_.strand(), talk(raw->stream), asio::detached);
    // Fill everything between the relay and that client: socket buffers and the relay's queue.
    auto s_ex = io_.strand();
    Inbox<Received> s_in;
    auto sender = link(SecretKey::generate(), s_ex, s_in);
    ASSERT_TRUE(sender);
    std::vector<std::uint8_t> big(kMaxDatagram, 0x5a);
    // 40 rounds of 100 maximum-size datagrams, with 100 ms between rounds, about 4 seconds of
    // sending at the client that does not read.
    for (int round = 0; round < 40; ++round) {
        io_.call(s_ex, [&] {
            for (int i = 0; i < 100; ++i) sender->send(key.public_key(), big);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A frame the relay does not accept makes it end the link after its last words, which can
    // never leave now; the client goes on talking and never ends its side.
    auto wrong = encode_frame(FrameType::registered, {});
    // The client sending "registered" is a frame the relay does not accept, which makes it start
    // ending this link.
    ASSERT_TRUE(io_.run(io_.strand(), raw->stream->write_all(wrong)).ok());
    // The sender keeps talking meanwhile, so the silence limit never takes it: on a loaded machine
    // the stuck link may take longer to end than the sender's silence would be allowed to last.
    std::vector<std::uint8_t> small(16, 0x5a);
    // Datagrams to an unknown id are dropped by the relay, but they still count as the sender
    // talking.
    auto nobody = SecretKey::generate().public_key();
    bool ended = false;
    // Polls for up to 600 rounds of 50 ms, about 30 seconds, until only the sender remains
    // counted.
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = server_->stats().clients == 1;  // only the sender
        if (!ended) {
            io_.call(s_ex, [&] { sender->send(nobody, small); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(ended) << server_->stats().clients << " connections still open";
    // Ends the raw client's socket, which also stops the talk coroutine when its next write fails.
    io_.call(io_.strand(), [&] { raw->stream->close(); });
}

TEST_F(RelayTest, FrameRateLimitDropsTheExcess) {
    RelayServerConfig config;
    // Zero per second means the allowance never refills, so exactly frame_burst frames get
    // through.
    config.max_frames_per_second = 0;
    config.frame_burst = 5;
    start_server(config);
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    auto a_ex = io_.strand(), b_ex = io_.strand();
    Inbox<Received> a_in, b_in;
    auto a = link(a_key, a_ex, a_in);
    auto b = link(b_key, b_ex, b_in);
    ASSERT_TRUE(a && b);
    // Twenty datagrams: d0 to d4 use up the burst, and d5 to d19 are dropped.
    for (int i = 0; i < 20; ++i) send(a_ex, a, b_key.public_key(), bytes_of("d" + std::to_string(i)));
    // Each of the 20 datagrams is either forwarded or dropped, so the sum reaching 20 means all of
    // them have been handled.
    ASSERT_TRUE(test::eventually([&] { return server_->stats().forwarded + server_->stats().dropped == 20; }));
    EXPECT_EQ(server_->stats().forwarded, 5u);
    for (int i = 0; i < 5; ++i) {
        auto got = b_in.pop();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, bytes_of("d" + std::to_string(i)));
    }
    // Dropping the excess does not close the sender's link.
    EXPECT_TRUE(io_.call(a_ex, [a] { return a->is_open(); }));
}

TEST_F(RelayTest, ByteRateLimitDropsTheExcess) {
    // Frames of any number, but bytes counted: a client that floods with large datagrams gets
    // only its share through, however few frames it sends.
    RelayServerConfig config;
    config.max_bytes_per_second = 0;
    // Each frame counts 32 + 1000 = 1032 bytes. Four of them make 4128, which fits in 5000; a
    // fifth would make 5160, which does not.
    config.byte_burst = 5000;  // four frames of 32 + 1000 bytes fit, a fifth does not
    start_server(config);
    auto a_key = SecretKey::generate(), b_key = SecretKey::generate();
    auto a_ex = io_.strand(), b_ex = io_.strand();
    Inbox<Received> a_in, b_in;
    auto a = link(a_key, a_ex, a_in);
    auto b = link(b_key, b_ex, b_in);
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 20; ++i) send(a_ex, a, b_key.public_key(), std::vector<std::uint8_t>(1000, std::uint8_t(i)));
    ASSERT_TRUE(test::eventually([&] { return server_->stats().forwarded + server_->stats().dropped == 20; }));
    // As in the frame test, zero refill means only the burst gets through.
    EXPECT_EQ(server_->stats().forwarded, 4u);
    for (int i = 0; i < 4; ++i) {
        auto got = b_in.pop();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, std::vector<std::uint8_t>(1000, std::uint8_t(i)));
    }
    EXPECT_TRUE(io_.call(a_ex, [a] { return a->is_open(); }));
}

TEST_F(RelayTest, ConnectErrorsNameTheRelay) {
    start_server();
    auto port = server_->local_endpoint().port();
    // With the server stopped and released, nothing listens on that port any more, so the first
    // case fails at the connection itself.
    server_->stop();
    server_.reset();
    struct Case {
        std::string url;
        std::string starts_with;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/", "relay http://127.0.0.1:" + std::to_string(port) + "/: "},
        {"ftp://127.0.0.1/", "relay ftp://127.0.0.1/: relay URL must begin with http:// or https://"},
        {"http://127.0.0.1:99999/", "relay http://127.0.0.1:99999/: relay URL has a bad port"},
    };
    for (const auto& c : cases) {
        auto ex = io_.strand();
        auto r = io_.run(ex, RelayClient::connect(ex, RelayUrl{c.url}, SecretKey::generate()));
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().text().starts_with(c.starts_with)) << r.error().text();
    }
}

// A fake relay that admits the client and then misbehaves in the way the test asks.
asio::awaitable<void> misbehaving_relay(asio::ip::tcp::acceptor& acceptor, std::vector<std::uint8_t> after_register) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    auto stream = make_plain_stream(std::move(socket));
    FrameReader reader(stream);
    auto head = co_await reader.read_http_head();
    if (!head) co_return;
    auto resp = upgrade_response();
    std::vector<std::uint8_t> out(resp.begin(), resp.end());
    std::vector<std::uint8_t> challenge(32, 1);
    auto cf = encode_frame(FrameType::challenge, {challenge});
    out.insert(out.end(), cf.begin(), cf.end());
    co_await stream->write_all(out);
    auto reg = co_await reader.read_frame();
    if (!reg) co_return;
    auto ok = encode_frame(FrameType::registered, {});
    ok.insert(ok.end(), after_register.begin(), after_register.end());
    co_await stream->write_all(ok);
    co_await reader.drain();
}

TEST_F(RelayTest, MisbehavingRelayEndsOnlyItsLink) {
    // A type byte 0x11 followed by the length 0xffff, that is 65535 bytes, more than the client
    // accepts in a frame.
    auto oversized = std::vector<std::uint8_t>{0x11, 0xff, 0xff};
    auto short_deliver = encode_frame(FrameType::deliver, {bytes_of("short")});
    auto unknown = encode_frame(static_cast<FrameType>(0x55), {});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string reason;
    } cases[] = {
        {"oversized frame", oversized, "frame too large (65535 bytes)"},
        {"deliver without a datagram", short_deliver, "relay sent a malformed deliver frame"},
        {"unknown frame type", unknown, "relay sent an unexpected frame (type 0x55)"},
        {"close frame", encode_frame(FrameType::close, {bytes_of("maintenance")}), "relay closed the link: maintenance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::ip::tcp::acceptor acceptor(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
        // use_future lets the test wait for the fake relay with fake.get() before the acceptor
        // leaves scope; the wait also rethrows anything the fake relay threw.
        auto fake = asio::co_spawn(io_.executor(), misbehaving_relay(acceptor, c.bytes), asio::use_future);
        auto ex = io_.strand();
        RelayUrl url{"http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"};
        auto r = io_.run(ex, RelayClient::connect(ex, url, SecretKey::generate()));
        ASSERT_TRUE(r.ok()) << r.error().text();
        // The misbehaviour reaches the client only after a successful connect, so it shows up as
        // the link's close reason and not as a connect error.
        EXPECT_EQ(close_reason(ex, *r), c.reason);
        fake.get();
    }
}

TEST_F(RelayTest, SilentRelayTimesOutTheHandshake) {
    asio::ip::tcp::acceptor acceptor(io_.io(), {asio::ip::make_address("127.0.0.1"), 0});
    // The kernel completes the TCP connection without the test ever accepting it, so the client's
    // request gets no answer.
    acceptor.listen();  // accepts in the kernel, never answers
    RelayClientOptions options;
    options.timing.handshake_timeout = std::chrono::milliseconds(200);
    auto ex = io_.strand();
    RelayUrl url{"http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"};
    auto r = io_.run(ex, RelayClient::connect(ex, url, SecretKey::generate(), options));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "relay " + url.url + ": no answer within the time limit");
}

TEST_F(RelayTest, ProgramServesUntilItIsTerminated) {
    // Port 0 lets the relay program choose a port, which it reports in its "listening on" line.
    test::Child relay({ZERNY_RELAY_PATH, "--bind", "127.0.0.1", "--port", "0", "--max-clients", "10"});
    auto line = relay.line_starting("zerny-relay listening on ");
    ASSERT_TRUE(line);
    // The URL is taken from the text after the fixed prefix of that line.
    url_ = RelayUrl{line->substr(std::string_view("zerny-relay listening on ").size())};
    EXPECT_TRUE(url_.url.starts_with("http://127.0.0.1:")) << url_.url;
    auto ex = io_.strand();
    Inbox<Received> in;
    auto c = link(SecretKey::generate(), ex, in);
    ASSERT_TRUE(c);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(), 0);
    // The link sees the program's exit as the end of the link.
    io_.run(ex, c->closed());

    test::Child bad({ZERNY_RELAY_PATH, "--port", "x"});
    // A port that is not a number makes the program exit with status 2.
    EXPECT_EQ(bad.wait_exit(), 2);
}

// The soft and hard "Max open files" of a process, as the kernel shows them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    // Each line of /proc/<pid>/limits holds a name, then the soft limit, the hard limit and the
    // units. The two fields after the name are the limits.
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    // Empty strings if the file cannot be read or has no such line; the caller treats an empty
    // hard limit as a failure.
    return {};
}

TEST(RelayProgram, TakesEveryDescriptorTheSystemAllows) {
    // Started with the soft limit a login shell usually gives (below the hard one), as a crowd of
    // refused clients would otherwise find it.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    rlimit lowered = mine;
    // The soft limit becomes 1024, or half of the hard limit when that is 1024 or less: a hard
    // limit of 4096 gives 1024, and one of 1024 gives 512.
    lowered.rlim_cur = mine.rlim_max == RLIM_INFINITY || mine.rlim_max > 1024 ? 1024 : mine.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The child inherits the lowered soft limit, and the test's own limit is restored straight
    // after the child starts.
    test::Child relay({ZERNY_RELAY_PATH, "--bind", "127.0.0.1", "--port", "0"});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_TRUE(relay.line_starting("zerny-relay listening on "));

    auto [soft, hard] = open_file_limits(relay.pid());
    ASSERT_FALSE(hard.empty());
    // An unlimited hard limit cannot be used as the soft one, so the expected value is the
    // kernel's ceiling from fs.nr_open.
    if (hard == "unlimited") {
        std::ifstream ceiling("/proc/sys/fs/nr_open");
        std::string most;
        ceiling >> most;
        EXPECT_EQ(soft, most);
    } else {
        EXPECT_EQ(soft, hard);
    }
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(), 0);
}

}  // namespace
}  // namespace zerny
