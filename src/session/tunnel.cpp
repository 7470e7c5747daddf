/*
 * Keeps the shared state of one tunnel to a host, plus the coroutines that reach the host through
 * it. TunnelContext guards its connection slot and closed flag with one mutex, the host's
 * addresses and their watcher with a second, and the last path with a third.
 * open_authenticated_stream takes the connect lock and either reuses the stored connection or
 * dials through connect_transport, which stores what it dials. It then sends the access-token
 * frame unless that connection was already admitted. check_host_health sends a fixed request on
 * such a stream and waits for an HTTP reply.
 */
#include "session/tunnel.h"

#include "common/outside_text.h"
#include "common/text.h"
#include "common/within.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "session/engine_log.h"

namespace zerny::session {

// Keeps each address once, in the order added. It returns false for a duplicate, so callers can
// tell whether the set grew.
bool HostAddress::add(const p2p::TransportAddr& addr) {
    if (std::find(addresses.begin(), addresses.end(), addr) != addresses.end()) return false;
    addresses.push_back(addr);
    return true;
}

TunnelContext::TunnelContext(std::string access_token, std::string host_node_id, HostAddress address,
                             asio::any_io_executor executor)
    : access_token_(std::move(access_token)),
      host_node_id_(std::move(host_node_id)),
      connect_lock_(std::move(executor)),
      host_address_(std::move(address)) {}

// Returns a copy made under the lock, so the caller uses the entry without holding slot_mutex_.
std::optional<ConnectionEntry> TunnelContext::current_connection() const {
    std::lock_guard lock(slot_mutex_);
    return slot_;
}

// Refused after mark_closed, which is checked under the same mutex, so a dial ending after the
// session closed leaves nothing in the slot. A stored connection starts unauthenticated and
// replaces any entry before it.
bool TunnelContext::store_connection(p2p::Connection conn) {
    std::lock_guard lock(slot_mutex_);
    if (closed_) return false;
    slot_ = ConnectionEntry{std::move(conn), false};
    return true;
}

// Clears only while the slot still holds conn, so reporting an old connection's failure cannot
// clear a newer one stored meanwhile.
bool TunnelContext::clear_connection_if(const p2p::Connection& conn) {
    std::lock_guard lock(slot_mutex_);
    if (!slot_ || !(slot_->connection == conn)) return false;
    slot_.reset();
    return true;
}

// Hands the connection to the caller and leaves the slot empty; returns nothing when the slot
// already was.
std::optional<p2p::Connection> TunnelContext::take_connection() {
    std::lock_guard lock(slot_mutex_);
    if (!slot_) return std::nullopt;
    auto conn = std::move(slot_->connection);
    slot_.reset();
    return conn;
}

// Marks only the connection that asked. It returns false when the slot is empty or holds another
// connection by now.
bool TunnelContext::mark_authenticated(const p2p::Connection& conn) {
    std::lock_guard lock(slot_mutex_);
    if (!slot_ || !(slot_->connection == conn)) return false;
    slot_->authenticated = true;
    return true;
}

void TunnelContext::clear_authenticated_if(const p2p::Connection& conn) {
    std::lock_guard lock(slot_mutex_);
    if (slot_ && slot_->connection == conn) slot_->authenticated = false;
}

bool TunnelContext::authenticated() const {
    std::lock_guard lock(slot_mutex_);
    return slot_ && slot_->authenticated;
}

void TunnelContext::mark_closed() {
    std::lock_guard lock(slot_mutex_);
    closed_ = true;
}

bool TunnelContext::closed() const {
    std::lock_guard lock(slot_mutex_);
    return closed_;
}

HostAddress TunnelContext::host_address() const {
    std::lock_guard lock(host_address_mutex_);
    return host_address_;
}

// The watcher is copied under the lock and called after it is released, and only when the list
// changed. A watcher that reads the addresses again therefore takes this non-recursive mutex
// without deadlock.
void TunnelContext::update_host_address(const std::function<void(HostAddress&)>& change) {
    std::function<void()> watcher;
    {
        std::lock_guard lock(host_address_mutex_);
        auto before = host_address_.addresses;
        change(host_address_);
        if (host_address_.addresses != before) watcher = address_watcher_;
    }
    if (watcher) watcher();
}

// One watcher at a time: a later call replaces the earlier one.
void TunnelContext::watch_host_address(std::function<void()> watcher) {
    std::lock_guard lock(host_address_mutex_);
    address_watcher_ = std::move(watcher);
}

std::string TunnelContext::last_path() const {
    std::lock_guard lock(last_path_mutex_);
    return last_path_;
}

// True only when path differs from the last one, which it then replaces.
bool TunnelContext::exchange_last_path(const std::string& path) {
    std::lock_guard lock(last_path_mutex_);
    if (last_path_ == path) return false;
    last_path_ = path;
    return true;
}

namespace {

// Room for the longest of the endpoint's own texts (a key mismatch names two keys); a peer's
// reason inside is already cut to the usual length.
constexpr std::size_t kDialErrorMaxBytes = 400;

// One line per path of a finished dial, so that the log says why each path lost (or which won).
// Paths and errors come from the pairing code, the network and the peer: outside text.
// `limit_reached`: the dial's limit ended it, and is what ended the paths still running then (a
// path's error names only the silence of an earlier try of it, which restarted it).
void log_dial_attempts(const std::string& host, const std::vector<p2p::DialAttemptResult>& attempts,
                       std::optional<std::chrono::nanoseconds> limit_reached) {
    using State = p2p::DialAttemptResult::State;
    for (const auto& a : attempts) {
        std::string error = a.error ? outside_text(*a.error, kDialErrorMaxBytes) : std::string("none");
        // The states that mean the attempt was still under way when the dial ended.
        const bool running = a.state == State::relay_due || a.state == State::relay_linking ||
                             a.state == State::handshaking || a.state == State::restarting;
        if (limit_reached && running) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit_reached).count();
            // A limit in whole seconds is written as an integer, so 40000 ms gives "40 s"; any
            // other goes through format_fixed.
            std::string cut = "no answer within the dial's limit of " +
                              (ms % 1000 == 0 ? std::to_string(ms / 1000) : format_fixed(ms / 1000.0, 3)) + " s";
            // A running path's own error, from an earlier try, is kept in parentheses after the
            // limit text.
            error = a.error ? cut + " (an earlier try: " + error + ")" : cut;
        }
        append_log_line("dial_attempt host_node_id=" + host + " path=" + outside_text(p2p::to_string(a.path)) +
                        " state=" + std::string(p2p::to_string(a.state)) +
                        " elapsed_ms=" + std::to_string(a.elapsed.count()) + " error=" + error);
    }
}

} // namespace

