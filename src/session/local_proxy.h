// The local proxy: a TCP listener on 127.0.0.1 whose every connection is carried raw, byte for byte,
// on a QUIC stream of its own to the host.
//
// Threads: the listener task runs on the session's pool, like the session's other tasks. Each
// accepted connection (its socket, its tunnel task, both copy loops and its traffic line) runs on
// the endpoint's strand, which is the data path's single thread in the program (DataPathThread), so
// a chunk read from a stream is written to the browser on the thread that received it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"
#include "session/async.h"
#include "session/request_framing.h"
#include "session/response_framing.h"
#include "session/timing.h"
#include "session/tunnel.h"

namespace zerny::session {

inline constexpr int kBrowserTcpSendBuffer = 65536;
inline constexpr int kProxyListenBacklog = 1024;
inline constexpr std::size_t kProxyCopyBuffer = 8192;
// Browser connections of one port that may wait for their first request head at once. A browser
// sends its head as soon as it has connected, so only a client holding connections half-sent
// stays waiting long.
inline constexpr std::size_t kMaxPendingBrowserConnections = 256;
// Refusal lines written per SessionTiming::refusal_log_interval, over all proxies (the rest are
// counted): a flood then costs the log about 1.2 KB/s, and its 10 MiB of history last hours.
inline constexpr std::size_t kProxyRefusalLinesPerInterval = 100;

struct LocalProxyListener {
    Fd socket;                       // listening, non-blocking
    std::uint16_t port = 0;          // the port actually bound
    std::uint32_t send_buffer = 0;   // SO_SNDBUF as the system reports it back
    Fd ipv6_loopback;                // [::1] at the port, bound and never listening (see below)
};

// Binds 127.0.0.1 at `requested` or one of the nine ports after it (never beyond 65535). The host's
// name (proxy_host_name) resolves to ::1 as well as to 127.0.0.1 and browsers try ::1 first, so a
// port that another program holds on [::1] is passed over too, and the port is also bound on [::1]
// without listening: a browser's connection there is refused at once and it goes on to 127.0.0.1.
Result<LocalProxyListener> bind_local_proxy(std::uint16_t requested);

// The listener's ports, held apart from the listener task: the ports stay bound (and nothing is
// accepted on them) until the last holder lets go, for a session whose pages must leave every view
// before anyone else may take its port. Nothing when the system gives no second descriptor.
struct HeldProxyPorts {
    Fd ipv4, ipv6;
};
std::shared_ptr<const HeldProxyPorts> hold_proxy_ports(const LocalProxyListener& listener);

// The name under which the host's pages are served: "<its node identity in base32>.localhost",
// which resolves to the loopback addresses without any name service. Browsers keep cookies and
// every other kind of a page's data per name (and port), so each host's pages keep theirs apart
// from every other host's, on any port and while several are connected, where the proxy's address
// by number would hand them to whichever host holds that port next. Empty for an identity that is
// not 64 hexadecimal digits.
std::string proxy_host_name(std::string_view host_node_id);

// The browser connections of one listener that wait for their first request head, oldest first.
// Over the bound the oldest wait ends at once, as if its time were up: a dawdler that holds many
// connections pushes out its own, while a browser's connection, whose head comes at once, is
// hardly ever the oldest.
class PendingHeads : public std::enable_shared_from_this<PendingHeads> {
    struct Entry {
        asio::steady_timer* cut_short;    // cancelled to end the wait at once; reset when it is over
        asio::any_io_executor executor;   // where the waiting task runs
    };

public:
    // Leaves the list when it goes; lives on the waiting task's executor.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(std::shared_ptr<PendingHeads> owner, std::shared_ptr<Entry> entry)
            : owner_(std::move(owner)), entry_(std::move(entry)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        std::shared_ptr<PendingHeads> owner_;
        std::shared_ptr<Entry> entry_;
    };

