#include "session/local_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.h"
#include "session/engine_log.h"

namespace zerny::session {

using namespace asio::experimental::awaitable_operators;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

Error system_error_here(int err) { return Error(std::strerror(err)); }

} // namespace

Result<LocalProxyListener> bind_local_proxy(std::uint16_t requested) {
    const std::uint32_t first = requested;
    const std::uint32_t last = std::min<std::uint32_t>(first + 9, 65535);
    for (std::uint32_t port = first; port <= last; ++port) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return system_error_here(errno).context("创建本地代理 socket 失败");

        int send_buffer = kBrowserTcpSendBuffer;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0)
            return system_error_here(errno).context("设置浏览器 TCP 发送缓冲失败");
        int reported = 0;
        socklen_t len = sizeof reported;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &reported, &len) != 0)
            return system_error_here(errno).context("读取浏览器 TCP 发送缓冲失败");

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

        LocalProxyListener listener;
        listener.socket = std::move(fd);
        listener.port = ntohs(bound.sin_port);
        listener.send_buffer = static_cast<std::uint32_t>(reported);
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

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}


// Calls `on_header(name, value)` for each header line of the request head, the value trimmed.
// False while the head has not fully arrived.
template <typename OnHeader>
bool for_each_header(std::string_view request, OnHeader&& on_header) {
    auto end = request.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view headers = request.substr(0, end + 2);
    headers.remove_prefix(headers.find("\r\n") + 2);  // the request line
    while (!headers.empty()) {
        auto eol = headers.find("\r\n");
        std::string_view line = headers.substr(0, eol);
        headers.remove_prefix(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        on_header(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
    return true;
}

} // namespace

HostCheck check_proxy_host(std::string_view request, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    int hosts = 0;
    bool good = true;
    bool complete = for_each_header(request, [&](std::string_view name, std::string_view value) {
        if (!iequals(name, "host")) return;
        ++hosts;
        bool ok = value == "127.0.0.1:" + port_text || iequals(value, "localhost:" + port_text);
        good = good && ok;
    });
    if (!complete) return HostCheck::incomplete;
    if (hosts > 1) return HostCheck::refused;
    return good ? HostCheck::allowed : HostCheck::refused;
}

HostCheck check_proxy_origin(std::string_view request, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    int origins = 0;
    bool origin_ok = true;
    std::string_view site, mode;
    bool complete = for_each_header(request, [&](std::string_view name, std::string_view value) {
        if (iequals(name, "origin")) {
            ++origins;
            origin_ok = origin_ok && (value == "http://127.0.0.1:" + port_text ||
                                      iequals(value, "http://localhost:" + port_text) || value == kProgramPageOrigin);
        } else if (iequals(name, "sec-fetch-site")) {
            site = value;
        } else if (iequals(name, "sec-fetch-mode")) {
            mode = value;
        }
    });
    if (!complete) return HostCheck::incomplete;
    if (origins > 1 || !origin_ok) return HostCheck::refused;
    // Another site may only navigate here (the remote window's frame is such a navigation); its
    // fetches, forms sent in the background and images are refused.
    bool foreign = iequals(site, "cross-site") || iequals(site, "same-site");
    if (foreign && !iequals(mode, "navigate")) return HostCheck::refused;
    return HostCheck::allowed;
}

namespace {

constexpr std::size_t kHostPeekLimit = 65536;

enum class FirstRequest { allowed, host_refused, origin_refused, ended };

void set_receive_low_mark(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// Looks at the first request without taking a byte off the socket. The peeked bytes stay queued,
// so the socket is told to report readable only once more than those have arrived (or the browser
// has ended its side); the wait then costs nothing while a browser dawdles.
asio::awaitable<FirstRequest> peek_first_request(asio::ip::tcp::socket& browser, std::uint16_t port) {
    std::vector<char> buf(kHostPeekLimit);
    const int fd = browser.native_handle();
    ssize_t seen = 0;
    struct LowMarkReset {
        int fd;
        ~LowMarkReset() { set_receive_low_mark(fd, 1); }
    } reset{fd};
    for (;;) {
        auto [ec] = co_await browser.async_wait(asio::ip::tcp::socket::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return FirstRequest::ended;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Readable with nothing new: the browser ended its side before finishing the head.
        if (n <= seen) co_return FirstRequest::ended;
        seen = n;
        std::string_view start(buf.data(), static_cast<std::size_t>(n));
        switch (check_proxy_host(start, port)) {
        case HostCheck::allowed: break;
        case HostCheck::refused: co_return FirstRequest::host_refused;
        case HostCheck::incomplete:
            if (static_cast<std::size_t>(n) == buf.size()) co_return FirstRequest::host_refused;
            set_receive_low_mark(fd, static_cast<int>(n) + 1);
            continue;
        }
        co_return check_proxy_origin(start, port) == HostCheck::allowed ? FirstRequest::allowed
                                                                        : FirstRequest::origin_refused;
    }
}

// Ends a browser connection that gets no byte: the end of the data, not a reset. Unread request
// bytes left in the socket would make the system answer with a reset, so they are read and
// dropped until the browser ends its side too (or a moment has passed).
asio::awaitable<void> end_without_reply(asio::ip::tcp::socket& browser) {
    asio::error_code ignored;
    browser.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto drain = [](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
        std::array<char, 4096> buf;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
            if (ec || n == 0) co_return;
        }
    };
    co_await (drain(browser) || sleep_for(std::chrono::seconds(2)));
    // Whatever is still queued after the pause is dropped quietly as well.
    std::array<char, 4096> rest;
    while (::recv(browser.native_handle(), rest.data(), rest.size(), MSG_DONTWAIT) > 0) {
    }
}

asio::awaitable<void> copy_host_to_browser(p2p::RecvStream recv, asio::ip::tcp::socket& browser,
                                           std::shared_ptr<ProxyTrafficCounters> counters) {
    std::array<std::uint8_t, kProxyCopyBuffer> buf;
    for (;;) {
        auto n = co_await recv.read_some(buf);
        if (!n || n.value() == 0) break;
        counters->quic_read += n.value();
        auto [ec, written] = co_await asio::async_write(browser, asio::buffer(buf.data(), n.value()),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
        counters->browser_written += written;
    }
    asio::error_code ignored;
    browser.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // `recv` goes out of scope here: stopped with code 0 unless read to its end.
}

asio::awaitable<void> copy_browser_to_host(asio::ip::tcp::socket& browser, p2p::SendStream send) {
    std::array<std::uint8_t, kProxyCopyBuffer> buf;
    for (;;) {
        auto [ec, n] = co_await browser.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        if (auto w = co_await send.write_all(std::span(buf.data(), n)); !w) break;
    }
    // Letting `send` go finishes it, or resets it with the host's code when the host stopped it.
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
                                                SessionTiming timing) {
    // A page on another origin can resolve its own name to 127.0.0.1 (DNS rebinding); only requests
    // addressed to this port by the loopback name are served.
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(timing.host_check_limit);
    // Pages of other sites can reach this port too; what they may not do is checked here, before a
    // byte goes to the host.
    auto checked = co_await (peek_first_request(browser, proxy_port) || limit.async_wait(asio::use_awaitable));
    auto verdict = checked.index() == 1 ? FirstRequest::host_refused : std::get<0>(checked);
    if (verdict == FirstRequest::origin_refused) {
        append_log_line("proxy_origin_refused host_node_id=" + tunnel->host_node_id() + " port=" + std::to_string(proxy_port));
        co_return;
    }
    if (verdict != FirstRequest::allowed) {
        append_log_line("proxy_host_refused host_node_id=" + tunnel->host_node_id() + " port=" + std::to_string(proxy_port));
        co_return;
    }

    auto stream = co_await open_authenticated_stream(tunnel, endpoint, timing, timing.auth_bound);
    if (!stream) {
        const std::string& message = stream.error().outermost();
        append_log_line("proxy_tunnel_error host_node_id=" + tunnel->host_node_id() + " error=" + message);
        stderr_line("隧道不可用: " + message);
        co_await end_without_reply(browser);
        co_return;
    }

    auto counters = std::make_shared<ProxyTrafficCounters>();
    auto pair = std::move(stream).value();
    co_await ((copy_host_to_browser(std::move(pair.recv), browser, counters) &&
               copy_browser_to_host(browser, std::move(pair.send))) ||
              log_proxy_traffic(counters, timing));
}

asio::awaitable<void> run_proxy_listener(LocalProxyListener listener, SharedEndpoint endpoint,
                                         SharedTunnel tunnel, CancelSignal cancel, SessionTiming timing) {
    auto executor = base_executor(co_await asio::this_coro::executor);
    asio::ip::tcp::acceptor acceptor(executor, asio::ip::tcp::v4(), listener.socket.release());
    const std::uint16_t port = listener.port;
    for (;;) {
        // Browser connections live on the endpoint's strand with their streams: the copy loops
        // then move each chunk without a hand-off between threads.
        auto outcome = co_await (acceptor.async_accept(endpoint->executor(),
                                                       asio::experimental::as_tuple(asio::use_awaitable)) ||
                                 cancel.wait());
        if (outcome.index() == 1) co_return;  // the acceptor closes with this frame
        auto [ec, browser] = std::get<0>(std::move(outcome));
        if (ec) {
            append_log_line("proxy_listener_error host_node_id=" + tunnel->host_node_id() + " error=" + ec.message());
            stderr_line("本地监听异常: " + ec.message());
            co_await sleep_for(timing.accept_backoff);
            continue;
        }
        // A reply's head and body often leave as two writes; with Nagle the second would wait for
        // the browser's delayed ACK, some 40 ms on every keep-alive request.
        asio::error_code ignored;
        browser.set_option(asio::ip::tcp::no_delay(true), ignored);
        spawn_on(endpoint->executor(), tunnel_browser_connection(std::move(browser), port, tunnel, endpoint, timing));
    }
}

} // namespace zerny::session
