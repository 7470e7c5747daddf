#include "session/local_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "common/asio_tuple.h"
#include "common/cloexec_socket.h"
#include "common/system_error.h"
#include "common/text.h"
#include "common/within.h"
#include "session/engine_log.h"
#include "session/response_framing.h"

namespace zerny::session {

using namespace asio::experimental::awaitable_operators;

Result<LocalProxyListener> bind_local_proxy(std::uint16_t requested) {
    const std::uint32_t first = requested;
    const std::uint32_t last = std::min<std::uint32_t>(first + 9, 65535);
    for (std::uint32_t port = first; port <= last; ++port) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return Error(system_error_text(errno)).context("创建本地代理 socket 失败");

        int send_buffer = kBrowserTcpSendBuffer;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
            return Error(system_error_text(errno)).context("设置浏览器 TCP 发送缓冲失败");
        int reported = 0;
        socklen_t len = sizeof reported;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &reported, &len) != 0)
            return Error(system_error_text(errno)).context("读取浏览器 TCP 发送缓冲失败");

        // Without it a port stays blocked in TIME_WAIT after a disconnect and a reconnect would move
        // to the next port; on Linux it does not let a second listener share the port.
        int reuse = 1;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) continue;

        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
        if (::listen(fd.get(), kProxyListenBacklog) != 0) continue;

        sockaddr_in bound{};
        socklen_t bound_len = sizeof bound;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);

        // Without IPv6 (no socket, no ::1) nothing can answer on [::1] either.
        Fd ipv6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (ipv6.get() >= 0) {
            int only = 1;
            ::setsockopt(ipv6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 addr6{};
            addr6.sin6_family = AF_INET6;
            addr6.sin6_port = bound.sin_port;
            addr6.sin6_addr = in6addr_loopback;
            if (::bind(ipv6.get(), reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) != 0) {
                if (errno == EADDRINUSE) continue;
                ipv6.reset();
            }
        }

        LocalProxyListener listener;
        listener.socket = std::move(fd);
        listener.port = ntohs(bound.sin_port);
        listener.send_buffer = static_cast<std::uint32_t>(reported);
        listener.ipv6_loopback = std::move(ipv6);
        return listener;
    }
    return Error("端口 " + std::to_string(first) + "~" + std::to_string(last) + " 均被占用");
}

std::optional<std::string> proxy_traffic_text(std::uint64_t quic_read, std::uint64_t browser_written) {
    if (quic_read == 0) return std::nullopt;
    std::uint64_t backlog = quic_read > browser_written ? quic_read - browser_written : 0;
    return "quic_read=" + std::to_string(quic_read) + " browser_written=" + std::to_string(browser_written) +
           " backlog=" + std::to_string(backlog);
}

std::shared_ptr<const HeldProxyPorts> hold_proxy_ports(const LocalProxyListener& listener) {
    auto held = std::make_shared<HeldProxyPorts>();
    if (listener.socket.get() >= 0) held->ipv4.reset(::fcntl(listener.socket.get(), F_DUPFD_CLOEXEC, 0));
    if (listener.ipv6_loopback.get() >= 0)
        held->ipv6.reset(::fcntl(listener.ipv6_loopback.get(), F_DUPFD_CLOEXEC, 0));
    if (held->ipv4.get() < 0) return nullptr;
    return held;
}

std::string proxy_host_name(std::string_view host_node_id) {
    if (host_node_id.size() != 64) return {};
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < host_node_id.size(); ++i) {
        char c = host_node_id[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return {};
        key[i / 2] = static_cast<std::uint8_t>(key[i / 2] << 4 | digit);
    }
    // Base32 (RFC 4648, lower case, no padding): 52 characters, within a name's 63.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string name;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint8_t byte : key) {
        bits = bits << 8 | byte;
        held += 8;
        while (held >= 5) {
            name += alphabet[(bits >> (held - 5)) & 31];
            held -= 5;
        }
    }
    if (held > 0) name += alphabet[(bits << (5 - held)) & 31];
    return name + ".localhost";
}

