// Streams and connection lifetime over loopback: data both ways, half-close, reset and stop
// codes, release of stream halves, close codes, many streams, loss.
#include <asio/experimental/awaitable_operators.hpp>

#include "p2p_harness.h"
#include "wait.h"

namespace zerny::p2p::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Each test starts from a connection made with default options. A test that needs other options
// calls connect_pair again; the first pair stays in bound_ until the fixture ends.
class Streams : public ConnectedPairTest {
protected:
    void SetUp() override { connect_pair({}); }
};

// The server reads to the end before it replies, so the exchange completes only if the client
// finishes its send half first.
TEST_F(Streams, BothDirectionsWithHalfClose) {
    // Gives the server's error, or the status of its own finish.
    auto served_body = [this]() -> asio::awaitable<Status> {
        auto pair = co_await server_conn_.accept_bi();
        if (!pair) co_return std::move(pair).error();
        auto request = co_await read_all(pair->recv);  // the client finished first
        if (!request) co_return std::move(request).error();
        std::string reply = "reply to " + std::string(request->begin(), request->end());
        if (auto st = co_await pair->send.write_all(bytes(reply)); !st) co_return st;
        co_return pair->send.finish();
    };
    auto served = start(served_body());
    auto got = run([this]() -> asio::awaitable<Result<std::string>> {
        auto pair = co_await client_conn_.open_bi();
        if (!pair) co_return std::move(pair).error();
        if (auto st = co_await pair->send.write_all(bytes("hello")); !st) co_return std::move(st).error();
        if (auto st = pair->send.finish(); !st) co_return std::move(st).error();
        // A second finish on the same half must fail.
        EXPECT_FALSE(pair->send.finish().ok());  // only once
        auto reply = co_await read_all(pair->recv);
        if (!reply) co_return std::move(reply).error();
        co_return std::string(reply->begin(), reply->end());
    }());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "reply to hello");
    auto st = wait(served);
    EXPECT_TRUE(st.ok()) << st.error().text();
}

// The lengths are odd (8 MiB + 123 and 5 MiB + 7), so the last piece is not a round size.
TEST_F(Streams, LargeTransferArrivesIntactBothWays) {
    const auto up = pattern(8 * 1024 * 1024 + 123, 1);
    const auto down = pattern(5 * 1024 * 1024 + 7, 2);
    auto served_body = [&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto pair = co_await server_conn_.accept_bi();
        if (!pair) co_return std::move(pair).error();
        // Send while receiving: both directions at once.
        auto sending = [&]() -> asio::awaitable<Status> {
            auto st = co_await pair->send.write_all(down);
            if (!st) co_return st;
            co_return pair->send.finish();
        };
        // && runs the write and the read together and waits for both, so neither side has to
        // finish writing before it starts reading. The send status is ignored; the data compared
        // at the client shows the transfer worked.
        auto [sent, received] = co_await (sending() && read_all(pair->recv));
        (void)sent;
        co_return received;
    };
    auto served = start(served_body());
    auto got = run([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto pair = co_await client_conn_.open_bi();
        if (!pair) co_return std::move(pair).error();
        auto sending = [&]() -> asio::awaitable<Status> {
            auto st = co_await pair->send.write_all(up);
            if (!st) co_return st;
            co_return pair->send.finish();
        };
        auto [sent, received] = co_await (sending() && read_all(pair->recv));
        (void)sent;
        co_return received;
    }());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got == down);
    auto srv = wait(served);
    ASSERT_TRUE(srv.ok()) << srv.error().text();
    EXPECT_TRUE(*srv == up);
}

// The reader has already received "partial", but the reset must still fail its read_all with the
// peer's code rather than end it cleanly.
TEST_F(Streams, ResetCodeReachesTheReader) {
    auto served_body = [this]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto pair = co_await server_conn_.accept_bi();
        if (!pair) co_return std::move(pair).error();
        co_return co_await read_all(pair->recv);
    };
    auto served = start(served_body());
    run([this]() -> asio::awaitable<int> {
        auto pair = co_await client_conn_.open_bi();
        EXPECT_TRUE(pair.ok());
        if (!pair) co_return 0;
        co_await pair->send.write_all(bytes("partial"));
        co_await sleep(std::chrono::milliseconds(50));
        pair->send.reset(42);
        // After its own reset, the writer's further writes fail as well.
        auto w = co_await pair->send.write_some(bytes("more"));
        EXPECT_FALSE(w.ok());
        co_return 0;
    }());
    auto r = wait(served);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "stream reset by peer with code 42");
}

