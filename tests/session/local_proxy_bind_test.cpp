// The local proxy's listener: the port range, its socket options, and the Host check table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "session/local_proxy.h"

namespace zerny::session {
namespace {

// Holds a listener on 127.0.0.1:port (or an ephemeral port for 0), or on [::1]:port, until destroyed.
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
    struct Ipv6 {};
    Blocker(std::uint16_t port, Ipv6) : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
        int only = 1;
        ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 1) == 0;
        port_ = port;
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

private:
    Fd fd_;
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
    // With base and base + 1 held by Blockers, bind_local_proxy(base) has to walk upward through
    // its range and settle on base + 2, the first port left free.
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

// The host's name resolves to ::1 too, which browsers try first: a program listening there would
// get the host's pages' requests, so its port is passed over, and the proxy's own port refuses
// connections on ::1 at once.
TEST(BindLocalProxy, PassesOverAPortTakenOnIpv6LoopbackAndRefusesThereItself) {
    // Starts at 25000 so its ten-port run is looked for apart from the other tests' runs, which
    // start at 20000 and 30000.
    auto base = free_run(10, 25000);
    ASSERT_NE(base, 0);
    Blocker taken(base, Blocker::Ipv6{});
    if (!taken.ok()) {
        // No IPv6 loopback here: nothing can listen on ::1 at all, and the port is the first one.
        auto listener = bind_local_proxy(base);
        ASSERT_TRUE(listener) << listener.error().text();
        EXPECT_EQ(listener->port, base);
        return;
    }
    auto listener = bind_local_proxy(base);
    ASSERT_TRUE(listener) << listener.error().text();
    EXPECT_EQ(listener->port, base + 1);
    // The proxy holds [::1] on its own port itself, so a second listener there cannot bind.
    EXPECT_FALSE(Blocker(listener->port, Blocker::Ipv6{}).ok()) << "another program could listen on [::1]";
    Fd client(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(listener->port);
    a.sin6_addr = in6addr_loopback;
    // The client gets a refusal at once rather than a connection, and errno is read right after
    // connect before any other call can change it.
    EXPECT_NE(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// All ten ports from base to base + 9 are held; the error names the whole range, e.g. base 30000
// gives "端口 30000~30009 均被占用".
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

// The range is cut at 65535: a request for 65530 covers only the six ports 65530–65535, and one
// for 65535 covers just that port.
TEST(BindLocalProxy, RangeStopsAt65535) {
    struct Case {
        std::uint16_t requested;
        std::uint16_t last;
    } cases[] = {{65530, 65535}, {65535, 65535}};
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Blocker>> blockers;
        bool blocked = true;
        // p is 32-bit because a 16-bit counter could never exceed 65535, and the loop `p <= 65535`
        // would not end.
        for (std::uint32_t p = c.requested; p <= c.last; ++p) {
            blockers.push_back(std::make_unique<Blocker>(static_cast<std::uint16_t>(p)));
            blocked = blocked && blockers.back()->ok();
        }
        // Every port of the clipped range must be held for the error to be certain, so the test is
        // skipped if any port could not be taken.
        if (!blocked) GTEST_SKIP() << "a port near 65535 is in use on this machine";
        auto listener = bind_local_proxy(c.requested);
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error().text(),
                  "端口 " + std::to_string(c.requested) + "~" + std::to_string(c.last) + " 均被占用");
    }
}

// The listener is bound on port 0, so the system picks the port; the test then checks that the
// same port can be bound again while a closed connection on it is in TIME_WAIT.
TEST(BindLocalProxy, PortIsFreeAgainRightAfterAConnectionEnded) {
    auto listener = bind_local_proxy(0);
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->port;
    {
        // One connection that the proxy's side closes first, leaving the port in TIME_WAIT.
        Fd client(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int accepted = -1;
        // accept is retried up to 1000 times, 1 ms apart, so the test waits about a second at most
        // for the pending connection.
        for (int i = 0; i < 1000 && accepted < 0; ++i) {
            accepted = ::accept(listener->socket.get(), nullptr, nullptr);
            if (accepted < 0) ::usleep(1000);
        }
        ASSERT_GE(accepted, 0);
        ::close(accepted);
        // The read returns once the client has seen the proxy side's close, so that close has
        // happened before the listener is released.
        char byte;
        (void)::read(client.get(), &byte, 1);
    }
    // Assigning an error drops the held listener, which closes its socket before the port is bound
    // again.
    listener = Error("released");
    auto again = bind_local_proxy(port);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, port);
}

// The proxy's reuse setting lets it bind again after TIME_WAIT, yet a plain second IPv4 listener
// on the same port is still refused.
TEST(BindLocalProxy, AddressReuseDoesNotAllowASecondListener) {
    auto first = bind_local_proxy(0);
    ASSERT_TRUE(first);
    Blocker second(first->port);
    EXPECT_FALSE(second.ok());
}

// Header names match without regard to case, and spaces around the value are trimmed. A missing or
// doubled Host, a space before the colon, a folded line, bare LF line ends, or a wrong host or
// port is refused. A head not yet ended by the blank line is incomplete, even when its partial
// Host is already wrong.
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

// Each host's pages have a name of their own: its node identity in base32 under "localhost".
TEST(ProxyHostName, IsTheIdentityInBase32UnderLocalhost) {
    // 64 hex digits are 256 bits, which make 52 base32 letters. With all 'f', the first 51 letters
    // are each 31, i.e. '7'; the last carries one 1 bit followed by four zero bits, 16, i.e. 'q'.
    EXPECT_EQ(proxy_host_name(std::string(64, '0')), std::string(52, 'a') + ".localhost");
    EXPECT_EQ(proxy_host_name(std::string(64, 'f')), std::string(51, '7') + "q.localhost");
    EXPECT_EQ(proxy_host_name("3f0123456789abcdef0123456789abcdef0123456789abcdeffedcba98765432"),
              "h4asgrlhrgv433ybencwpcnlzxxqci2fm6e2xtpp73olvgdwkqza.localhost");
    // Empty input, non-hex text, uppercase hex and 63 digits all give no name.
    for (const char* not_an_identity : {"", "host-a", "3F0123456789abcdef0123456789abcdef0123456789abcdeffedcba98765432",
                                        "3f0123456789abcdef0123456789abcdef0123456789abcdeffedcba9876543"})
        EXPECT_EQ(proxy_host_name(not_an_identity), "") << not_an_identity;
}

// The host's own name, matched without regard to case and with the right port, passes alongside
// the loopback names. Another identity's name, an extra label, a shortened name, a missing port or
// any other .localhost name is refused.
TEST(ProxyHostCheck, TheHostsOwnNameAndNoOther) {
    const std::uint16_t port = 8090;
    const std::string name = proxy_host_name(std::string(64, '0'));
    const std::string other = proxy_host_name(std::string(64, '1'));
    struct Case {
        std::string host;
        HostCheck want;
    } cases[] = {
        {name + ":8090", HostCheck::allowed},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.LOCALHOST:8090", HostCheck::allowed},
        {"127.0.0.1:8090", HostCheck::allowed},
        {"localhost:8090", HostCheck::allowed},
        {other + ":8090", HostCheck::refused},  // another host's name
        {name + ":8091", HostCheck::refused},
        {name, HostCheck::refused},
        {"x." + name + ":8090", HostCheck::refused},
        {name.substr(1) + ":8090", HostCheck::refused},
        {"evil.localhost:8090", HostCheck::refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_proxy_host("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", port, name), c.want) << c.host;
    // Without a name of its own only the loopback ones pass.
    EXPECT_EQ(check_proxy_host("GET / HTTP/1.1\r\nHost: " + name + ":8090\r\n\r\n", port), HostCheck::refused);
    // An empty own name does not make an empty hostname acceptable.
    EXPECT_EQ(check_proxy_host("GET / HTTP/1.1\r\nHost: :8090\r\n\r\n", port, ""), HostCheck::refused);
}

// Navigations addressed by number go to the host's name, with their target; nothing else does.
TEST(ProxyHostName, NavigationsByNumberAreSentToTheName) {
    const std::uint16_t port = 8088;
    const std::string name = proxy_host_name(std::string(64, '0'));
    // A head that fails to parse fails the expectation and yields no redirect.
    auto redirect = [&](const std::string& head_text, std::string_view host_name) {
        auto head = parse_request_head(head_text);
        EXPECT_TRUE(head) << head_text;
        return head ? host_name_redirect(*head, port, host_name) : std::nullopt;
    };
    const std::string frame = "Sec-Fetch-Dest: iframe\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: cross-site\r\n\r\n";
    // A 307 keeps the method and body, and the Location carries the name, the same port and the
    // original path and query. no-store keeps the redirect out of the cache.
    EXPECT_EQ(redirect("GET /?access=remote HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n" + frame, name),
              "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://" + name +
                  ":8088/?access=remote\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // A POST whose header is written in lowercase with the value in uppercase is still a
    // navigation and is redirected too.
    EXPECT_TRUE(redirect("POST /form HTTP/1.1\r\nHost: localhost:8088\r\nContent-Length: 0\r\nsec-fetch-mode: NAVIGATE\r\n\r\n", name));
    struct Case {
        std::string head;
        const char* why;
    } passed_on[] = {
        {"GET / HTTP/1.1\r\nHost: " + name + ":8088\r\n" + frame, "already under the name"},
        {"GET /file HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n\r\n", "no navigation (the program's downloads)"},
        {"GET /a.png HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nSec-Fetch-Mode: no-cors\r\n\r\n", "a subresource"},
    };
    for (const auto& c : passed_on) EXPECT_EQ(redirect(c.head, name), std::nullopt) << c.why;
    // With no name to send it to, even a framed navigation by number passes unchanged.
    EXPECT_EQ(redirect("GET / HTTP/1.1\r\nHost: 127.0.0.1:8088\r\n" + frame, ""), std::nullopt) << "no name";
}

// backlog is quic_read minus browser_written, floored at 0: 10000 − 8192 gives 1808, while 8192 −
// 9000 would be negative and shows 0. Two zero counts give no line at all.
TEST(ProxyTraffic, LineAndBacklogFloor) {
    EXPECT_EQ(proxy_traffic_text(0, 0), std::nullopt);
    EXPECT_EQ(proxy_traffic_text(10000, 8192), "quic_read=10000 browser_written=8192 backlog=1808");
    EXPECT_EQ(proxy_traffic_text(8192, 8192), "quic_read=8192 browser_written=8192 backlog=0");
    EXPECT_EQ(proxy_traffic_text(8192, 9000), "quic_read=8192 browser_written=9000 backlog=0");
}

} // namespace
} // namespace zerny::session
