// Runs endpoint coroutines on a small thread pool, the way the program does, and waits for them.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "pool.h"
#include "platform/p2p/endpoint.h"

namespace zerny::p2p::test {

class P2pTest : public ::testing::Test {
protected:
    P2pTest() : threads_(3), io_(threads_.io()) {}
    ~P2pTest() override {
        // Closing every endpoint ends connections still in their closing period, so nothing is
        // left for the sanitizer to report when the loop stops.
        for (auto& ep : bound_) ep->close();
        bound_.clear();
    }

    // Runs `aw` to its end. A hang guard only: a test that needs more than a minute is broken.
    template <typename T>
    T run(asio::awaitable<T> aw) {
        auto f = start(std::move(aw));
        return wait(f);
    }
    // Starts `aw` now; wait() collects its result.
    template <typename T>
    std::future<std::optional<T>> start(asio::awaitable<T> aw) {
        return zerny::test::start_coroutine(io_.get_executor(), std::move(aw));
    }
    template <typename T>
    T wait(std::future<std::optional<T>>& f) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "test coroutine did not finish";
            std::abort();
        }
        return std::move(*f.get());
    }

    // Lets go of the fixture's own reference, for tests about releasing an endpoint.
    void forget(const std::shared_ptr<Endpoint>& ep) { std::erase(bound_, ep); }

    std::shared_ptr<Endpoint> bind(EndpointOptions options = {}) {
        auto r = run(Endpoint::bind(io_.get_executor(), std::move(options)));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        if (!r.ok()) return nullptr;
        bound_.push_back(*r);
        return *r;
    }

    // A listener on IPv4 loopback serving `protocols`.
    std::shared_ptr<Endpoint> listener(std::vector<std::string> protocols = {"zerny-test/1"}, EndpointOptions o = {}) {
        o.accept_protocols = std::move(protocols);
        if (o.bindings.empty()) o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
        return bind(std::move(o));
    }

    static asio::ip::udp::endpoint loopback_of(const Endpoint& ep) {
        for (const auto& a : ep.local_addresses())
            if (a.address().is_v4()) return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), a.port());
        return {};
    }

    static Endpoint::DialTarget target_of(const Endpoint& ep) {
        auto addr = loopback_of(ep);
        return Endpoint::DialTarget{ep.node_id(), [addr] { return std::vector<TransportAddr>{addr}; }};
    }

    static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    zerny::test::Pool threads_;
    asio::io_context& io_;
    std::vector<std::shared_ptr<Endpoint>> bound_;  // closed when the test ends
};

// A listener and a client endpoint with one connection between them, for tests that start
// from an established connection.
class ConnectedPairTest : public P2pTest {
protected:
    void connect_pair(EndpointOptions both = {}) {
        server_ = listener({"zerny-test/1"}, both);
        client_ = bind(both);
        ASSERT_TRUE(server_ && client_);
        auto accepting = start(server_->accept());
        auto c = run(client_->connect(target_of(*server_), "zerny-test/1"));
        ASSERT_TRUE(c.ok()) << c.error().text();
        auto s = wait(accepting);
        ASSERT_TRUE(s.ok()) << s.error().text();
        client_conn_ = *c;
        server_conn_ = *s;
    }

    std::shared_ptr<Endpoint> server_, client_;
    Connection client_conn_, server_conn_;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_all(RecvStream& r) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await r.read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace zerny::p2p::test