// Durations are converted to milliseconds. With ipv4_only, one IPv4 socket binds any address with
// port 0 so that the system picks the port. Otherwise the bindings stay as EndpointOptions starts
// them.
p2p::EndpointOptions viewer_endpoint_options(bool ipv4_only, const SessionTiming& timing) {
    p2p::EndpointOptions options;
    options.transport.keep_alive_interval =
        std::chrono::duration_cast<std::chrono::milliseconds>(timing.keep_alive_interval);
    options.transport.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timing.transport_idle_timeout);
    options.transport.stream_receive_window = kQuicStreamReceiveWindow;
    options.transport.connection_receive_window = kQuicConnectionReceiveWindow;
    if (ipv4_only) options.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    return options;
}

asio::awaitable<Result<SharedEndpoint>> build_endpoint(bool ipv4_only, SessionTiming timing, asio::any_io_executor on) {
    append_log_line(std::string("endpoint_build ipv4_only=") + (ipv4_only ? "true" : "false"));
    // Two statements: GCC 12 destroys a temporary inside a conditional co_await expression twice.
    asio::any_io_executor executor = base_executor(co_await asio::this_coro::executor);
    // An executor passed in overrides the coroutine's own.
    if (on) executor = base_executor(on);
    co_return co_await p2p::Endpoint::bind(executor, viewer_endpoint_options(ipv4_only, timing));
}

asio::awaitable<Result<p2p::Connection>> connect_transport(SharedTunnel tunnel, SharedEndpoint endpoint,
                                                           SessionTiming timing) {
    if (tunnel->closed()) co_return Error(kSessionClosed);
    HostAddress address = tunnel->host_address();
    append_log_line("transport_connect_start host_node_id=" + tunnel->host_node_id());

    // Every dial reads the set afresh, also while it runs, so a beacon heard meanwhile joins in.
    p2p::Endpoint::DialTarget target{address.node_id, [tunnel] { return tunnel->host_address().addresses; }};
    // Told on the endpoint's strand before the dial completes (also when the limit cancels it);
    // written to the log from here, off the data path's thread.
    auto attempts = std::make_shared<std::vector<p2p::DialAttemptResult>>();
    // The shared vector outlives this coroutine's frame if the callback runs late. It stays empty
    // when no attempt is reported.
    target.on_end = [attempts](const std::vector<p2p::DialAttemptResult>& told) { *attempts = told; };
    // The watcher holds only a weak pointer, so the tunnel does not keep the endpoint alive, and
    // an address change does nothing once the endpoint is gone. It replaces any watcher an earlier
    // dial set.
    tunnel->watch_host_address([weak = std::weak_ptr<p2p::Endpoint>(endpoint)] {
        if (auto e = weak.lock()) e->addresses_changed();
    });
    // within yields an empty outcome when dial_limit passes. Only then are the attempts still
    // running logged as cut by the limit.
    auto outcome = co_await within(timing.dial_limit, endpoint->connect(std::move(target), std::string(kTunnelAlpn)));
    log_dial_attempts(tunnel->host_node_id(), *attempts, outcome ? std::nullopt : std::optional(timing.dial_limit));
    if (!outcome) co_return Error("连接超时(主机可能离线或网络受限)");
    auto dialled = std::move(*outcome);
    if (!dialled) co_return std::move(dialled).error().context("连接主机失败");

    if (!tunnel->store_connection(*dialled)) {
        // The session was closed while this dial ran: the connection has nobody to serve.
        dialled->close(1, "viewer disconnect");
        co_return Error(kSessionClosed);
    }
    append_log_line("transport_connected host_node_id=" + tunnel->host_node_id());
    co_return std::move(dialled).value();
}

