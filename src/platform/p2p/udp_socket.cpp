#include "platform/p2p/udp_socket.h"

#include "common/cloexec_socket.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "platform/p2p/endpoint.h"

#include <asio/ip/v6_only.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zerny::p2p::detail {

namespace {

constexpr int kSocketBuffer = 16 * 1024 * 1024;
// The kernel takes at most 64 segments per GSO send, and no more than one IPv4 datagram may
// carry (65535 less the IP and UDP headers).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65535 - 20 - 8;

std::string endpoint_text(const asio::ip::udp::endpoint& ep) { return to_string(TransportAddr(ep)); }

// Larger buffers keep bursts from being dropped; the forced variants need privileges, so fall
// back to what the system limit allows.
void enlarge_buffers(int fd) {
    int size = kSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// What the kernel said of one received datagram of `len` bytes: its sender and, when GRO joined
// several, their segment size. False for a sender of a family the endpoint does not speak.
bool read_received(const msghdr& m, const sockaddr_storage& from, std::size_t len, UdpSocket::Received& r) {
    r.len = len;
    r.segment = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&m), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int seg = 0;
            std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
            if (seg > 0) r.segment = static_cast<std::size_t>(seg);
        }
    }
    if (from.ss_family == AF_INET) {
        std::memcpy(r.from.data(), &from, sizeof(sockaddr_in));
    } else if (from.ss_family == AF_INET6) {
        std::memcpy(r.from.data(), &from, sizeof(sockaddr_in6));
    } else {
        return false;
    }
    return true;
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::open(const asio::any_io_executor& executor,
                                                   const asio::ip::udp::endpoint& binding) {
    auto fail = [&](const std::error_code& ec) -> Error {
        return Error("UDP bind " + endpoint_text(binding) + " failed: " + system_error_text(ec));
    };
    asio::ip::udp::socket s(executor);
    std::error_code ec;
    ec = open_cloexec(s, binding.protocol());
    if (ec) return fail(ec);
    if (binding.address().is_v6()) {
        s.set_option(asio::ip::v6_only(true), ec);
        if (ec) return fail(ec);
    }
    s.bind(binding, ec);
    if (ec) return fail(ec);
    s.non_blocking(true, ec);
    if (ec) return fail(ec);
    int fd = s.native_handle();
    enlarge_buffers(fd);
    int on = 1;
    setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);  // without GRO, datagrams come one by one
    std::unique_ptr<UdpSocket> out(new UdpSocket(std::move(s)));
    out->local_ = out->socket_.local_endpoint(ec);
    if (ec) return fail(ec);
    return out;
}

UdpSocket::SendResult UdpSocket::send(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                      std::size_t len, std::size_t segment) {
    if (segment == 0 || segment >= len) return send_one(to, data, len, 0);
    // One segmentation-offload send takes at most kMaxSegments datagrams and kMaxGsoBytes in all;
    // the kernel refuses a larger batch whole, so it goes in pieces the kernel takes.
    std::size_t per_send = gso_ ? std::clamp<std::size_t>(kMaxGsoBytes / segment, 1, kMaxSegments) : 1;
    for (std::size_t off = 0; off < len;) {
        std::size_t n = std::min(len - off, segment * per_send);
        auto r = send_one(to, data + off, n, n > segment ? segment : 0);
        if (r == SendResult::failed && per_send > 1 && !gso_) {
            // The device or kernel refuses segmentation offload: datagram by datagram from now on.
            per_send = 1;
            continue;
        }
        // Whatever was not sent after a part has left is lost like a dropped datagram; QUIC
        // resends it.
        if (r == SendResult::would_block && off > 0) return SendResult::sent;
        if (r != SendResult::sent) return r;
        off += n;
    }
    return SendResult::sent;
}

UdpSocket::SendResult UdpSocket::send_one(const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                                          std::size_t len, std::size_t segment) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (segment != 0 && segment < len) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    for (;;) {
        ssize_t n = ::sendmsg(socket_.native_handle(), &msg, 0);
        if (n >= 0) return SendResult::sent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::would_block;
        last_error_ = errno;
        if (msg.msg_control && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
            gso_ = false;
        // Everything else (EMSGSIZE above the path's MTU, unreachable networks, ...) is the
        // caller's to count: the datagrams did not leave.
        return SendResult::failed;
    }
}