    explicit PendingHeads(std::size_t bound) : bound_(bound) {}
    // Counts a connection accepted for a task that will enter; its ticket leaves the count.
    void arriving() { ++unjudged_; }
    // So many connections are accepted and not yet judged that the listener waits for the let-go
    // ones to end before it accepts more: otherwise a flood outruns their ends, and memory grows
    // with the flood instead of with the bound.
    bool crowded() const { return unjudged_.load() > 2 * bound_; }
    // Enters a wait that ends at once when `cut_short`, a timer of the task running on `on` that
    // never expires, is cancelled.
    Ticket enter(asio::steady_timer& cut_short, asio::any_io_executor on);
    std::size_t size() const;

private:
    const std::size_t bound_;
    std::atomic<std::size_t> unjudged_{0};
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> entries_;
};

// The listener task: accepts until `cancel` fires; each connection gets a detached tunnel task.
asio::awaitable<void> run_proxy_listener(LocalProxyListener listener, SharedEndpoint endpoint,
                                         SharedTunnel tunnel, CancelSignal cancel, SessionTiming timing);

// One browser connection: its requests judged one by one, the authenticated stream, two copies and
// the traffic line. `pending`, when given, bounds the connections waiting for their first head.
asio::awaitable<void> tunnel_browser_connection(asio::ip::tcp::socket browser, std::uint16_t proxy_port,
                                                SharedTunnel tunnel, SharedEndpoint endpoint,
                                                SessionTiming timing,
                                                std::shared_ptr<PendingHeads> pending = nullptr);

struct ProxyTrafficCounters {
    std::atomic<std::uint64_t> quic_read{0};
    std::atomic<std::uint64_t> browser_written{0};
};

// The "proxy_traffic ..." text for the two counters, or nothing while the host has sent nothing.
std::optional<std::string> proxy_traffic_text(std::uint64_t quic_read, std::uint64_t browser_written);

// Judges the head at the start of a request: allowed when it is well formed and has exactly one
// Host header, "127.0.0.1:<port>", "localhost:<port>" or "<host_name>:<port>" (the host's name,
// proxy_host_name; none when empty). Nothing while the head is incomplete.
enum class HostCheck { incomplete, allowed, refused };
HostCheck check_proxy_host(std::string_view request_start, std::uint16_t port, std::string_view host_name = {});

// The origin of the program's own pages (the scheme the desktop layer serves them under).
inline constexpr std::string_view kProgramPageOrigin = "zerny-app://app";
// Judges who sends a request: refused when it carries an Origin other than the proxy's own
// ("http://127.0.0.1:<port>", "http://localhost:<port>", "http://<host_name>:<port>") or the
// program's pages, or when another site ("Sec-Fetch-Site: cross-site" or "same-site") sends
// anything but a navigation, or when it carries two of Origin, Sec-Fetch-Site or Sec-Fetch-Mode.
// "Origin: null" passes only on a navigation whose Referer is the host's own page under its name
// (a form of that page sent by number, back from the redirect to the name). Requests without these
// headers (an address typed by the user, the program's downloads) are allowed.
HostCheck check_proxy_origin(std::string_view request_start, std::uint16_t port, std::string_view host_name = {});

// A request by number (Host "127.0.0.1:<port>" or "localhost:<port>") from the host's own page
// (its Origin, or without one its Referer, is "http://<host_name>:<port>") is the host's own too,
// whatever Sec-Fetch-Site says: the host's server builds its absolute addresses from the number it
// sees (request_head_for_host).
//
// Both checks on one parsed head, Host first; `ended` is for a head that never came whole.
enum class RequestVerdict { allowed, host_refused, origin_refused, ended };
RequestVerdict judge_proxy_request(const RequestHead& head, std::uint16_t port, std::string_view host_name = {});

// The answer that sends a navigation addressed to the proxy by number ("127.0.0.1:<port>" or
// "localhost:<port>", "Sec-Fetch-Mode: navigate") to the same address under the host's name: a
// "307 Temporary Redirect" (the method and body go along) that no cache keeps. Nothing for any
// other request, or when `host_name` is empty: those go to the host as they are.
// Only a navigation to a path is sent on ("OPTIONS *" and other targets are not).
std::optional<std::string> host_name_redirect(const RequestHead& head, std::uint16_t port, std::string_view host_name);

// The head as the host gets it: where the browser names the host's name, Host becomes
// "127.0.0.1:<port>" and Origin and Referer name "http://127.0.0.1:<port>" (Referer keeps its path
// and query), as when the host's pages were served by number, which a server that accepts only
// loopback names (against DNS rebinding) needs; every other byte as it came. The guards judge the
// head as the browser sent it, before this.
std::string request_head_for_host(std::string_view head, const RequestHead& parsed, std::uint16_t port,
                                  std::string_view host_name);

// The proxy's own answer to the CORS preflight of a request by number from the host's own page: the
// name and the number are the same host, so it allows what the page asks, for that one origin with
// credentials, without asking the host. Nothing for any other request.
std::optional<std::string> cors_preflight_reply(const RequestHead& head, std::uint16_t port, std::string_view host_name);

// What the reply to an allowed request needs: whether it answers HEAD, and the origin that may read
// it when the host's own page asked by number.
ExpectedReply reply_expected(const RequestHead& head, std::uint16_t port, std::string_view host_name);

} // namespace zerny::session