namespace {

// "127.0.0.1:<port>" or "localhost:<port>": the proxy by number, or by the name every host shares.
bool is_loopback_authority(std::string_view value, const std::string& port_text) {
    return value == "127.0.0.1:" + port_text || equals_ignoring_case(value, "localhost:" + port_text);
}

bool is_host_authority(std::string_view value, const std::string& port_text, std::string_view host_name) {
    return !host_name.empty() && equals_ignoring_case(value, std::string(host_name) + ":" + port_text);
}

// The one Host field of a head, or nothing when it has none or several.
std::optional<std::string_view> single_host(const RequestHead& head) {
    std::optional<std::string_view> host;
    int hosts = 0;
    for (const auto& f : head.fields) {
        if (!equals_ignoring_case(f.name, "host")) continue;
        ++hosts;
        host = f.value;
    }
    // Browsers send one Host with every HTTP/1.1 request; none or two leave the server to guess.
    return hosts == 1 ? host : std::nullopt;
}

// "http://<host_name>:<port>", the origin of the host's own pages.
std::string host_origin(std::string_view host_name, const std::string& port_text) {
    return "http://" + std::string(host_name) + ":" + port_text;
}

// The request goes to the proxy by number (or by the name every host shares).
bool addressed_by_number(const RequestHead& head, const std::string& port_text) {
    auto host = single_host(head);
    return host && is_loopback_authority(*host, port_text);
}

// `value` is `origin` or an address under it.
bool names_origin(std::string_view value, std::string_view origin) {
    return value.size() >= origin.size() && equals_ignoring_case(value.substr(0, origin.size()), origin) &&
           (value.size() == origin.size() || std::string_view("/?#").find(value[origin.size()]) != std::string_view::npos);
}

// The one value of a field, or nothing when it has none or several.
std::optional<std::string_view> single_field(const RequestHead& head, std::string_view name) {
    std::optional<std::string_view> value;
    int count = 0;
    for (const auto& f : head.fields) {
        if (!equals_ignoring_case(f.name, name)) continue;
        ++count;
        value = f.value;
    }
    return count == 1 ? value : std::nullopt;
}

// The host's own page sent it: its Origin, or without one its Referer, is the host's name.
bool from_host_page(const RequestHead& head, const std::string& port_text, std::string_view host_name) {
    if (host_name.empty()) return false;
    const std::string origin = host_origin(host_name, port_text);
    if (auto o = single_field(head, "origin")) return equals_ignoring_case(*o, origin);
    for (const auto& f : head.fields)
        if (equals_ignoring_case(f.name, "origin")) return false;
    auto referer = single_field(head, "referer");
    return referer && names_origin(*referer, origin);
}

// The one Referer of the head is an address of the host's own pages, under its name.
bool referer_names_host(const RequestHead& head, const std::string& port_text, std::string_view host_name) {
    auto referer = single_field(head, "referer");
    return !host_name.empty() && referer && names_origin(*referer, host_origin(host_name, port_text));
}

bool host_allowed(const RequestHead& head, std::uint16_t port, std::string_view host_name) {
    const std::string port_text = std::to_string(port);
    auto host = single_host(head);
    return host && (is_loopback_authority(*host, port_text) || is_host_authority(*host, port_text, host_name));
}

bool origin_allowed(const RequestHead& head, std::uint16_t port, std::string_view host_name) {
    const std::string port_text = std::to_string(port);
    int origins = 0, sites = 0, modes = 0;
    bool origin_ok = true, null_origin = false;
    std::string_view site, mode;
    for (const auto& f : head.fields) {
        if (equals_ignoring_case(f.name, "origin")) {
            ++origins;
            null_origin = f.value == "null";
            origin_ok = origin_ok && (null_origin || f.value == "http://127.0.0.1:" + port_text ||
                                      equals_ignoring_case(f.value, "http://localhost:" + port_text) ||
                                      (!host_name.empty() &&
                                       equals_ignoring_case(f.value, "http://" + std::string(host_name) + ":" + port_text)) ||
                                      f.value == kProgramPageOrigin);
        } else if (equals_ignoring_case(f.name, "sec-fetch-site")) {
            ++sites;
            site = f.value;
        } else if (equals_ignoring_case(f.name, "sec-fetch-mode")) {
            ++modes;
            mode = f.value;
        }
    }
    // A browser sends each of them once; with two, the host may read the other one than we did.
    if (origins > 1 || sites > 1 || modes > 1 || !origin_ok) return false;
    // A form of the host's own page sent to the host's address by number comes back from the
    // redirect to the name with the origin a browser hides after such a round trip, "null"; its
    // Referer still names the page. Any other opaque origin (a sandboxed or a foreign document, a
    // fetch) is refused.
    if (null_origin && !(equals_ignoring_case(mode, "navigate") && referer_names_host(head, port_text, host_name)))
        return false;
    // Another site may only navigate here (the remote window's frame is such a navigation); its
    // fetches, forms sent in the background and images are refused.
    bool foreign = equals_ignoring_case(site, "cross-site") || equals_ignoring_case(site, "same-site");
    if (!foreign || equals_ignoring_case(mode, "navigate")) return true;
    // The host's own page using the host's address by number (which the host's server builds from
    // the Host it sees) is the host's own request, as when its pages were served by number.
    return addressed_by_number(head, port_text) && from_host_page(head, port_text, host_name);
}

// The head at the start of `request`: nothing while it is incomplete, a failed parse when malformed.
std::optional<std::optional<RequestHead>> head_at_start(std::string_view request) {
    auto end = request.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return parse_request_head(request.substr(0, end + 4));
}

} // namespace

