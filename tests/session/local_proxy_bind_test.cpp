// The local proxy's listener: the port range, its socket options, and the Host check table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "session/local_proxy.h"

namespace zerny::session {
namespace {

// Holds a listener on 127.0.0.1:port (or an ephemeral port for 0) until destroyed.
class Blocker {
public:
    explicit Blocker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 1) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    UniqueFd fd_;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A run of `count` free consecutive ports (found by trying).
std::uint16_t free_run(int count, std::uint16_t from = 20000) {
    for (std::uint32_t base = from; base + count < 65000; base += count) {
        bool all = true;
        for (int i = 0; i < count && all; ++i) all = Blocker(static_cast<std::uint16_t>(base + i)).ok();
        if (all) return static_cast<std::uint16_t>(base);
    }
    return 0;
}

TEST(BindLocalProxy, TakesTheFirstFreePortOfTheRange) {
    auto base = free_run(10);
    ASSERT_NE(base, 0);
    Blocker b0(base), b1(base + 1);
    ASSERT_TRUE(b0.ok() && b1.ok());
    auto listener = bind_local_proxy(base);
    ASSERT_TRUE(listener) << listener.error().text();
    EXPECT_EQ(listener->port, base + 2);
    // The system reports its own figure for a 65536-byte request (Linux doubles it).
    EXPECT_GE(listener->send_buffer, 65536u);
}

TEST(BindLocalProxy, AllTenTakenNamesTheRange) {
    auto base = free_run(10, 30000);
    ASSERT_NE(base, 0);
    std::vector<std::unique_ptr<Blocker>> blockers;
    for (int i = 0; i < 10; ++i) blockers.push_back(std::make_unique<Blocker>(base + i));
    auto listener = bind_local_proxy(base);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().text(),
              "端口 " + std::to_string(base) + "~" + std::to_string(base + 9) + " 均被占用");
}

TEST(BindLocalProxy, RangeStopsAt65535) {
    struct Case {
        std::uint16_t requested;
        std::uint16_t last;
    } cases[] = {{65530, 65535}, {65535, 65535}};
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Blocker>> blockers;
        bool blocked = true;
        for (std::uint32_t p = c.requested; p <= c.last; ++p) {
            blockers.push_back(std::make_unique<Blocker>(static_cast<std::uint16_t>(p)));
            blocked = blocked && blockers.back()->ok();
        }
        if (!blocked) GTEST_SKIP() << "a port near 65535 is in use on this machine";
        auto listener = bind_local_proxy(c.requested);
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error().text(),
                  "端口 " + std::to_string(c.requested) + "~" + std::to_string(c.last) + " 均被占用");
    }
}

TEST(BindLocalProxy, PortIsFreeAgainRightAfterAConnectionEnded) {
    auto listener = bind_local_proxy(0);
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->port;
    {
        // One connection that the proxy's side closes first, leaving the port in TIME_WAIT.
        UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int accepted = -1;
        for (int i = 0; i < 1000 && accepted < 0; ++i) {
            accepted = ::accept(listener->socket.get(), nullptr, nullptr);
            if (accepted < 0) ::usleep(1000);
        }
        ASSERT_GE(accepted, 0);
        ::close(accepted);
        char byte;
        (void)::read(client.get(), &byte, 1);
    }
    listener = Error("released");
    auto again = bind_local_proxy(port);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, port);
}

TEST(BindLocalProxy, AddressReuseDoesNotAllowASecondListener) {
    auto first = bind_local_proxy(0);
    ASSERT_TRUE(first);
    Blocker second(first->port);
    EXPECT_FALSE(second.ok());
}

TEST(ProxyHostCheck, Table) {
    const std::uint16_t port = 8090;
    struct Case {
        const char* request;
        HostCheck want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n\r\n", HostCheck::allowed},
        {"GET / HTTP/1.1\r\nhost:localhost:8090\r\nAccept: */*\r\n\r\n", HostCheck::allowed},
        {"GET / HTTP/1.1\r\nHOST:  LocalHost:8090 \r\n\r\n", HostCheck::allowed},
        // Without a Host, with two, or with one the server may read as another header name.
        {"GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost : 127.0.0.1:8090\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nHost : evil.example\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1:8090\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nX: 1\r\n Host: 127.0.0.1:8090\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\nHost: 127.0.0.1:8090\n\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost: evil.example:8090\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8091\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nHost: evil.example\r\n\r\n", HostCheck::refused},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n", HostCheck::incomplete},
        {"GET / HTTP/1.1\r\nHost: evil", HostCheck::incomplete},
    };
    for (const auto& c : cases) EXPECT_EQ(check_proxy_host(c.request, port), c.want) << c.request;
}

TEST(ProxyTraffic, LineAndBacklogFloor) {
    EXPECT_EQ(proxy_traffic_text(0, 0), std::nullopt);
    EXPECT_EQ(proxy_traffic_text(10000, 8192), "quic_read=10000 browser_written=8192 backlog=1808");
    EXPECT_EQ(proxy_traffic_text(8192, 8192), "quic_read=8192 browser_written=8192 backlog=0");
    EXPECT_EQ(proxy_traffic_text(8192, 9000), "quic_read=8192 browser_written=9000 backlog=0");
}

} // namespace
} // namespace zerny::session
