// ctest-needs: zerny_host_sim zerny_relay_server
// What pages of other sites, dawdling browsers and a host that stops granting streams can do to the
// proxy and the tunnel: refused before a byte reaches the host, waited for without burning a core,
// bounded, and ended without a reset.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>

#include "session/local_proxy.h"
#include "session/tunnel.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;

std::string request_with(std::uint16_t port, const std::string& extra_headers) {
    return "GET /host/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers +
           "Connection: close\r\n\r\n";
}

TEST(ProxyOrigin, WhoMaySendWhat) {
    const std::uint16_t port = 8088;
    struct Case {
        std::string headers;
        HostCheck want;
    };
    const Case cases[] = {
        {"", HostCheck::allowed},  // typed address, the program's downloads
        {"Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", HostCheck::allowed},
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nOrigin: http://127.0.0.1:8088\r\n", HostCheck::allowed},
        {"Origin: http://localhost:8088\r\n", HostCheck::allowed},
        {"Origin: zerny-app://app\r\n", HostCheck::allowed},
        // The remote window's frame: a cross-site navigation from the program's page.
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", HostCheck::allowed},
        {"sec-fetch-site: Cross-Site\r\nsec-fetch-mode: NAVIGATE\r\n", HostCheck::allowed},
        {"Origin: http://evil.example\r\n", HostCheck::refused},
        {"Origin: null\r\n", HostCheck::refused},
        {"Origin: http://127.0.0.1:8089\r\n", HostCheck::refused},
        {"Origin: https://127.0.0.1:8088\r\n", HostCheck::refused},
        {"Origin: zerny-app://app.evil\r\n", HostCheck::refused},
        {"Origin: http://127.0.0.1:8088\r\nOrigin: http://evil.example\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\n", HostCheck::refused},
        // A form sent from another site navigates, but carries that site's Origin.
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nOrigin: http://evil.example\r\n", HostCheck::refused},
        // As WebKitGTK 2.50 sends them: the remote frame from the program's page and the frame's own
        // loads pass; the program's page itself fetching, or loading an image, does not.
        {"Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: cross-site\r\n", HostCheck::allowed},
        {"Sec-Fetch-Dest: image\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Site: same-origin\r\n", HostCheck::allowed},
        {"Sec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: same-origin\r\n", HostCheck::allowed},
        {"Origin: http://127.0.0.1:8088\r\nSec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: same-origin\r\n",
         HostCheck::allowed},
        {"Origin: zerny-app://app\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: cross-site\r\n",
         HostCheck::refused},
        {"Sec-Fetch-Dest: image\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Site: cross-site\r\n", HostCheck::refused},
        // As Chromium 156 sends them from a page of another site.
        {"Origin: http://localhost:33479\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", HostCheck::refused},
        {"Origin: http://localhost:33479\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", HostCheck::refused},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", HostCheck::allowed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_proxy_origin(request_with(port, c.headers), port), c.want) << c.headers;
    EXPECT_EQ(check_proxy_origin("GET / HTTP/1.1\r\nOrigin: http://evil.example\r\n", port), HostCheck::incomplete);
}

class ProxyGuardSession : public test::LiveSessionTest {};

TEST_F(ProxyGuardSession, ForeignPagesAreRefusedBeforeTheHostSeesThem) {
    connect();
    struct Case {
        std::string headers;
        bool served;
    };
    const Case cases[] = {
        {"Origin: http://evil.example\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", false},
        {"Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nOrigin: http://127.0.0.1:1\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", true},
        {"Origin: zerny-app://app\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", true},
        {"Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n", true},
    };
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        auto got = test::tcp_exchange(port_, request_with(port_, c.headers));
        ASSERT_TRUE(got.connected);
        if (c.served) {
            EXPECT_EQ(got.reply.rfind("HTTP/1.1 200", 0), 0u) << c.headers << got.reply;
        } else {
            EXPECT_EQ(got.reply, "") << c.headers;
            ++refusals;
        }
    }
    EXPECT_EQ(test::count_messages("proxy_origin_refused host_node_id=" + id_ + " port=" + std::to_string(port_)),
              refusals);
}