HostCheck check_proxy_host(std::string_view request, std::uint16_t port, std::string_view host_name) {
    auto head = head_at_start(request);
    if (!head) return HostCheck::incomplete;
    return *head && host_allowed(**head, port, host_name) ? HostCheck::allowed : HostCheck::refused;
}

HostCheck check_proxy_origin(std::string_view request, std::uint16_t port, std::string_view host_name) {
    auto head = head_at_start(request);
    if (!head) return HostCheck::incomplete;
    return *head && origin_allowed(**head, port, host_name) ? HostCheck::allowed : HostCheck::refused;
}

RequestVerdict judge_proxy_request(const RequestHead& head, std::uint16_t port, std::string_view host_name) {
    if (!host_allowed(head, port, host_name)) return RequestVerdict::host_refused;
    if (!origin_allowed(head, port, host_name)) return RequestVerdict::origin_refused;
    return RequestVerdict::allowed;
}

std::optional<std::string> host_name_redirect(const RequestHead& head, std::uint16_t port, std::string_view host_name) {
    if (host_name.empty()) return std::nullopt;
    const std::string port_text = std::to_string(port);
    auto host = single_host(head);
    if (!host || !is_loopback_authority(*host, port_text)) return std::nullopt;
    bool navigation = false;
    for (const auto& f : head.fields)
        if (equals_ignoring_case(f.name, "sec-fetch-mode")) navigation = equals_ignoring_case(f.value, "navigate");
    // Only a path names a page to go to ("OPTIONS *" asks the server itself).
    if (!navigation || !head.target.starts_with('/')) return std::nullopt;
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://" + std::string(host_name) + ":" + port_text +
           std::string(head.target) + "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string request_head_for_host(std::string_view head, const RequestHead& parsed, std::uint16_t port,
                                  std::string_view host_name) {
    if (host_name.empty()) return std::string(head);
    const std::string port_text = std::to_string(port);
    const std::string origin = host_origin(host_name, port_text);
    const std::string number = "127.0.0.1:" + port_text;
    std::string out;
    std::size_t copied = 0;  // bytes of `head` already in `out`
    auto replace = [&](std::string_view value, std::string_view with) {
        const auto at = static_cast<std::size_t>(value.data() - head.data());
        out.append(head.substr(copied, at - copied)).append(with);
        copied = at + value.size();
    };
    for (const auto& f : parsed.fields) {
        if (equals_ignoring_case(f.name, "host") && is_host_authority(f.value, port_text, host_name)) {
            replace(f.value, number);
        } else if (equals_ignoring_case(f.name, "origin") && equals_ignoring_case(f.value, origin)) {
            replace(f.value, "http://" + number);
        } else if (equals_ignoring_case(f.name, "referer") && names_origin(f.value, origin)) {
            replace(f.value, "http://" + number + std::string(f.value.substr(origin.size())));
        }
    }
    if (copied == 0) return std::string(head);
    out.append(head.substr(copied));
    return out;
}

std::optional<std::string> cors_preflight_reply(const RequestHead& head, std::uint16_t port, std::string_view host_name) {
    const std::string port_text = std::to_string(port);
    if (head.method != "OPTIONS" || !head.target.starts_with('/') || !addressed_by_number(head, port_text)) return std::nullopt;
    auto origin = single_field(head, "origin");
    auto method = single_field(head, "access-control-request-method");
    if (!origin || !method || host_name.empty() || !equals_ignoring_case(*origin, host_origin(host_name, port_text)))
        return std::nullopt;
    for (const auto& f : head.fields)
        if (equals_ignoring_case(f.name, "transfer-encoding") ||
            (equals_ignoring_case(f.name, "content-length") && f.value != "0"))
            return std::nullopt;  // a browser's preflight has no body
    std::string reply = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + host_origin(host_name, port_text) +
                        "\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Allow-Methods: " + std::string(*method) +
                        "\r\n";
    if (auto asked = single_field(head, "access-control-request-headers"); asked && !asked->empty())
        reply += "Access-Control-Allow-Headers: " + std::string(*asked) + "\r\n";
    return reply + "Vary: Origin\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n";
}