// The server reads exactly the four bytes of "ping", stops its receive half with code 7, and
// finishes its send half without writing anything.
TEST_F(Streams, StopCodeReachesTheWriter) {
    auto served_body = [this]() -> asio::awaitable<Status> {
        auto pair = co_await server_conn_.accept_bi();
        if (!pair) co_return std::move(pair).error();
        std::array<std::uint8_t, 4> first{};
        if (auto st = co_await pair->recv.read_exact(first); !st) co_return st;
        pair->recv.stop(7);
        co_return pair->send.finish();
    };
    auto served = start(served_body());
    auto code = run([this]() -> asio::awaitable<Result<std::uint64_t>> {
        auto pair = co_await client_conn_.open_bi();
        if (!pair) co_return std::move(pair).error();
        co_await pair->send.write_all(bytes("ping"));
        auto end = co_await read_all(pair->recv);
        // The server wrote nothing before finishing, so the client sees an empty, clean end.
        EXPECT_TRUE(end.ok() && end->empty());
        // Gives the peer's stop code, or an error that is passed on as the test's Result.
        auto stopped = co_await pair->send.stopped();
        if (stopped) {
            auto w = co_await pair->send.write_some(bytes("late"));
            EXPECT_FALSE(w.ok());
            if (!w.ok()) {
                EXPECT_EQ(w.error().text(), "stream stopped by peer with code 7");
            }
        }
        co_return stopped;
    }());
    ASSERT_TRUE(code.ok()) << code.error().text();
    EXPECT_EQ(*code, 7u);
    EXPECT_TRUE(wait(served).ok());
}

// The client returns without finishing or reading, so both halves are destroyed at co_return. The
// server must see a clean end after "request" (the release finished the send half) and a stop with
// code 0 (the release stopped the receive half).
TEST_F(Streams, ReleasingBothHalvesFinishesAndStopsWithZero) {
    auto served_body = [this]() -> asio::awaitable<std::pair<Result<std::vector<std::uint8_t>>, Result<std::uint64_t>>> {
        auto pair = co_await server_conn_.accept_bi();
        // Both results carry the accept error, so either ASSERT reports it.
        if (!pair) co_return std::make_pair(Result<std::vector<std::uint8_t>>(pair.error()), Result<std::uint64_t>(pair.error()));
        // The client lets go of its halves without reading our data: we see its end and its stop.
        auto data = co_await read_all(pair->recv);
        co_await pair->send.write_all(bytes("unread reply"));
        auto code = co_await pair->send.stopped();
        co_return std::make_pair(std::move(data), std::move(code));
    };
    auto served = start(served_body());
    run([this]() -> asio::awaitable<int> {
        auto pair = co_await client_conn_.open_bi();
        EXPECT_TRUE(pair.ok());
        if (pair) co_await pair->send.write_all(bytes("request"));
        co_return 0;  // both halves released here
    }());
    auto [data, code] = wait(served);
    ASSERT_TRUE(data.ok()) << data.error().text();
    EXPECT_EQ(std::string(data->begin(), data->end()), "request");
    ASSERT_TRUE(code.ok()) << code.error().text();
    EXPECT_EQ(*code, 0u);
}

TEST_F(Streams, CloseCodeAndReasonReachThePeer) {
    // closed() is started before the close so that it is already waiting when the peer's close
    // arrives.
    auto closed = start(server_conn_.closed());
    client_conn_.close(1, "viewer disconnect");
    auto info = wait(closed);
    EXPECT_EQ(info.kind, CloseInfo::Kind::application);
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "viewer disconnect");
    EXPECT_EQ(info.text, "closed by peer with application code 1 (viewer disconnect)");
    ASSERT_TRUE(server_conn_.close_info().has_value());

    // The side that closed reports its own close as local, not as coming from the peer.
    auto local = run(client_conn_.closed());
    EXPECT_EQ(local.kind, CloseInfo::Kind::local);
    auto pair = run(server_conn_.open_bi());
    ASSERT_FALSE(pair.ok());
    // After a close, opening a stream fails with "connection lost: " in front of the close text,
    // and no path stays selected.
    EXPECT_EQ(pair.error().text(), "connection lost: closed by peer with application code 1 (viewer disconnect)");
    EXPECT_FALSE(server_conn_.paths().selected.has_value());
}

