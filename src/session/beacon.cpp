#include "session/beacon.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>

#include "common/cloexec_socket.h"
#include "store/log.h"

namespace zerny::session {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

struct Datagram {
    std::size_t size = 0;
    bool truncated = false;  // longer than the buffer
    udp::endpoint source;
};

// One receive with the source address and the kernel's truncation flag, which Asio does not report.
// EAGAIN gives nothing (the readiness was spurious).
std::optional<Datagram> receive_now(udp::socket& socket, std::span<std::uint8_t> buf, std::error_code& ec) {
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ec = std::error_code(errno, std::system_category());
        return std::nullopt;
    }
    Datagram d;
    d.size = static_cast<std::size_t>(n);
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    if (from.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
        d.source = udp::endpoint(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port));
    }
    return d;
}

constexpr int kDatagramsPerWake = 64;

// An address learnt from beacons and when its line was last written.
struct Learnt {
    udp::endpoint address;
    std::chrono::steady_clock::time_point logged;
};

// Adds `addr` to the host's address set, keeping at most lan_beacon_max_learnt learnt addresses,
// and tells whether to log it: always when it is new, once per lan_beacon_repeat_log_interval when
// heard again. A host beacons several times a second, and a line for each filled the log within
// seconds; a repeat also leaves the address set as it is, so it takes no lock.
bool learn_address(TunnelContext& tunnel, std::deque<Learnt>& learnt, const udp::endpoint& addr) {
    const auto now = std::chrono::steady_clock::now();
    if (!learnt.empty() && learnt.back().address == addr) {
        if (now - learnt.back().logged < lan_beacon_repeat_log_interval) return false;
        learnt.back().logged = now;
        return true;
    }
    auto it = std::find_if(learnt.begin(), learnt.end(), [&](const Learnt& l) { return l.address == addr; });
    if (it != learnt.end()) {
        Learnt again = *it;  // heard again: now the most recent
        learnt.erase(it);
        const bool log = now - again.logged >= lan_beacon_repeat_log_interval;
        if (log) again.logged = now;
        learnt.push_back(again);
        return log;
    }
    std::optional<udp::endpoint> dropped;
    if (learnt.size() == lan_beacon_max_learnt) {
        dropped = learnt.front().address;
        learnt.pop_front();
    }
    learnt.push_back(Learnt{addr, now});
    tunnel.update_host_address([&](HostAddress& host) {
        if (dropped) {
            const p2p::TransportAddr old = *dropped;
            host.addresses.erase(std::remove(host.addresses.begin(), host.addresses.end(), old),
                                 host.addresses.end());
        }
        host.add(p2p::TransportAddr(addr));
    });
    return true;
}

}  // namespace

asio::awaitable<void> listen_lan_beacon(SharedTunnel tunnel, CancelSignal cancel) {
    const std::string& host_log = tunnel->host_node_id();
    if (const char* v = std::getenv("TUNNEL_LAN_BEACON"); v && std::strcmp(v, "0") == 0) {
        store::append_log_line("lan_beacon_disabled host_node_id=" + host_log);
        co_return;
    }

    udp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    ec = open_cloexec(socket, udp::v4());
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), lan_beacon_port), ec);
    if (ec) {
        store::append_log_line("lan_beacon_listener_failed host_node_id=" + host_log + " port=" +
                               std::to_string(lan_beacon_port) + " error=" + ec.message());
        co_return;
    }
    const std::string host_node_id = tunnel->host_node_id();  // compared with word 2 of every beacon

    std::array<std::uint8_t, lan_beacon_buffer_bytes> buf{};
    std::deque<Learnt> learnt;
    for (;;) {
        auto woke = co_await (cancel.wait() ||
                              socket.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable)));
        if (woke.index() == 0) co_return;
        if (auto [wait_ec] = std::get<1>(woke); wait_ec) ec = wait_ec;
        // Whatever is queued is read in one wake-up: a wait raced with the cancel signal costs more
        // than a datagram, and a fast sender should cost little. Bounded, so a flood cannot keep
        // the cancel from being seen.
        for (int taken = 0; !ec && taken < kDatagramsPerWake; ++taken) {
            auto datagram = receive_now(socket, buf, ec);
            if (!datagram) break;
            // An oversized datagram arrives cut short: not what the host sent, so it is ignored.
            if (datagram->truncated) continue;
            auto port = parse_lan_beacon(std::span(buf.data(), datagram->size), host_node_id);
            if (!port) continue;
            const udp::endpoint addr(datagram->source.address(), *port);
            if (!learn_address(*tunnel, learnt, addr)) continue;
            store::append_log_line("lan_beacon_discovered host_node_id=" + host_log + " address=" +
                                   addr.address().to_string() + ":" + std::to_string(*port));
        }
        if (ec) {
            store::append_log_line("lan_beacon_receive_failed host_node_id=" + host_log + " error=" + ec.message());
            co_return;
        }
    }
}

}  // namespace zerny::session