ExpectedReply reply_expected(const RequestHead& head, std::uint16_t port, std::string_view host_name) {
    ExpectedReply reply;
    reply.to_head = head.method == "HEAD";
    const std::string port_text = std::to_string(port);
    auto origin = single_field(head, "origin");
    if (!host_name.empty() && origin && addressed_by_number(head, port_text) &&
        equals_ignoring_case(*origin, host_origin(host_name, port_text)))
        reply.cors_origin = host_origin(host_name, port_text);
    return reply;
}

PendingHeads::Ticket::~Ticket() {
    if (!entry_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        owner_->entries_.remove(entry_);
    }
    entry_->cut_short = nullptr;  // on the connection's executor, as the posted wake-up below
    --owner_->unjudged_;
}

PendingHeads::Ticket PendingHeads::enter(asio::steady_timer& cut_short, asio::any_io_executor on) {
    auto entry = std::make_shared<Entry>(Entry{&cut_short, on});
    std::shared_ptr<Entry> oldest;
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        if (entries_.size() > bound_) {
            oldest = entries_.front();
            entries_.pop_front();
        }
    }
    // The oldest waiter's time is up at once; its own task ends it, as it would after 10 s.
    if (oldest)
        asio::post(oldest->executor, [oldest] {
            if (oldest->cut_short) oldest->cut_short->cancel();
        });
    return Ticket(shared_from_this(), std::move(entry));
}

std::size_t PendingHeads::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace {

// Any page in the user's browser can have requests refused here at any rate (each of its
// subresource requests to the proxy is one): their lines have a budget over all proxies, as the
// LAN beacon's have, so that a flood cannot rotate the log's history away.
void log_refusal(RequestVerdict verdict, const TunnelContext& tunnel, std::uint16_t port,
                 std::chrono::nanoseconds interval, const asio::any_io_executor& executor) {
    static auto* lines = new BudgetedLines("proxy_refused_suppressed", kProxyRefusalLinesPerInterval);  // never destroyed
    const char* what = verdict == RequestVerdict::origin_refused ? "proxy_origin_refused" : "proxy_host_refused";
    lines->write(std::string(what) + " host_node_id=" + tunnel.host_node_id() + " port=" + std::to_string(port),
                 interval, executor);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads the first request head as its bytes come: memory is taken for what has arrived, not for
// the largest head. `rest` holds what came before (after a head the proxy answered itself) and
// gets what came after the head in the same read.
asio::awaitable<RequestVerdict> read_first_head(asio::ip::tcp::socket& browser, RequestFraming& framing,
                                                std::string& rest, std::uint16_t port, std::string_view host_name) {
    const int fd = browser.native_handle();
    std::string piece = std::move(rest);
    rest.clear();
    for (;;) {
        if (!piece.empty()) {
            auto step = framing.next(piece);
            switch (step.kind) {
            case RequestFraming::Kind::more: break;
            case RequestFraming::Kind::head:
                rest = piece.substr(step.taken);
                co_return judge_proxy_request(framing.parsed(), port, host_name);
            case RequestFraming::Kind::forward:
            case RequestFraming::Kind::refused: co_return RequestVerdict::host_refused;
            }
        }
        auto [ec] = co_await browser.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
        if (ec) co_return RequestVerdict::ended;
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) queued = 1;  // 1: sees the end of the data
        piece.assign(std::min<std::size_t>(static_cast<std::size_t>(queued), kRequestHeadLimit), '\0');
        ssize_t n = ::recv(fd, piece.data(), piece.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            piece.clear();
            continue;
        }
        // The browser ended its side, or the connection failed, before the head was complete.
        if (n <= 0) co_return RequestVerdict::ended;
        piece.resize(static_cast<std::size_t>(n));
    }
}

// Ends a browser connection that gets no byte: the end of the data, not a reset. Unread request
// bytes left in the socket would make the system answer with a reset, so they are read and
// dropped until the browser ends its side too (or `limit` has passed).
asio::awaitable<void> end_without_reply(asio::ip::tcp::socket& browser, std::chrono::nanoseconds limit) {
    asio::error_code ignored;
    browser.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto drain = [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
        std::array<char, 4096> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
            if (ec || n == 0) co_return;
        }
    };
    co_await within(limit, drain(browser));
    // Whatever is still queued after the pause is dropped quietly as well.
    std::array<char, 4096> rest;
    while (::recv(browser.native_handle(), rest.data(), rest.size(), MSG_DONTWAIT) > 0) {
    }
}

// The host-to-browser side of one connection, shared by both copies on the strand.
struct ReplySide {
    // A run of the host's bytes, in order: sent as they lie in the stream's buffers, or kept by the
    // framing (they go as part of the text that follows), or a head text of the framing's own.
    struct Outgoing {
        enum class Kind { bytes, kept, text } kind;
        std::size_t size = 0;  // host bytes (bytes, kept)
        std::string text;
        std::size_t sent = 0;  // of `text`
    };