// The frame is the byte 0x01, then the credential's length as two bytes high byte first, then the
// credential; a 300-byte credential starts 0x01 0x01 0x2C.
Result<std::vector<std::uint8_t>> build_auth_frame(std::string_view credential) {
    // The length field holds 16 bits; a longer credential would be cut and misread by the host.
    if (credential.size() > kMaxCredentialBytes)
        return Error("访问凭据过长(超过 65535 字节)，未发送");
    std::vector<std::uint8_t> frame;
    frame.reserve(3 + credential.size());
    frame.push_back(0x01);
    frame.push_back(static_cast<std::uint8_t>(credential.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(credential.size() & 0xff));
    frame.insert(frame.end(), credential.begin(), credential.end());
    return frame;
}

namespace {


// Opening waits for the host's stream credit, and the connect lock is held meanwhile: a host that
// stops granting streams must not freeze every browser connection and the monitor behind it.
asio::awaitable<Result<p2p::StreamPair>> open_stream_within(p2p::Connection& conn, std::chrono::nanoseconds bound,
                                                           bool& timed_out) {
    // timed_out lets the caller tell a host that grants no stream in time from an open that
    // failed, since the two are handled differently.
    auto outcome = co_await within(bound, conn.open_bi());
    timed_out = !outcome;
    if (timed_out) {
        // std::to_chars writes '.' whatever the user's locale (GTK adopts it, printf would follow).
        auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() / 1000.0;
        char text[32];
        auto written = std::to_chars(text, text + sizeof text, seconds, std::chars_format::general);
        co_return Error("主机在 " + std::string(text, written.ptr) + " 秒内未允许打开新的数据流");
    }
    co_return std::move(*outcome);
}

asio::awaitable<Result<std::array<std::uint8_t, 2>>> exchange_auth(p2p::StreamPair& stream,
                                                                   std::span<const std::uint8_t> frame) {
    // Writes the whole frame, then waits for exactly two reply bytes. An error in either step is
    // returned as it came.
    if (auto w = co_await stream.send.write_all(frame); !w) co_return std::move(w).error();
    std::array<std::uint8_t, 2> reply{};
    if (auto r = co_await stream.recv.read_exact(reply); !r) co_return std::move(r).error();
    co_return reply;
}

} // namespace

asio::awaitable<Result<p2p::StreamPair>> open_authenticated_stream(
    SharedTunnel tunnel, SharedEndpoint endpoint, SessionTiming timing,
    std::optional<std::chrono::nanoseconds> auth_bound) {
    // Building the frame before the lock lets an oversized token fail without waiting behind other
    // connections.
    auto frame = build_auth_frame(tunnel->access_token());
    if (!frame) co_return std::move(frame).error();

    // The guard lives until this coroutine returns. Reusing, dialling and the token exchange
    // therefore happen for one caller at a time, and concurrent browser connections do not dial in
    // parallel.
    auto guard = co_await tunnel->connect_lock().lock();
    // Browser connections that waited here while their session was closed end instead of dialling.
    if (tunnel->closed()) co_return Error(kSessionClosed);

    std::optional<p2p::StreamPair> stream;
    p2p::Connection conn;
    bool admitted = false;
    if (auto entry = tunnel->current_connection()) {
        bool timed_out = false;
        auto opened = co_await open_stream_within(entry->connection, timing.auth_bound, timed_out);
        if (opened) {
            stream = std::move(opened).value();
            conn = entry->connection;
            // The authenticated flag is taken from the copied entry. An admitted connection skips
            // the exchange below.
            admitted = entry->authenticated;
        } else if (timed_out) {
            // The connection lives but the host grants no stream; the caller hears why.
            co_return std::move(opened).error();
        } else {
            // A stored connection that cannot open streams is gone; dial once instead.
            tunnel->clear_connection_if(entry->connection);
        }
    }
    // Reached with no stored connection, or after a dead one was cleared. It dials, stores and
    // opens one stream, and any failure ends the call.
    if (!stream) {
        auto dialled = co_await connect_transport(tunnel, endpoint, timing);
        if (!dialled) co_return std::move(dialled).error();
        conn = dialled.value();
        bool timed_out = false;
        auto opened = co_await open_stream_within(conn, timing.auth_bound, timed_out);
        if (!opened) co_return std::move(opened).error().context("打开数据流失败");
        stream = std::move(opened).value();
    }
    if (admitted) co_return std::move(*stream);

    Result<std::array<std::uint8_t, 2>> reply = Error("");
    // With auth_bound the exchange is limited by it; without it, the exchange waits as long as the
    // stream does.
    if (auth_bound) {
        auto outcome = co_await within(*auth_bound, exchange_auth(*stream, frame.value()));
        if (!outcome) co_return Error("主机未及时回应访问验证");
        reply = std::move(*outcome);
    } else {
        reply = co_await exchange_auth(*stream, frame.value());
    }
    if (!reply) co_return std::move(reply).error();

    auto bytes = reply.value();
    // Only the reply 0x81 0x00 admits. Any other two bytes are logged as hex and refused.
    if (bytes[0] == 0x81 && bytes[1] == 0x00) {
        // Later streams on this connection skip the exchange. If the slot holds another connection
        // by now, nothing is marked and this stream is still returned.
        tunnel->mark_authenticated(conn);
        append_log_line("auth_succeeded host_node_id=" + tunnel->host_node_id());
        co_return std::move(*stream);
    }
    append_log_line("auth_failed host_node_id=" + tunnel->host_node_id() + " reply=" + hex_bytes(std::span(bytes).first(2)));
    co_return Error("主机拒绝了访问(配对码无效/已吊销/已过期)");
}

// Keeps only the error's text.
Error to_io_error(const Error& stream_error) { return Error(stream_error.text()); }

// A write that accepts zero bytes ends the loop with an error instead of repeating forever.
asio::awaitable<Status> write_stream_all(p2p::SendStream& send, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = co_await send.write_some(bytes);
        if (!n) co_return to_io_error(n.error());
        if (n.value() == 0) co_return Error("failed to write whole buffer");
        bytes = bytes.subspan(n.value());
    }
    co_return Ok{};
}

