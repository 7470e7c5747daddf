// What a child process would inherit from a live session: nothing. The web view starts its
// processes so that they inherit every descriptor that is not close-on-exec, and one that kept the
// LAN beacon's UDP 11234 broke every later connect. With a session up (QUIC sockets, a relay link,
// the beacon's socket, the proxy's listener and a browser connection it holds) every descriptor of
// this process is close-on-exec, and the session's UDP sockets close when it ends. The relay and the
// host simulator run in this process too, so their sockets are held to the same rule.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "session/beacon.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::session {
namespace {

struct Descriptor {
    int fd = -1;
    std::string target;  // what /proc/self/fd shows, e.g. "socket:[1234]"
    bool close_on_exec = false;
    int socket_type = 0;  // SOCK_DGRAM, SOCK_STREAM; 0 for anything but an IPv4/IPv6 socket
    std::uint16_t local_port = 0;
    bool connected = false;
};

std::string describe(const Descriptor& d) {
    std::string text = "fd " + std::to_string(d.fd) + " " + d.target;
    if (d.socket_type == SOCK_DGRAM) text += " UDP port " + std::to_string(d.local_port);
    if (d.socket_type == SOCK_STREAM) text += " TCP port " + std::to_string(d.local_port) + (d.connected ? " connected" : "");
    return text;
}

std::vector<Descriptor> open_descriptors() {
    std::vector<Descriptor> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        Descriptor d;
        d.fd = std::stoi(entry.path().filename().string());
        if (d.fd <= STDERR_FILENO) continue;
        const int flags = ::fcntl(d.fd, F_GETFD);
        if (flags < 0) continue;  // the listing's own descriptor, closed by now
        d.close_on_exec = (flags & FD_CLOEXEC) != 0;
        d.target = std::filesystem::read_symlink(entry.path(), ec).string();
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int type = 0;
        socklen_t type_len = sizeof type;
        if (::getsockname(d.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) &&
            ::getsockopt(d.fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0) {
            d.socket_type = type;
            d.local_port = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                           : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
            sockaddr_storage peer{};
            socklen_t peer_len = sizeof peer;
            d.connected = ::getpeername(d.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
        }
        out.push_back(d);
    }
    return out;
}

bool holds(int type, std::uint16_t port, bool connected = false) {
    for (const auto& d : open_descriptors())
        if (d.socket_type == type && d.local_port == port && d.connected == connected) return true;
    return false;
}

TEST(Descriptors, ALiveSessionHoldsOnlyCloseOnExecDescriptorsAndItsUdpSocketsCloseWithIt) {
    // What the test runner handed down is not the program's.
    std::set<std::string> inherited;
    for (const auto& d : open_descriptors()) inherited.insert(std::to_string(d.fd) + " " + d.target);
    test::Lab lab(test::roomy_timing());
    zerny::test::ScopedEnv beacon_on("TUNNEL_LAN_BEACON", std::nullopt);
    auto host = lab.start_host("host");
    const std::string id = test::host_id(*host);
    const auto port = test::free_port_run();
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false));
    ASSERT_TRUE(reply) << reply.error().text();
    auto refs = lab.controller.session_refs(id);
    ASSERT_TRUE(refs);
    std::vector<std::uint16_t> quic_ports;
    for (const auto& a : refs->endpoint->local_addresses()) quic_ports.push_back(a.port());
    refs.reset();
    ASSERT_FALSE(quic_ports.empty());
    ASSERT_TRUE(zerny::test::eventually([] { return holds(SOCK_DGRAM, lan_beacon_port); })) << "the beacon never bound";

    // A browser connection the proxy holds while it waits for the rest of the request.
    Fd browser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(browser.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    ASSERT_EQ(::send(browser.get(), partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    ASSERT_TRUE(zerny::test::eventually([&] { return holds(SOCK_STREAM, port, true); })) << "the proxy never accepted";

    std::vector<std::string> inheritable;
    for (const auto& d : open_descriptors())
        if (!d.close_on_exec && !inherited.contains(std::to_string(d.fd) + " " + d.target))
            inheritable.push_back(describe(d));
    EXPECT_EQ(inheritable, std::vector<std::string>{}) << "a child process would inherit these";

    lab.controller.disconnect_host(id);
    for (auto quic_port : quic_ports)
        EXPECT_TRUE(zerny::test::eventually([&] { return !holds(SOCK_DGRAM, quic_port); }, std::chrono::seconds(30)))
            << "the session's QUIC socket on UDP " << quic_port << " is still open";
    EXPECT_TRUE(zerny::test::eventually([] { return !holds(SOCK_DGRAM, lan_beacon_port); }, std::chrono::seconds(30)))
        << "UDP 11234 is still bound";
}

}  // namespace
}  // namespace zerny::session