    ReplySide() : framing(kProgramPageOrigin) {}
    ResponseFraming framing;
    std::deque<Outgoing> queue;  // empty between two sends
    std::size_t framed = 0;      // host bytes, from the first not yet consumed, that `queue` covers
    bool sending = false;        // a send is under way (it may wait for room in the socket)
};

// Hands `first` (bytes already taken from the stream) and after it every piece of the host's bytes
// that has already arrived to the browser's socket: the framing sees each byte once, bodies go
// straight from the stream's buffers, as much as fits in one gathering send, and the socket is
// waited for only while it is full. False when the browser has gone.
asio::awaitable<bool> send_to_browser(p2p::RecvStream& recv, std::span<const std::uint8_t> first,
                                      asio::ip::tcp::socket& browser, ProxyTrafficCounters& counters,
                                      ReplySide& side) {
    using Outgoing = ReplySide::Outgoing;
    constexpr std::size_t kPieces = 64;
    const int fd = browser.native_handle();
    side.sending = true;
    struct Done {
        ReplySide& side;
        ~Done() { side.sending = false; }
    } done{side};
    auto consume = [&](std::size_t n) {
        side.framed -= n;
        const std::size_t of_first = std::min(n, first.size());
        first = first.subspan(of_first);
        if (n > of_first) {
            recv.take_buffered(n - of_first);
            counters.quic_read += n - of_first;
        }
    };
    for (;;) {
        // The spans are looked at afresh each time: the stream's buffers change between sends.
        std::array<std::span<const std::uint8_t>, kPieces> pieces;
        std::size_t count = 0;
        if (!first.empty()) pieces[count++] = first;
        count += recv.peek_buffered(std::span(pieces).subspan(count));

        std::size_t skip = side.framed;
        for (std::size_t p = 0; p < count; ++p) {
            if (skip >= pieces[p].size()) {
                skip -= pieces[p].size();
                continue;
            }
            std::string_view rest(reinterpret_cast<const char*>(pieces[p].data()) + skip, pieces[p].size() - skip);
            skip = 0;
            while (!rest.empty()) {
                auto step = side.framing.next(rest);
                rest.remove_prefix(step.taken);
                side.framed += step.taken;
                auto kind = step.kind == ResponseFraming::Kind::forward ? Outgoing::Kind::bytes : Outgoing::Kind::kept;
                if (!side.queue.empty() && side.queue.back().kind == kind) side.queue.back().size += step.taken;
                else side.queue.push_back(Outgoing{kind, step.taken, {}, 0});
                if (step.kind == ResponseFraming::Kind::head && !side.framing.head().empty())
                    side.queue.push_back(Outgoing{Outgoing::Kind::text, 0, std::string(side.framing.head()), 0});
            }
        }

        std::array<iovec, kPieces> iov;
        std::size_t used = 0;
        std::size_t piece = 0, at = 0;  // where the next host byte of the queue lies
        for (const auto& out : side.queue) {
            if (used == kPieces) break;
            if (out.kind == Outgoing::Kind::text) {
                iov[used++] = iovec{const_cast<char*>(out.text.data() + out.sent), out.text.size() - out.sent};
                continue;
            }
            std::size_t left = out.size;
            while (left > 0 && used < kPieces) {
                const std::size_t here = std::min(left, pieces[piece].size() - at);
                if (out.kind == Outgoing::Kind::bytes)
                    iov[used++] = iovec{const_cast<std::uint8_t*>(pieces[piece].data() + at), here};
                left -= here;
                at += here;
                if (at == pieces[piece].size()) {
                    ++piece;
                    at = 0;
                }
            }
            if (left > 0) break;
        }

        std::size_t sent = 0;
        if (used > 0) {
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = used;
            ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
            if (n < 0) {
                auto [ec] = co_await browser.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
                if (ec) co_return false;
                continue;
            }
            sent = static_cast<std::size_t>(n);
            counters.browser_written += sent;
        }
        // What went leaves the queue, and so do kept bytes once nothing before them waits.
        while (!side.queue.empty()) {
            auto& out = side.queue.front();
            if (out.kind == Outgoing::Kind::kept) {
                consume(out.size);
            } else if (sent == 0) {
                break;
            } else if (out.kind == Outgoing::Kind::text) {
                const std::size_t n = std::min(sent, out.text.size() - out.sent);
                out.sent += n;
                sent -= n;
                if (out.sent < out.text.size()) break;
            } else {
                const std::size_t n = std::min(sent, out.size);
                consume(n);
                out.size -= n;
                sent -= n;
                if (out.size > 0) break;
            }
            side.queue.pop_front();
        }
        if (used == 0 && side.queue.empty()) co_return true;
    }
}