void UdpSocket::when_writable(std::function<void()> ready) {
    writable_->waiters.push_back(std::move(ready));
    if (writable_->waiting) return;
    writable_->waiting = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write, [state = writable_](const std::error_code& ec) {
        state->waiting = false;
        auto waiters = std::move(state->waiters);
        state->waiters.clear();
        // A cancelled wait means the socket was closed: nothing more leaves through it.
        if (ec) return;
        for (auto& w : waiters) w();
    });
}

std::optional<UdpSocket::Received> UdpSocket::receive(std::uint8_t* buf, std::size_t cap) {
    sockaddr_storage from{};
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    for (;;) {
        ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            // ICMP errors queued on the socket and similar: try the next datagram.
            msg.msg_namelen = sizeof from;
            msg.msg_controllen = sizeof control;
            if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
            return std::nullopt;
        }
        Received r;
        if (!read_received(msg, from, static_cast<std::size_t>(n), r)) continue;
        return r;
    }
}

struct UdpSocket::ReceiveBatch::Native {
    std::vector<mmsghdr> headers;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> from;
    struct Control {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<Control> control;
};

UdpSocket::ReceiveBatch::ReceiveBatch(std::size_t slots, std::size_t slot_size)
    : slot_size_(slot_size), storage_(new std::uint8_t[slots * slot_size]), got_(slots),
      native_(std::make_shared<Native>()) {
    native_->headers.resize(slots);
    native_->iov.resize(slots);
    native_->from.resize(slots);
    native_->control.resize(slots);
}

std::size_t UdpSocket::receive_many(ReceiveBatch& batch) {
    auto& n = *batch.native_;
    const std::size_t slots = batch.capacity();
    for (std::size_t i = 0; i < slots; ++i) {
        n.iov[i] = iovec{batch.storage_.get() + i * batch.slot_size_, batch.slot_size_};
        msghdr& m = n.headers[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &n.from[i];
        m.msg_namelen = sizeof(sockaddr_storage);
        m.msg_iov = &n.iov[i];
        m.msg_iovlen = 1;
        m.msg_control = n.control[i].bytes;
        m.msg_controllen = sizeof n.control[i].bytes;
        n.headers[i].msg_len = 0;
    }
    int got;
    for (;;) {
        got = ::recvmmsg(socket_.native_handle(), n.headers.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
        if (got >= 0) break;
        // ICMP errors queued on the socket and similar: the datagrams behind them are still there.
        if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        return 0;  // EAGAIN: nothing waiting; anything else: nothing to take either
    }
    for (int i = 0; i < got; ++i) {
        const msghdr& m = n.headers[i].msg_hdr;
        Received& r = batch.got_[i];
        if (!read_received(m, n.from[i], n.headers[i].msg_len, r)) r = Received{};
    }
    return static_cast<std::size_t>(got);
}

namespace {

bool is_own_address(const asio::ip::address& a) {
    if (a.is_loopback()) return true;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return is_own_address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            own = std::memcmp(&sin->sin_addr, a.to_v4().to_bytes().data(), 4) == 0;
        } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            own = std::memcmp(&sin6->sin6_addr, a.to_v6().to_bytes().data(), 16) == 0;
        }
    }
    freeifaddrs(list);
    return own;
}

}  // namespace

std::size_t UdpSocket::local_path_payload(const asio::ip::udp::endpoint& to) {
    if (!is_own_address(to.address())) return 0;
    // The kernel tells the route's MTU to a socket connected to the peer.
    bool v6 = to.address().is_v6();
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return 0;
    int mtu = 0;
    socklen_t len = sizeof mtu;
    bool ok = ::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) == 0 &&
              ::getsockopt(fd.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) == 0;
    fd.reset();
    std::size_t headers = v6 ? 40 + 8 : 20 + 8;
    if (!ok || mtu <= 0 || static_cast<std::size_t>(mtu) <= headers) return 0;
    return static_cast<std::size_t>(mtu) - headers;
}

void UdpSocket::close() {
    std::error_code ec;
    socket_.close(ec);
}

}  // namespace zerny::p2p::detail
