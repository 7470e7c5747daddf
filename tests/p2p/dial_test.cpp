// The dial: addresses learnt while it runs, racing addresses, what it tells of each path,
// cancellation, endpoint lifetime.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <future>

#include "p2p_harness.h"

namespace zerny::p2p::test {
namespace {

// A UDP socket that never answers and counts what arrives: a host that is not there.
class SilentPeer {
public:
    // The socket lives on a strand of its own: the pool's threads run its handlers, and the close
    // at the end must not meet a handler that is arming the next receive.
    explicit SilentPeer(asio::io_context& io)
        : strand_(asio::make_strand(io)),
          socket_(strand_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Arming the first receive through the strand puts it on the same serialised executor as
        // every later re-arm and as the destructor's close.
        asio::post(strand_, [this] { receive(); });
    }
    // Posts the close to the strand and blocks until it has run, so it must be called from a
    // thread that the strand's handlers do not need, or the wait never ends.
    ~SilentPeer() {
        std::promise<void> closed;
        asio::post(strand_, [&] {
            std::error_code ec;
            socket_.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    // The socket was bound to loopback port 0, so this returns the port the system chose, which is
    // the address tests hand to a dial.
    asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
    // count_ is atomic because strand handlers on the pool's threads increment it while the test
    // thread reads it.
    int received() const { return count_.load(); }

private:
    // Each datagram that arrives bumps the count and arms the next receive. Any error, including
    // the abort caused by the close, ends the chain without re-arming. The contents of buf_ and
    // from_ are overwritten on every receive and never read.
    void receive() {
        socket_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t) {
            if (ec) return;
            ++count_;
            receive();
        });
    }
    // strand_ is declared before socket_ because socket_ is constructed on it, and members are
    // initialised in declaration order.
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint from_;
    std::array<std::uint8_t, 2048> buf_{};
    std::atomic<int> count_{0};
};

// Fixture for the dial tests; its harness supplies listener, bind, run, start, wait and io_.
class Dial : public P2pTest {};

// What a dial's on_end was told, read once the dial has completed (it is told before that).
struct ToldAttempts {
    // Both members are shared_ptr, so the lambda that hook() copies into the dial target writes to
    // the same storage the test later reads.
    std::shared_ptr<std::vector<DialAttemptResult>> list = std::make_shared<std::vector<DialAttemptResult>>();
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    // Each call replaces the stored list with the one it is given and counts the call. The tests
    // expect exactly one call per dial.
    std::function<void(const std::vector<DialAttemptResult>&)> hook() const {
        return [list = list, calls = calls](const std::vector<DialAttemptResult>& told) {
            *list = told;
            ++*calls;
        };
    }
    // Returns the first entry whose path matches, or null when the dial never reported that path.
    const DialAttemptResult* of(const TransportAddr& path) const {
        for (const auto& a : *list)
            if (a.path == path) return &a;
        return nullptr;
    }
};

// A failing dial must report every path it tried, and each entry must carry only its own error.
TEST_F(Dial, FailedDialTellsEachPathsError) {
    // The direct path is refused (the peer serves another protocol), the relay cannot be reached:
    // the dial's error is only the last of the two, the report has both.
    auto other = listener({"other-protocol/1"});
    EndpointOptions o;
    // The relay delay is kept short because the test needs both paths to have been tried before
    // the dial fails.
    o.timing.relay_delay = std::chrono::milliseconds(50);
    auto client = bind(o);
    ASSERT_TRUE(other && client);
    TransportAddr direct = loopback_of(*other);
    // Nothing is expected to listen on loopback port 1, so the relay link cannot be made.
    TransportAddr relay = RelayUrl{"http://127.0.0.1:1/"};
    ToldAttempts told;
    Endpoint::DialTarget target{other->node_id(), [=] { return std::vector<TransportAddr>{direct, relay}; }, told.hook()};
    auto r = run(client->connect(std::move(target), "zerny-test/1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*told.calls, 1);
    ASSERT_EQ(told.list->size(), 2u);
    EXPECT_EQ(told.list->at(0).path, direct);  // in the order the paths were learnt
    const auto* d = told.of(direct);
    const auto* rl = told.of(relay);
    ASSERT_TRUE(d && rl);
    EXPECT_EQ(d->state, DialAttemptResult::State::failed);
    EXPECT_EQ(rl->state, DialAttemptResult::State::failed);
    ASSERT_TRUE(d->error && rl->error);
    // rfind with a start position of 0 is a prefix check: the error must begin with this text.
    EXPECT_EQ(d->error->rfind("the peer refused the handshake: TLS alert 120", 0), 0u) << *d->error;
    EXPECT_FALSE(rl->error->empty());
    // The path is the report's own field, not a part of its error.
    EXPECT_EQ(rl->error->find("127.0.0.1:1"), std::string::npos) << *rl->error;
    // The direct path's own text must be absent from its error, just as the relay's host and port
    // must be absent from the relay's error.
    EXPECT_EQ(d->error->find(to_string(direct)), std::string::npos) << *d->error;
    EXPECT_GE(d->elapsed.count(), 0);
    EXPECT_GE(rl->elapsed.count(), 0);
    // The dial's own error is the last failure under its path, as before.
    const std::string text = r.error().text();
    // Either path may be the last to fail, so both forms are accepted. The relay form adds the
    // word "relay" before its path.
    EXPECT_TRUE(text == to_string(direct) + ": " + *d->error || text == "relay " + to_string(relay) + ": " + *rl->error)
        << text;
}

// The dial keeps asking for addresses while it runs, and it uses one that appears late.
TEST_F(Dial, PicksUpAnAddressLearntWhileRunning) {
    auto server = listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    // The flag is atomic and shared because the dial calls the address function on its own threads
    // while the test thread flips it.
    auto known = std::make_shared<std::atomic<bool>>(false);
    auto addr = loopback_of(*server);
    Endpoint::DialTarget target{server->node_id(), [known, addr] {
                                    // An empty list must leave the dial waiting, not failing.
                                    if (!known->load()) return std::vector<TransportAddr>{};
                                    return std::vector<TransportAddr>{addr};
                                }};
    auto dialling = start(client->connect(target, "zerny-test/1"));
    // The dial spends 600 ms with no addresses; the dial must still be pending after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(dialling.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still waiting
    known->store(true);  // as when the LAN beacon arrives
    auto r = wait(dialling);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->remote_node_id(), server->node_id());
}

// With one silent and one real address, the dial keeps the real one and stops the other attempt.
TEST_F(Dial, RaceKeepsTheAddressThatAnswers) {
    auto server = listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    SilentPeer silent(io_);
    auto real = loopback_of(*server);
    auto dead = silent.address();
    ToldAttempts told;
    // The dead address is listed first, so the win does not come from list order.
    Endpoint::DialTarget target{server->node_id(), [=] { return std::vector<TransportAddr>{dead, real}; }, told.hook()};
    auto r = run(client->connect(std::move(target), "zerny-test/1"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The connection's first path is the address that answered.
    EXPECT_EQ(to_string(r->paths().paths.at(0).remote), to_string(TransportAddr(real)));
    ASSERT_TRUE(told.of(real) && told.of(dead));
    EXPECT_EQ(told.of(real)->state, DialAttemptResult::State::won);
    EXPECT_FALSE(told.of(real)->error);
    // The silent attempt is reported in the state it held when the other path won.
    EXPECT_EQ(told.of(dead)->state, DialAttemptResult::State::handshaking);  // still waiting when it lost
    EXPECT_GT(silent.received(), 0);  // it was tried
    // The 200 ms pause lets in-flight datagrams land. A count that stays flat over the next 1.5 s
    // shows the losing attempt has stopped sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int after = silent.received();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(silent.received(), after);  // the losing attempt is gone
}

// Cancelling a dial ends it with a report and stops every attempt it started.
TEST_F(Dial, CancelledDialLeavesNothingBehind) {
    auto client = bind();
    ASSERT_TRUE(client);
    SilentPeer silent(io_);
    auto dead = silent.address();
    asio::cancellation_signal signal;
    ToldAttempts told;
    // The coroutine is spawned with the signal's slot bound to it, so emitting the signal cancels
    // the coroutine and the connect it awaits. use_future gives a future the test thread can wait
    // on.
    auto dialling = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<std::optional<Result<Connection>>> {
            // No peer holds a freshly generated key, and the only address is silent, so only the
            // cancel can end this dial.
            Endpoint::DialTarget target{SecretKey::generate().public_key(),
                                        [dead] { return std::vector<TransportAddr>{dead}; }, told.hook()};
            auto r = co_await client->connect(std::move(target), "zerny-test/1");
            co_return r;
        },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The signal is emitted from a handler on io_ rather than from the test thread, because asio's
    // cancellation_signal is not thread-safe.
    asio::post(io_, [&] { signal.emit(asio::cancellation_type::all); });
    auto r = wait(dialling);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "operation cancelled");
    // A cancelled dial still tells how its paths stood.
    EXPECT_EQ(*told.calls, 1);
    ASSERT_EQ(told.list->size(), 1u);
    EXPECT_EQ(told.list->at(0).state, DialAttemptResult::State::handshaking);
    // The attempt ran through the 300 ms sleep before the cancel; the bound of 200 leaves slack
    // for timing.
    EXPECT_GE(told.list->at(0).elapsed.count(), 200);
    EXPECT_GT(silent.received(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int after = silent.received();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(silent.received(), after);
}

// A dial to a silent host keeps going with fresh attempts, and only the caller's limit ends it.
TEST_F(Dial, SilentAddressKeepsTheDialGoingPastTheIdleTimeout) {
    // Only the caller's limit ends a dial to a host that does not answer: each attempt that
    // meets the idle timeout is followed by a fresh one.
    EndpointOptions o;
    // The 200 ms idle timeout, set against the 4.5 s limit, makes many attempts time out during
    // the test.
    o.transport.idle_timeout = std::chrono::milliseconds(200);
    auto client = bind(o);
    ASSERT_TRUE(client);
    SilentPeer silent(io_);
    auto addr = silent.address();
    auto body = [&]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        Endpoint::DialTarget target{SecretKey::generate().public_key(),
                                    [addr] { return std::vector<TransportAddr>{addr}; }};
        // The || operator races the connect against the sleep and cancels the loser. An index of 1
        // means the sleep won, so the dial was still running after 4.5 s.
        auto r = co_await (client->connect(std::move(target), "zerny-test/1") || sleep(std::chrono::milliseconds(4500)));
        co_return r.index();
    };
    EXPECT_EQ(run(body()), 1u);
    EXPECT_GT(silent.received(), 0);
}

// A dial that has no address source waits until it is cancelled.
TEST_F(Dial, DialWithoutAddressesWaitsUntilCancelled) {
    auto client = bind();
    ASSERT_TRUE(client);
    asio::cancellation_signal signal;
    auto dialling = asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<std::optional<Result<Connection>>> {
            // An empty address function gives the dial nothing to try, so it has to wait.
            Endpoint::DialTarget target{SecretKey::generate().public_key(), {}};
            auto r = co_await client->connect(std::move(target), "zerny-test/1");
            co_return r;
        },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // After 400 ms with nothing to try, the dial has neither finished nor failed.
    EXPECT_EQ(dialling.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    asio::post(io_, [&] { signal.emit(asio::cancellation_type::all); });
    auto r = wait(dialling);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "operation cancelled");
}

// Closing an endpoint fails its pending dials, closes its live connections and refuses new dials.
TEST_F(Dial, ClosingTheEndpointEndsDialsAndConnections) {
    auto server = listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto c = run(client->connect(target_of(*server), "zerny-test/1"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    // The dial targets an unknown key with no addresses, so the close is the only thing that can
    // end it.
    auto pending = start(client->connect({SecretKey::generate().public_key(), {}}, "zerny-test/1"));
    auto closed = start(c->closed());
    client->close();
    auto r = wait(pending);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "the endpoint was closed");
    auto info = wait(closed);
    EXPECT_EQ(info.kind, CloseInfo::Kind::endpoint_gone);
    // A closed endpoint refuses new dials, even to a server it reached before.
    auto again = run(client->connect(target_of(*server), "zerny-test/1"));
    EXPECT_FALSE(again.ok());
}

// When the server endpoint closes, the client sees an application close with code 0.
TEST_F(Dial, PeerEndpointGoingAwayEndsTheConnection) {
    auto server = listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto accepting = start(server->accept());
    auto c = run(client->connect(target_of(*server), "zerny-test/1"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto s = wait(accepting);
    ASSERT_TRUE(s.ok());
    auto closed = start(c->closed());
    server->close();
    auto info = wait(closed);
    EXPECT_EQ(info.kind, CloseInfo::Kind::application);
    EXPECT_EQ(info.code, 0u);
}

// A connection keeps working after the test drops its endpoint handle.
TEST_F(Dial, ConnectionOutlivesItsEndpointHandle) {
    auto server = listener();
    auto client = bind();
    ASSERT_TRUE(server && client);
    auto accepting = start(server->accept());
    auto c = run(client->connect(target_of(*server), "zerny-test/1"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto s = wait(accepting);
    ASSERT_TRUE(s.ok());
    // From here the test holds no client endpoint handle; the echo below runs over c alone.
    forget(client);
    client.reset();  // the connection still holds what it needs
    auto serve_body = [&]() -> asio::awaitable<Status> {
        auto pair = co_await s->accept_bi();
        if (!pair) co_return std::move(pair).error();
        // read_all completes once the client has finished its sending side, and the server then
        // echoes what it read.
        auto data = co_await read_all(pair->recv);
        if (!data) co_return std::move(data).error();
        co_await pair->send.write_all(*data);
        co_return pair->send.finish();
    };
    auto served = start(serve_body());
    auto echo_body = [&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        auto pair = co_await c->open_bi();
        if (!pair) co_return std::move(pair).error();
        co_await pair->send.write_all(bytes("still here"));
        (void)pair->send.finish();
        co_return co_await read_all(pair->recv);
    };
    auto echoed = run(echo_body());
    ASSERT_TRUE(echoed.ok()) << echoed.error().text();
    // Getting back the exact bytes shows that both directions worked without the client handle.
    EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "still here");
    EXPECT_TRUE(wait(served).ok());
}

}  // namespace
}  // namespace zerny::p2p::test