// Succeeds at the stream's end, once the collected bytes hold a blank line, or once they pass
// 65536. The whole buffer is searched again after each block, and bytes after the blank line stay
// in reply.
asio::awaitable<Status> read_health_reply(p2p::RecvStream& recv, std::vector<std::uint8_t>& reply) {
    std::array<std::uint8_t, 4096> block;
    static constexpr std::string_view kBlank = "\r\n\r\n";
    for (;;) {
        auto n = co_await recv.read_some(block);
        if (!n) co_return to_io_error(n.error());
        if (n.value() == 0) co_return Ok{};
        reply.insert(reply.end(), block.begin(), block.begin() + n.value());
        if (reply.size() >= 4 &&
            std::search(reply.begin(), reply.end(), kBlank.begin(), kBlank.end()) != reply.end())
            co_return Ok{};
        if (reply.size() > 65536) co_return Ok{};
    }
}

asio::awaitable<Status> check_host_health(SharedTunnel tunnel, p2p::StreamPair& stream, SessionTiming timing) {
    auto request = std::span(reinterpret_cast<const std::uint8_t*>(kHealthRequest.data()), kHealthRequest.size());
    if (auto w = co_await write_stream_all(stream.send, request); !w) co_return std::move(w).error();

    std::vector<std::uint8_t> reply;
    reply.reserve(4096);
    // An empty outcome means health_reply_limit passed before the read ended.
    auto outcome = co_await within(timing.health_reply_limit, read_health_reply(stream.recv, reply));
    if (!outcome) co_return Error("远程网关健康检查超时");
    if (auto& read = *outcome; !read) co_return read.error();

    static constexpr std::string_view kHttp = "HTTP/";
    // Any reply starting with HTTP/ counts as healthy, whatever its status. The size check keeps
    // equal within the collected bytes.
    if (reply.size() >= 5 && std::equal(kHttp.begin(), kHttp.end(), reply.begin())) {
        append_log_line("health_check_succeeded host_node_id=" + tunnel->host_node_id() +
                 " response_bytes=" + std::to_string(reply.size()));
        co_return Ok{};
    }
    co_return Error("远程显微镜暂时无法访问，请确认显微镜端已开启远程访问并保持在线，然后重试");
}

} // namespace zerny::session