TEST_F(Streams, ClosingTheConnectionFailsOpenStreams) {
    // This task blocks in read_some on a stream the server has accepted but never writes to.
    auto reading_body = [this]() -> asio::awaitable<Result<std::size_t>> {
        auto pair = co_await client_conn_.open_bi();
        if (!pair) co_return std::move(pair).error();
        co_await pair->send.write_all(bytes("x"));
        std::array<std::uint8_t, 16> buf{};
        co_return co_await pair->recv.read_some(buf);
    };
    auto reading = start(reading_body());
    // Waiting for the accept before closing makes sure the stream exists on both sides when the
    // close comes.
    auto accepted = run(server_conn_.accept_bi());
    ASSERT_TRUE(accepted.ok());
    server_conn_.close(3, "going away");
    auto r = wait(reading);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "connection lost: closed by peer with application code 3 (going away)");
}

// Assigning an empty Connection drops the client's only handle. The server then sees an
// application close with code 0.
TEST_F(Streams, LastHandleClosesTheConnection) {
    auto closed = start(server_conn_.closed());
    client_conn_ = Connection();
    auto info = wait(closed);
    EXPECT_EQ(info.kind, CloseInfo::Kind::application);
    EXPECT_EQ(info.code, 0u);
}

// Stream i carries 20000 + 37·i bytes from seed i (stream 99 carries 23,663), so no two requests
// are alike. A reply counts as good only if it equals its own request.
TEST_F(Streams, HundredConcurrentStreams) {
    constexpr int kStreams = 100;
    auto served_body = [this]() -> asio::awaitable<int> {
        // Echo every stream the client opens, each in its own task.
        int served = 0;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kStreams; ++i) {
            auto pair = co_await server_conn_.accept_bi();
            // The server accepts exactly kStreams streams, and counts them, unless an accept fails
            // first.
            if (!pair) break;
            ++served;
            asio::co_spawn(ex, [p = std::move(*pair)]() mutable -> asio::awaitable<void> {
                auto data = co_await read_all(p.recv);
                if (data) co_await p.send.write_all(*data);
                (void)p.send.finish();
            }, asio::detached);
        }
        co_return served;
    };
    auto served = start(served_body());
    auto ok = run([this, kStreams]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto good = std::make_shared<std::atomic<int>>(0);
        auto left = std::make_shared<std::atomic<int>>(kStreams);
        // A timer set to time_point::max never expires by itself. It only serves as a signal that
        // the last task cancels.
        auto all_done = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
        for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(ex, [this, i, good, left, all_done, kStreams]() -> asio::awaitable<void> {
                auto request = pattern(20000 + static_cast<std::size_t>(i) * 37, static_cast<std::uint32_t>(i));
                auto pair = co_await client_conn_.open_bi();
                if (pair) {
                    co_await pair->send.write_all(request);
                    (void)pair->send.finish();
                    auto reply = co_await read_all(pair->recv);
                    if (reply && *reply == request) ++*good;
                }
                // The decrement is atomic, so exactly one task sees zero and wakes the waiter.
                if (--*left == 0) all_done->cancel();
            }, asio::detached);
        }
        // as_tuple turns the cancellation into a value instead of an exception, so the coroutine
        // goes on to return the count.
        co_await all_done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return good->load();
    }());
    EXPECT_EQ(ok, kStreams);
    EXPECT_EQ(wait(served), kStreams);
}

TEST_F(Streams, StreamLimitMakesOpenWait) {
    // A listener that allows 2 streams at a time: the third waits until one closes.
    EndpointOptions o;
    // Both ends of the new pair get this limit. `a` and `b` stay open for the whole coroutine, so
    // both allowed streams are held.
    o.transport.max_concurrent_bidi_streams = 2;
    connect_pair(o);
    auto r = run([this]() -> asio::awaitable<Result<bool>> {
        auto a = co_await client_conn_.open_bi();
        auto b = co_await client_conn_.open_bi();
        if (!a || !b) co_return Error("first two streams failed");
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        // If the 200 ms timer wins, || cancels the pending open_bi.
        auto third = co_await (client_conn_.open_bi() || t.async_wait(asio::use_awaitable));
        co_return third.index() == 1;  // the timer won: opening waited
    }());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(*r);
}