// Runs on the endpoint's strand with the stream: after each wait for the host's bytes, every piece
// that has already arrived goes to the browser before the next wait, without a hand-off per piece.
asio::awaitable<void> copy_host_to_browser(p2p::RecvStream recv, asio::ip::tcp::socket& browser,
                                           std::shared_ptr<ProxyTrafficCounters> counters, ReplySide& side) {
    std::array<std::uint8_t, kProxyCopyBuffer> buf;
    bool browser_open = true;
    bool failed = false;  // the stream was reset or its connection ended, rather than finished
    for (bool open = true; open;) {
        auto n = co_await recv.read_some(buf);
        if (!n || n.value() == 0) {
            failed = !n;
            break;
        }
        std::size_t len = n.value();
        for (;;) {
            counters->quic_read += len;
            if (!co_await send_to_browser(recv, std::span(buf.data(), len), browser, *counters, side)) {
                open = browser_open = false;
                break;
            }
            // Nothing is buffered now: the stream's end or failure shows here, else the next wait.
            auto next = recv.read_buffered(buf);
            if (!next) break;
            if (!*next || next->value() == 0) {
                failed = !*next;
                open = false;
                break;
            }
            len = next->value();
        }
    }
    // A head the host began and never ended goes on as it came.
    if (browser_open && !side.framing.kept().empty()) {
        std::string kept(side.framing.kept());
        co_await asio::async_write(browser, asio::buffer(kept), use_tuple);
    }
    // A host that finished its side may still be sent the browser's further bytes; after a failure
    // nothing more can be answered, and the browser-to-host copy ends too. A connection the browser
    // keeps in its pool would otherwise hold the session's endpoint (its UDP sockets) after the
    // session has ended, for as long as the browser never sends on it again.
    asio::error_code ignored;
    browser.shutdown(failed ? asio::ip::tcp::socket::shutdown_both : asio::ip::tcp::socket::shutdown_send, ignored);
    // `recv` goes out of scope here: stopped with code 0 unless read to its end.
}

// What the browser-to-host copy needs to judge the requests after the first.
struct RequestGuard {
    RequestFraming framing;
    std::uint16_t port = 0;
    std::string host_name;  // proxy_host_name of the tunnel's host
    SharedTunnel tunnel;
    std::chrono::nanoseconds head_limit{};
    std::chrono::nanoseconds refusal_log_interval{};
    ReplySide* replies = nullptr;  // the connection's host-to-browser side
};

// Sends the head just framed on to the host, as the host is to see it, after telling the reply
// side what its reply needs.
asio::awaitable<bool> forward_head(RequestGuard& guard, p2p::SendStream& send) {
    const auto& parsed = guard.framing.parsed();
    guard.replies->framing.expect(reply_expected(parsed, guard.port, guard.host_name));
    auto head = request_head_for_host(guard.framing.head(), parsed, guard.port, guard.host_name);
    co_return static_cast<bool>(co_await send.write_all(as_bytes(head)));
}

