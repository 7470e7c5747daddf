// A peer that falls silent without a word (killed, cable pulled for good) while the other side
// only receives from it, and beside it the ordinary pause of a stream that is merely quiet. The
// two sides talk through a small UDP forwarder that can lose everything, as a dead host does.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/unique_fd.h"
#include "p2p_harness.h"

namespace zerny::p2p::test {
namespace {

using namespace std::chrono_literals;

// Forwards datagrams between one client and a server on loopback; muted, it drops them all.
class Forwarder {
public:
    explicit Forwarder(std::uint16_t server_port)
        : front_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), back_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = loopback(0);
        ::bind(front_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(front_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        sockaddr_in server = loopback(server_port);
        ::connect(back_.get(), reinterpret_cast<sockaddr*>(&server), sizeof server);
        thread_ = std::thread([this] { run(); });
    }
    ~Forwarder() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    void mute(bool on) { muted_ = on; }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void run() {
        std::vector<char> buf(65536);
        sockaddr_in client{};
        bool have_client = false;
        while (!stop_) {
            pollfd fds[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                socklen_t len = sizeof client;
                auto n = ::recvfrom(front_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
                have_client = true;
                if (n > 0 && !muted_) ::send(back_.get(), buf.data(), static_cast<std::size_t>(n), 0);
            }
            if (fds[1].revents & POLLIN) {
                auto n = ::recv(back_.get(), buf.data(), buf.size(), 0);
                if (n > 0 && have_client && !muted_)
                    ::sendto(front_.get(), buf.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&client), sizeof client);
            }
        }
    }

    Fd front_, back_;
    std::uint16_t port_ = 0;
    std::atomic<bool> muted_{false}, stop_{false};
    std::thread thread_;
};

// Keep-alive long, as the program has it, and a short limit for a peer that does not answer, so
// that "noticed through the limit" and "noticed only after the next keep-alive" are far apart.
EndpointOptions quick_to_give_up() {
    EndpointOptions o;
    o.transport.keep_alive_interval = 10s;
    o.transport.idle_timeout = 60s;
    o.transport.unanswered_limit = 1500ms;
    o.transport.unanswered_ask_interval = 200ms;
    return o;
}

class SilentPeer : public P2pTest {
protected:
    void SetUp() override {
        server_ = listener({"zerny-test/1"}, quick_to_give_up());
        client_ = bind(quick_to_give_up());
        ASSERT_TRUE(server_ && client_);
        forwarder_.emplace(loopback_of(*server_).port());
        auto accepting = start(server_->accept());
        asio::ip::udp::endpoint via(asio::ip::address_v4::loopback(), forwarder_->port());
        Endpoint::DialTarget target{server_->node_id(), [via] { return std::vector<TransportAddr>{via}; }};
        auto c = run(client_->connect(target, "zerny-test/1"));
        ASSERT_TRUE(c.ok()) << c.error().text();
        auto s = wait(accepting);
        ASSERT_TRUE(s.ok()) << s.error().text();
        client_conn_ = *c;
        server_conn_ = *s;
    }

    // The client asks, the server answers `first` bytes and keeps the stream open; returns the
    // client's stream once those bytes are read.
    StreamPair start_answer(std::size_t first, std::optional<StreamPair>* served) {
        // Named: the coroutine reads its captures after start() returns.
        auto serve_body = [&, first]() -> asio::awaitable<Status> {
            auto pair = co_await server_conn_.accept_bi();
            if (!pair) co_return std::move(pair).error();
            std::vector<std::uint8_t> ask(2);
            if (auto st = co_await pair->recv.read_exact(ask); !st) co_return st;
            if (auto st = co_await pair->send.write_all(pattern(first, 5)); !st) co_return st;
            *served = std::move(*pair);
            co_return Status{};
        };
        auto serve = start(serve_body());
        auto pair = run([&]() -> asio::awaitable<Result<StreamPair>> {
            auto pair = co_await client_conn_.open_bi();
            if (!pair) co_return std::move(pair).error();
            if (auto st = co_await pair->send.write_all(bytes("go")); !st) co_return std::move(st).error();
            std::vector<std::uint8_t> got(first);
            if (auto st = co_await pair->recv.read_exact(got); !st) co_return std::move(st).error();
            EXPECT_TRUE(got == pattern(first, 5));
            co_return std::move(*pair);
        }());
        EXPECT_TRUE(wait(serve).ok());
        EXPECT_TRUE(pair.ok()) << (pair.ok() ? "" : pair.error().text());
        return pair.ok() ? std::move(*pair) : StreamPair{};
    }

    std::shared_ptr<Endpoint> server_, client_;
    std::optional<Forwarder> forwarder_;
    Connection client_conn_, server_conn_;
};

TEST_F(SilentPeer, ASenderThatDiesMidStreamIsGivenUpWithinTheLimit) {
    std::optional<StreamPair> served;
    auto pair = start_answer(1024, &served);
    ASSERT_TRUE(served);
    // The server goes on sending, a little every 10 ms, as a host sends a download through a
    // slow link; the client only reads, so its own packets are acknowledgements that wait for
    // nothing, and the client has nothing of its own waiting for an answer.
    std::atomic<bool> dying{false};
    auto drip_body = [&]() -> asio::awaitable<bool> {
        const auto piece = pattern(1024, 6);
        while (!dying) {
            if (!co_await served->send.write_all(piece)) co_return false;
            co_await sleep(10ms);
        }
        co_return true;
    };
    auto drip = start(drip_body());
    std::atomic<std::size_t> received{0};
    std::chrono::steady_clock::time_point died;
    auto read_body = [&]() -> asio::awaitable<Result<std::size_t>> {
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
            auto n = co_await pair.recv.read_some(buf);
            if (!n || *n == 0) co_return n;
            if ((received += *n) >= 64 * 1024 && !dying) {
                forwarder_->mute(true);  // the host is gone: nothing reaches either side
                died = std::chrono::steady_clock::now();
                dying = true;
            }
        }
    };
    auto rest = run(read_body());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - died).count();
    std::printf("[ measure  ] silent sender given up after %.2f s\n", seconds);
    ASSERT_FALSE(rest.ok());
    EXPECT_NE(rest.error().text().find("no answer for"), std::string::npos) << rest.error().text();
    // Asked into the silence at once and given up at the limit, not after the next keep-alive.
    EXPECT_LT(seconds, 8.0);
    server_conn_.close(0, "done");
    wait(drip);
}

TEST_F(SilentPeer, AStreamThatPausesKeepsItsConnection) {
    std::optional<StreamPair> served;
    auto pair = start_answer(32 * 1024, &served);
    ASSERT_TRUE(served);
    // Quiet for twice the limit, the link working: the asks into the pause are answered.
    std::this_thread::sleep_for(3s);
    auto more = run([&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
        if (auto st = co_await served->send.write_all(bytes("rest")); !st) co_return std::move(st).error();
        (void)served->send.finish();
        co_return co_await read_all(pair.recv);
    }());
    ASSERT_TRUE(more.ok()) << more.error().text();
    EXPECT_EQ(std::string(more->begin(), more->end()), "rest");
    EXPECT_FALSE(client_conn_.close_info().has_value());
}

}  // namespace
}  // namespace zerny::p2p::test