// SetUp is overridden so that the only connection is the lossy one.
class LossyStreams : public Streams {
protected:
    void SetUp() override {
        EndpointOptions o;
        // Both endpoints drop about one datagram in a hundred. The echo must still come back byte
        // for byte.
        o.drop_probability = 0.01;
        connect_pair(o);
    }
};

TEST_F(LossyStreams, OnePercentLossKeepsDataIntact) {
    const auto up = pattern(6 * 1024 * 1024 + 11, 3);
    auto served_body = [&]() -> asio::awaitable<Status> {
        auto pair = co_await server_conn_.accept_bi();
        if (!pair) co_return std::move(pair).error();
        auto data = co_await read_all(pair->recv);
        if (!data) co_return std::move(data).error();
        if (auto st = co_await pair->send.write_all(*data); !st) co_return st;
        co_return pair->send.finish();
    };
    auto served = start(served_body());
    auto got = run([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto pair = co_await client_conn_.open_bi();
        if (!pair) co_return std::move(pair).error();
        if (auto st = co_await pair->send.write_all(up); !st) co_return std::move(st).error();
        (void)pair->send.finish();
        co_return co_await read_all(pair->recv);
    }());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got == up);
    EXPECT_TRUE(wait(served).ok());
}

}  // namespace
}  // namespace zerny::p2p::test

namespace zerny::p2p::test {
namespace {

// The proxy's way of reading: on the endpoint's strand, each wait for bytes is followed by taking
// whatever has already arrived without waiting. The bytes come whole and in order, the end is
// seen, and off the strand nothing is taken without waiting.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_all_on_strand(RecvStream& r, std::size_t* without_wait) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
        auto n = co_await r.read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        // After each waiting read, this loop takes what has already arrived. No value must
        // coincide with buffered() being 0. Otherwise read_buffered gives an error, 0 at the end
        // of the stream, or a count no larger than what was buffered.
        for (;;) {
            std::size_t waiting = r.buffered();
            auto more = r.read_buffered(buf);
            if (!more) {
                EXPECT_EQ(waiting, 0u);
                break;
            }
            if (!*more) co_return std::move(*more).error();
            if (**more == 0) co_return out;
            EXPECT_LE(**more, waiting);
            // Counts each take that did not wait, so the test can check that at least one
            // happened.
            ++*without_wait;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**more));
        }
    }
}

// The proxy's gathering way: what has arrived is looked at in place and consumed in odd amounts
// (parts of pieces, as a socket that takes less than offered does). The bytes come whole and in
// order, the peer gets its credit back (the transfer is six windows long), and the end is seen.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_all_by_peeking(RecvStream& r, std::size_t* peeked) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
        auto n = co_await r.read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        for (;;) {
            std::array<std::span<const std::uint8_t>, 3> pieces;
            // peek_buffered fills up to three spans in arrival order and returns how many it
            // filled. Zero means nothing is buffered to look at.
            std::size_t count = r.peek_buffered(pieces);
            if (count == 0) break;
            std::size_t total = 0;
            for (std::size_t i = 0; i < count; ++i) total += pieces[i].size();
            EXPECT_LE(total, r.buffered());
            // The amount taken varies between 5000 and 5006 bytes. For example, with out.size() =
            // 8192, 8192 % 7 = 2, so take = 5002. It is capped by what the spans hold.
            std::size_t take = std::min<std::size_t>(total, 5000 + out.size() % 7);
            for (std::size_t i = 0, left = take; i < count && left > 0; ++i) {
                std::size_t part = std::min(left, pieces[i].size());
                out.insert(out.end(), pieces[i].begin(), pieces[i].begin() + static_cast<std::ptrdiff_t>(part));
                // The bytes are copied across the spans in order until `take` is used up, which
                // may end partway through a span.
                left -= part;
            }
            // Consumes exactly the bytes just copied, so the next peek starts right after them.
            r.take_buffered(take);
            ++*peeked;
        }
        // Once nothing is left to peek, one read that does not wait checks for the end, an error,
        // or bytes that arrived meanwhile. No value sends the loop back to the waiting read.
        auto end = r.read_buffered(buf);
        if (end && !*end) co_return std::move(*end).error();
        if (end && **end == 0) co_return out;
        if (end) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**end));
    }
}