// A proxy connection served by tunnel_browser_connection on a loopback listener of the test's own,
// with a tunnel state that needs no host.
struct LoopbackProxy {
    test::Pool pool{3};
    zerny::test::ScopedHome home;
    asio::ip::tcp::acceptor acceptor{pool.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    SharedTunnel tunnel = std::make_shared<TunnelContext>("credential", std::string(64, 'a'), HostAddress{},
                                                          pool.executor());
    SessionTiming timing = test::quick_timing();

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Accepts `n` connections, each served by a task of its own.
    std::future<std::optional<bool>> serve(int n) {
        auto body = [](LoopbackProxy* self, int n) -> asio::awaitable<bool> {
            for (int i = 0; i < n; ++i) {
                auto browser = co_await self->acceptor.async_accept(asio::use_awaitable);
                spawn_task(self->pool.executor(),
                           tunnel_browser_connection(std::move(browser), self->port(), self->tunnel, nullptr,
                                                     self->timing));
            }
            co_return true;
        };
        return pool.start(body(this, n));
    }
};

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    timeval tv{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(ProxyHeaderWait, DawdlingBrowsersCostNoCpu) {
    LoopbackProxy proxy;
    proxy.timing.host_check_limit = 60s;
    constexpr int kDawdlers = 200;
    auto served = proxy.serve(kDawdlers);
    std::vector<UniqueFd> clients;
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.port()) + "\r\n";
    for (int i = 0; i < kDawdlers; ++i) {
        clients.push_back(connect_to(proxy.port()));
        ASSERT_GE(clients.back().get(), 0);
        ASSERT_EQ(::send(clients.back().get(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    std::this_thread::sleep_for(500ms);  // every connection is in its wait by now
    // CPU time, not elapsed time: 200 idle waits must cost next to nothing, where re-peeking every
    // few milliseconds costs most of a core.
    auto before = cpu_seconds();
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_seconds() - before, 0.4);

    // A dawdler that completes its head later is judged then, on what it sent in all.
    auto& late = clients.front();
    const std::string rest = "Origin: http://evil.example\r\n\r\n";
    ASSERT_EQ(::send(late.get(), rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    char byte;
    EXPECT_LE(::recv(late.get(), &byte, 1, 0), 0);  // closed, nothing sent
    EXPECT_TRUE(zerny::test::eventually([] { return test::count_messages("proxy_origin_refused") == 1; }, 30s));
    clients.clear();
}

TEST(ProxyTunnelFailure, BrowserSeesTheEndOfTheDataNotAReset) {
    LoopbackProxy proxy;
    proxy.tunnel->mark_closed();  // no stream can be opened: the tunnel is unavailable
    auto served = proxy.serve(1);
    auto fd = connect_to(proxy.port());
    ASSERT_GE(fd.get(), 0);
    auto request = test::get_request(proxy.port(), "/");
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[64];
    errno = 0;
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    EXPECT_EQ(n, 0) << (n < 0 ? std::strerror(errno) : "bytes were sent");
    EXPECT_TRUE(zerny::test::eventually([] { return test::count_messages("proxy_tunnel_error") == 1; }, 30s));
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
}

// A host built from the endpoint's parts that admits the viewer on its first stream and then
// grants no further one.
TEST(TunnelStreamCredit, HostGrantingNoStreamIsBounded) {
    test::Pool pool{4};
    zerny::test::ScopedHome home;
    p2p::EndpointOptions o;
    o.accept_protocols = {std::string(kTunnelAlpn)};
    o.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    o.transport.max_concurrent_bidi_streams = 1;
    auto host = pool.run(p2p::Endpoint::bind(pool.executor(), o));
    ASSERT_TRUE(host) << host.error().text();
    auto admit = [](std::shared_ptr<p2p::Endpoint> host) -> asio::awaitable<Result<p2p::StreamPair>> {
        auto conn = co_await host->accept();
        if (!conn) co_return std::move(conn).error();
        auto pair = co_await conn->accept_bi();
        if (!pair) co_return std::move(pair).error();
        std::array<std::uint8_t, 3> head{};
        if (auto r = co_await pair->recv.read_exact(head); !r) co_return std::move(r).error();
        std::vector<std::uint8_t> credential((head[1] << 8) | head[2]);
        if (auto r = co_await pair->recv.read_exact(credential); !r) co_return std::move(r).error();
        const std::array<std::uint8_t, 2> ok{0x81, 0x00};
        if (auto w = co_await pair->send.write_all(ok); !w) co_return std::move(w).error();
        co_return std::move(*pair);  // kept open: the host's only stream credit stays used
    };
    auto admitted = pool.start(admit(*host));

    HostAddress address;
    address.node_id = (*host)->node_id();
    address.add(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), (*host)->local_addresses().at(0).port()));
    auto tunnel = std::make_shared<TunnelContext>("credential", node_key_hex(address.node_id), address, pool.executor());
    auto viewer = pool.run(build_endpoint(true));
    ASSERT_TRUE(viewer) << viewer.error().text();
    auto timing = test::quick_timing();
    auto first = pool.run(open_authenticated_stream(tunnel, *viewer, timing, std::nullopt));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(admitted.wait_for(30s), std::future_status::ready);
    auto host_side = std::move(*admitted.get());
    ASSERT_TRUE(host_side) << host_side.error().text();

    auto second = pool.start(open_authenticated_stream(tunnel, *viewer, timing, std::nullopt));
    bool bounded = second.wait_for(30s) == std::future_status::ready;
    if (!bounded) (*host)->close();  // lets the stuck wait end so the test can finish
    ASSERT_TRUE(bounded) << "the stream wait under the connect lock has no limit";
    auto r = std::move(*second.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "主机在 1 秒内未允许打开新的数据流");
    // The connection is still the session's: the host only withheld streams.
    EXPECT_TRUE(tunnel->current_connection());
    (*host)->close();
    (*viewer)->close();
}

}  // namespace
}  // namespace zerny::session