// The proxy's own answer to a request after the first: written at once when no reply of the
// host's is under way or awaited (a browser sends its next request after the last reply), else
// the connection ends before it and the browser sends it again on a new one.
bool answer_in_turn(const std::string& answer, RequestGuard& guard, asio::ip::tcp::socket& browser) {
    if (!guard.replies->framing.idle() || guard.replies->sending) return false;
    ssize_t n;
    do n = ::send(browser.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(answer.size());
}

// Passes `bytes` on as the framing says, each new head once it has been judged. False when the
// connection must end: a refused request (none of its bytes went on) or a failed write.
asio::awaitable<bool> pass_on(std::string_view bytes, RequestGuard& guard, p2p::SendStream& send,
                              asio::ip::tcp::socket& browser) {
    while (!bytes.empty()) {
        auto step = guard.framing.next(bytes);
        auto part = bytes.substr(0, step.taken);
        bytes.remove_prefix(step.taken);
        switch (step.kind) {
        case RequestFraming::Kind::more:
            break;
        case RequestFraming::Kind::forward:
            if (!co_await send.write_all(as_bytes(part))) co_return false;
            break;
        case RequestFraming::Kind::head: {
            auto verdict = judge_proxy_request(guard.framing.parsed(), guard.port, guard.host_name);
            if (verdict != RequestVerdict::allowed) {
                log_refusal(verdict, *guard.tunnel, guard.port, guard.refusal_log_interval,
                            co_await asio::this_coro::executor);
                co_return false;
            }
            // A navigation by number after requests of the host's own on this connection: the
            // connection ends before it, and the browser sends it again on a new one, whose first
            // request it then is (answered with the redirect).
            if (host_name_redirect(guard.framing.parsed(), guard.port, guard.host_name)) co_return false;
            if (auto answer = cors_preflight_reply(guard.framing.parsed(), guard.port, guard.host_name)) {
                if (!answer_in_turn(*answer, guard, browser)) co_return false;
                break;
            }
            if (!co_await forward_head(guard, send)) co_return false;
            break;
        }
        case RequestFraming::Kind::refused:
            log_refusal(RequestVerdict::host_refused, *guard.tunnel, guard.port, guard.refusal_log_interval,
                        co_await asio::this_coro::executor);
            co_return false;
        }
    }
    co_return true;
}

// `guard` holds the first head, judged before the stream was opened, and `after_head` what came
// after it in the same read.
asio::awaitable<void> copy_browser_to_host(asio::ip::tcp::socket& browser, p2p::SendStream send, RequestGuard guard,
                                           std::string after_head) {
    if (!co_await forward_head(guard, send)) co_return;
    if (!co_await pass_on(after_head, guard, send, browser)) co_return;
    std::string().swap(after_head);

    std::array<char, kProxyCopyBuffer> buf;
    std::chrono::steady_clock::time_point head_deadline;
    bool head_timed = false;
    for (;;) {
        std::size_t n = 0;
        if (!guard.framing.inside_head()) {
            auto [ec, got] = co_await browser.async_read_some(asio::buffer(buf), use_tuple);
            if (ec || got == 0) break;
            n = got;
        } else {
            // A later head gets as long as the first, counted from its first byte: a keep-alive
            // connection may idle between requests, but not dawdle inside one.
            if (!head_timed) {
                head_deadline = std::chrono::steady_clock::now() + guard.head_limit;
                head_timed = true;
            }
            auto got = co_await within(head_deadline, browser.async_read_some(asio::buffer(buf), use_tuple));
            if (!got) {
                log_refusal(RequestVerdict::host_refused, *guard.tunnel, guard.port, guard.refusal_log_interval,
                            co_await asio::this_coro::executor);
                break;
            }
            auto [ec, read] = *got;
            if (ec || read == 0) break;
            n = read;
        }
        if (!co_await pass_on(std::string_view(buf.data(), n), guard, send, browser)) break;
        // Whatever the browser has sent meanwhile is taken at once, on this strand, before the
        // next wait: a non-blocking read per piece instead of a trip through the reactor. A read
        // that did not fill the buffer has emptied the socket, so it is not asked again.
        bool open = true;
        std::size_t last = n;
        while (open && last == buf.size() && !guard.framing.inside_head()) {
            ssize_t more = ::recv(browser.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
            if (more < 0 && errno == EINTR) continue;
            if (more <= 0) {
                open = more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                break;
            }
            last = static_cast<std::size_t>(more);
            open = co_await pass_on(std::string_view(buf.data(), last), guard, send, browser);
        }
        if (!open) break;
        if (!guard.framing.inside_head()) head_timed = false;
    }
    // Letting `send` go finishes it, or resets it with the host's code when the host stopped it.
    // After a refusal the host still answers the requests it has; the browser's further bytes
    // stay unread.
}

asio::awaitable<void> log_proxy_traffic(std::shared_ptr<ProxyTrafficCounters> counters, SessionTiming timing) {
    for (;;) {
        co_await sleep_for(timing.traffic_period);
        std::uint64_t quic_read = counters->quic_read.load();
        std::uint64_t browser_written = counters->browser_written.load();
        if (auto text = proxy_traffic_text(quic_read, browser_written)) {
            append_log_line("proxy_traffic " + *text);
            stderr_line(*text);
        }
    }
}

} // namespace

asio::awaitable<void> tunnel_browser_connection(asio::ip::tcp::socket browser, std::uint16_t proxy_port,
                                                SharedTunnel tunnel, SharedEndpoint endpoint,
                                                SessionTiming timing, std::shared_ptr<PendingHeads> pending) {
    // Pages of other sites can reach this port too, and pages on another origin can resolve their
    // own name to 127.0.0.1 (DNS rebinding): every request is judged before a byte of it goes to
    // the host, the first one before a stream is even opened.
    auto executor = co_await asio::this_coro::executor;
    // Never expires: cancelled by `pending` when this connection is the oldest one over its bound.
    asio::steady_timer cut_short(executor, asio::steady_timer::time_point::max());
    RequestGuard guard{RequestFraming(), proxy_port, proxy_host_name(tunnel->host_node_id()), tunnel,
                       timing.host_check_limit, timing.refusal_log_interval};
    std::string after_head;
    RequestVerdict verdict = RequestVerdict::ended;
    bool answered = false;  // the proxy answered a preflight on this connection itself
    for (;;) {
        {
            PendingHeads::Ticket ticket = pending ? pending->enter(cut_short, executor) : PendingHeads::Ticket();
            auto checked = co_await within(
                timing.host_check_limit,
                read_first_head(browser, guard.framing, after_head, proxy_port, guard.host_name) ||
                    cut_short.async_wait(use_tuple));
            verdict = checked && checked->index() == 0 ? std::get<0>(*checked) : RequestVerdict::ended;
        }
        // After its own answer the proxy lets a connection go quietly that sends no further request.
        if (verdict == RequestVerdict::ended && answered && !guard.framing.inside_head()) co_return;
        if (verdict != RequestVerdict::allowed) {
            // A head that never came whole counts as a refused Host, as it always did.
            log_refusal(verdict == RequestVerdict::origin_refused ? verdict : RequestVerdict::host_refused, *tunnel,
                        proxy_port, timing.refusal_log_interval, executor);
            co_return;
        }
        // The host's pages are shown under its own name, never under the number that the next host
        // on this port shares: the browser is sent there before anything reaches the host.
        if (auto redirect = host_name_redirect(guard.framing.parsed(), proxy_port, guard.host_name)) {
            auto [ec, written] = co_await asio::async_write(browser, asio::buffer(*redirect), use_tuple);
            if (!ec) co_await end_without_reply(browser, timing.unanswered_drain);
            co_return;
        }
        auto answer = cors_preflight_reply(guard.framing.parsed(), proxy_port, guard.host_name);
        if (!answer) break;
        auto [ec, written] = co_await asio::async_write(browser, asio::buffer(*answer), use_tuple);
        if (ec) co_return;
        answered = true;
    }

    auto stream = co_await open_authenticated_stream(tunnel, endpoint, timing, timing.auth_bound);
    if (!stream) {
        const std::string& message = stream.error().outermost();
        append_log_line("proxy_tunnel_error host_node_id=" + tunnel->host_node_id() + " error=" + message);
        stderr_line("隧道不可用: " + message);
        co_await end_without_reply(browser, timing.unanswered_drain);
        co_return;
    }

    auto counters = std::make_shared<ProxyTrafficCounters>();
    auto pair = std::move(stream).value();
    ReplySide replies;
    guard.replies = &replies;
    co_await ((copy_host_to_browser(std::move(pair.recv), browser, counters, replies) &&
               copy_browser_to_host(browser, std::move(pair.send), std::move(guard), std::move(after_head))) ||
              log_proxy_traffic(counters, timing));
}

asio::awaitable<void> run_proxy_listener(LocalProxyListener listener, SharedEndpoint endpoint,
                                         SharedTunnel tunnel, CancelSignal cancel, SessionTiming timing) {
    auto executor = base_executor(co_await asio::this_coro::executor);
    asio::ip::tcp::acceptor acceptor(executor, asio::ip::tcp::v4(), listener.socket.release());
    const std::uint16_t port = listener.port;
    auto pending = std::make_shared<PendingHeads>(kMaxPendingBrowserConnections);
    for (;;) {
        // Browser connections live on the endpoint's strand with their streams: the copy loops
        // then move each chunk without a hand-off between threads.
        auto outcome = co_await (accept_cloexec(acceptor, endpoint->executor()) || cancel.wait());
        if (outcome.index() == 1) co_return;  // the acceptor closes with this frame
        auto [ec, browser] = std::get<0>(std::move(outcome));
        if (ec) {
            append_log_line("proxy_listener_error host_node_id=" + tunnel->host_node_id() + " error=" + system_error_text(ec));
            stderr_line("本地监听异常: " + system_error_text(ec));
            co_await sleep_for(timing.accept_backoff);
            continue;
        }
        // A reply's head and body often leave as two writes; with Nagle the second would wait for
        // the browser's delayed ACK, some 40 ms on every keep-alive request.
        asio::error_code ignored;
        browser.set_option(asio::ip::tcp::no_delay(true), ignored);
        pending->arriving();
        spawn_on(endpoint->executor(), tunnel_browser_connection(std::move(browser), port, tunnel, endpoint, timing, pending),
                 "proxy_tunnel");
        while (pending->crowded() && !cancel.fired()) co_await sleep_for(timing.crowded_accept_poll);
    }
}

} // namespace zerny::session