// Both ways of taking what has already arrived, each over a stream of its own.
TEST_F(Streams, BufferedBytesAreTakenWithoutWaitingOnTheStrand) {
    // Each mode uses a stream of its own with a different seed (3 or 4). A mix-up between the two
    // runs would therefore show as wrong bytes.
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "looked at in place" : "copied out");
        const auto down = pattern(6 * 1024 * 1024 + 11, in_place ? 4 : 3);
        auto served_body = [&]() -> asio::awaitable<Status> {
            auto pair = co_await server_conn_.accept_bi();
            if (!pair) co_return std::move(pair).error();
            if (auto st = co_await pair->send.write_all(down); !st) co_return st;
            co_return pair->send.finish();
        };
        auto served = start(served_body());
        auto opened = run(client_conn_.open_bi());
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        auto pair = std::move(opened).value();
        // The two bytes give the server a stream to accept. The server writes without reading
        // them.
        ASSERT_TRUE(run(pair.send.write_all(bytes("go"))).ok());
        // Off the strand, neither takes anything.
        std::vector<std::uint8_t> scratch(8192);
        // These calls run on the test thread, off the strand, and must take nothing.
        EXPECT_FALSE(pair.recv.read_buffered(scratch).has_value());
        std::array<std::span<const std::uint8_t>, 3> pieces;
        EXPECT_EQ(pair.recv.peek_buffered(pieces), 0u);

        std::size_t without_wait = 0;
        auto reading_body = [&]() -> asio::awaitable<std::optional<Result<std::vector<std::uint8_t>>>> {
            if (in_place) co_return co_await read_all_by_peeking(pair.recv, &without_wait);
            co_return co_await read_all_on_strand(pair.recv, &without_wait);
        };
        // The read runs on client_'s own executor, where the buffered calls may take bytes. The
        // test thread blocks on the future for at most a minute.
        auto reading = asio::co_spawn(client_->executor(), reading_body(), asio::use_future);
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto got = std::move(*reading.get());
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(*got == down);
        EXPECT_GT(without_wait, 0u);
        auto st = wait(served);
        EXPECT_TRUE(st.ok()) << st.error().text();
    }
}

// A reader's credit with the viewer's windows: the peer may have a whole stream window unread
// (and a connection window over all streams), never more, and credit goes back as the bytes are
// read, not only once half a window has been read.
class StreamCredit : public ConnectedPairTest {
protected:
    // 256 KiB per stream and 2 MiB per connection, which is eight stream windows. kStep is 16,384
    // bytes.
    static constexpr std::uint64_t kWindow = 262144;
    static constexpr std::uint64_t kConnectionWindow = 2097152;
    static constexpr std::uint64_t kStep = kWindow / 16;  // credit may lag the reads by this much

    void SetUp() override {
        EndpointOptions o;
        o.transport.stream_receive_window = kWindow;
        o.transport.connection_receive_window = kConnectionWindow;
        connect_pair(o);
    }

    // Runs `f` on the endpoint's strand and gives its answer.
    template <typename F>
    static auto on_strand_of(const std::shared_ptr<Endpoint>& ep, F f) -> decltype(f()) {
        // buffered() and credit_limit() are read on the endpoint's strand. The test thread posts
        // `f` there and blocks for its answer.
        std::promise<decltype(f())> answer;
        auto got = answer.get_future();
        asio::post(ep->executor(), [&] { answer.set_value(f()); });
        EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return got.get();
    }

    // The host's side: accepts `count` streams and writes `size` bytes on each, keeping the send
    // halves where the test can look at their credit.
    asio::awaitable<Status> serve(std::size_t count, std::size_t size, std::vector<SendStream>& senders) {
        // Every stream is accepted before any data is written. The send halves stay in `senders`,
        // so the test can read their credit while writing is under way.
        for (std::size_t i = 0; i < count; ++i) {
            auto pair = co_await server_conn_.accept_bi();
            if (!pair) co_return std::move(pair).error();
            senders.push_back(std::move(pair->send));
        }
        const auto data = pattern(size, 9);
        for (auto& s : senders) {
            if (auto st = co_await s.write_all(data); !st) co_return st;
            if (auto st = s.finish(); !st) co_return st;
        }
        co_return Status{};
    }
};

TEST_F(StreamCredit, CreditGoesBackAsTheBytesAreRead) {
    const std::size_t size = 4 * kWindow;
    std::vector<SendStream> senders;
    // reserve keeps push_back from reallocating, so the send stream the test looks at stays at one
    // address while serve fills the vector.
    senders.reserve(1);
    auto served = start(serve(1, size, senders));
    auto opened = run(client_conn_.open_bi());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto pair = std::move(opened).value();
    ASSERT_TRUE(run(pair.send.write_all(bytes("go"))).ok());
    auto buffered = [&] { return on_strand_of(client_, [&] { return std::uint64_t{pair.recv.buffered()}; }); };
    auto limit = [&] { return on_strand_of(server_, [&] { return senders.empty() ? 0 : senders[0].credit_limit(); }); };
    // Unread, the whole window arrives and nothing more.
    ASSERT_TRUE(zerny::test::eventually([&] { return buffered() == kWindow; })) << buffered();
    EXPECT_EQ(limit(), kWindow);

    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> piece(8192);
    // Reads 8 KiB at a time up to two windows. After `read` bytes, the peer's limit must come
    // within kStep of read + kWindow and never pass it. For example, at read = 65536 the limit
    // must lie between 311,296 and 327,680.
    while (got.size() < 2 * kWindow) {
        ASSERT_TRUE(run(pair.recv.read_exact(piece)).ok());
        got.insert(got.end(), piece.begin(), piece.end());
        const std::uint64_t read = got.size();
        EXPECT_TRUE(zerny::test::eventually([&] { return limit() + kStep >= read + kWindow; },
                                            std::chrono::seconds(5)))
            << "after " << read << " bytes read the peer may send up to offset " << limit() << ", want at least "
            << read + kWindow - kStep;
        EXPECT_LE(limit(), read + kWindow);
        EXPECT_LE(buffered(), kWindow);
        // Stops at the first failure instead of repeating it on each of the remaining reads.
        if (HasFailure()) break;
    }
    // The rest, from two windows to four, is read in one go, and the whole transfer is compared
    // against the pattern.
    auto rest = run(read_all(pair.recv));
    ASSERT_TRUE(rest.ok()) << rest.error().text();
    got.insert(got.end(), rest->begin(), rest->end());
    EXPECT_TRUE(got == pattern(size, 9));
    auto st = wait(served);
    EXPECT_TRUE(st.ok()) << st.error().text();
}

TEST_F(StreamCredit, UnreadStreamsHoldTheConnectionWindowAtMost) {
    // Twelve streams of more than a window each: together they may bring the connection window,
    // each at most its own window.
    constexpr std::size_t count = 12;
    // 12 × 266,240 bytes is more than the 2 MiB connection window, so the connection limit, not
    // the stream limits, must cap the total held.
    const std::size_t size = kWindow + 4096;
    std::vector<SendStream> senders;
    senders.reserve(count);
    auto served = start(serve(count, size, senders));
    std::vector<StreamPair> pairs;
    for (std::size_t i = 0; i < count; ++i) {
        auto opened = run(client_conn_.open_bi());
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        pairs.push_back(std::move(opened).value());
        ASSERT_TRUE(run(pairs.back().send.write_all(bytes("go"))).ok());
    }
    auto held = [&] {
        return on_strand_of(client_, [&] {
            std::pair<std::uint64_t, std::uint64_t> total_and_most{};
            for (auto& p : pairs) {
                total_and_most.first += p.recv.buffered();
                total_and_most.second = std::max<std::uint64_t>(total_and_most.second, p.recv.buffered());
            }
            return total_and_most;
        });
    };
    ASSERT_TRUE(zerny::test::eventually([&] { return held().first == kConnectionWindow; })) << held().first;
    // The pause checks that the total stays at the connection window after first reaching it
    // instead of creeping past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(held().first, kConnectionWindow);
    EXPECT_LE(held().second, kWindow);
    // Reading them all at once brings everything (one at a time could wait for ever: the
    // streams not read may take the connection's credit).
    std::vector<std::future<std::optional<Result<std::vector<std::uint8_t>>>>> reads;
    for (auto& p : pairs) reads.push_back(start(read_all(p.recv)));
    for (auto& r : reads) {
        auto got = wait(r);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(*got == pattern(size, 9));
    }
    auto st = wait(served);
    EXPECT_TRUE(st.ok()) << st.error().text();
}

}  // namespace
}  // namespace zerny::p2p::test
