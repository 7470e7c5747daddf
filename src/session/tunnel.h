// The session's tunnel state and the tunnel protocol: the endpoint build, the dial, authenticated
// streams (one authentication exchange per connection) and the health check.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/p2p/endpoint.h"
#include "session/async.h"
#include "session/timing.h"

namespace zerny::session {

inline constexpr std::string_view kTunnelAlpn = "zerny-tunnel/1";
inline constexpr std::string_view kHealthRequest =
    "GET /host/health HTTP/1.1\r\nHost: viewer-health\r\nConnection: close\r\n\r\n";
inline constexpr std::size_t kMaxCredentialBytes = 65535;
inline constexpr const char* kSessionClosed = "会话已关闭";
// Receive windows of the viewer's QUIC connections (also written in the "viewer_start" line).
inline constexpr std::uint64_t kQuicStreamReceiveWindow = 262144;
inline constexpr std::uint64_t kQuicConnectionReceiveWindow = 2097152;

// The host's node key and its known transport addresses (relay URLs from the pairing code, direct
// addresses the LAN beacon adds), in order and without duplicates.
struct HostAddress {
    p2p::NodeId node_id{};
    std::vector<p2p::TransportAddr> addresses;
    // Appends `addr` unless it is already there; tells whether it was added.
    bool add(const p2p::TransportAddr& addr);
};

// The current connection together with whether it has admitted us, so both change as one step.
struct ConnectionEntry {
    p2p::Connection connection;
    bool authenticated = false;
};

// Per-session tunnel state shared by the session's tasks.
class TunnelContext {
public:
    TunnelContext(std::string access_token, std::string host_node_id, HostAddress address,
                  asio::any_io_executor executor);

    const std::string& access_token() const { return access_token_; }
    const std::string& host_node_id() const { return host_node_id_; }

    // Slot: copies and changes are short locked steps, never held across a wait.
    std::optional<ConnectionEntry> current_connection() const;
    // Stores a fresh, not yet authenticated connection (the previous one is released, not closed);
    // refused once the session is closed.
    bool store_connection(p2p::Connection conn);
    // Empties the slot only if it still holds `conn`; tells whether it did.
    bool clear_connection_if(const p2p::Connection& conn);
    // Takes whatever the slot holds, leaving it empty (closing a session).
    std::optional<p2p::Connection> take_connection();
    // Marks `conn` admitted, only if it is still the stored connection.
    bool mark_authenticated(const p2p::Connection& conn);
    // Clears the admitted mark of `conn`, only if it is still the stored connection.
    void clear_authenticated_if(const p2p::Connection& conn);
    bool authenticated() const;

    // Marks the session as closed for good: from then on nothing dials for it again.
    void mark_closed();
    bool closed() const;

    AsyncLock& connect_lock() { return connect_lock_; }

    HostAddress host_address() const;
    // Changes the address set under its lock (the LAN beacon adds direct addresses); when the set
    // changed, the address watcher is told (outside the lock).
    void update_host_address(const std::function<void(HostAddress&)>& change);
    // What a change of the address set wakes: the dial that reads it, so that it need not wait
    // for its next poll. The last dial's endpoint sets it.
    void watch_host_address(std::function<void()> watcher);

    std::string last_path() const;
    // Stores `path`; tells whether it differs from the previous text.
    bool exchange_last_path(const std::string& path);
    // For the path watcher: runs `f` while the last-path lock is held (lock order: last_path, then
    // the session's status, then the configuration).
    template <typename F>
    decltype(auto) with_last_path(F&& f) {
        std::lock_guard lock(last_path_mutex_);
        return std::forward<F>(f)(last_path_);
    }

private:
    const std::string access_token_;
    const std::string host_node_id_;
    mutable std::mutex slot_mutex_;
    std::optional<ConnectionEntry> slot_;
    bool closed_ = false;
    AsyncLock connect_lock_;
    mutable std::mutex host_address_mutex_;
    HostAddress host_address_;
    std::function<void()> address_watcher_;
    mutable std::mutex last_path_mutex_;
    std::string last_path_;
};
using SharedTunnel = std::shared_ptr<TunnelContext>;

using SharedEndpoint = std::shared_ptr<p2p::Endpoint>;

// The viewer's endpoint for one attempt: fresh identity, the timing's keep-alive, 256 KiB / 2 MiB
// windows.
p2p::EndpointOptions viewer_endpoint_options(bool ipv4_only, const SessionTiming& timing);
// The endpoint runs on `on` (the data path's run time), else on the caller's executor.
asio::awaitable<Result<SharedEndpoint>> build_endpoint(bool ipv4_only, SessionTiming timing,
                                                       asio::any_io_executor on = {});

// Dials the host (40 s limit) and stores the new connection in the tunnel's slot.
asio::awaitable<Result<p2p::Connection>> connect_transport(SharedTunnel tunnel, SharedEndpoint endpoint,
                                                           SessionTiming timing);

// The authentication frame: 0x01, the credential's length (16-bit big-endian), the credential.
Result<std::vector<std::uint8_t>> build_auth_frame(std::string_view credential);

// A stream ready for the application's bytes: reconnects when needed and authenticates the
// connection when it is not yet admitted, all under the tunnel's connect lock. `auth_bound` limits
// the authentication exchange on paths that have no deadline of their own.
asio::awaitable<Result<p2p::StreamPair>> open_authenticated_stream(
    SharedTunnel tunnel, SharedEndpoint endpoint, SessionTiming timing,
    std::optional<std::chrono::nanoseconds> auth_bound);

// Sends the health request on `stream` and judges the reply (10 s after the request).
asio::awaitable<Status> check_host_health(SharedTunnel tunnel, p2p::StreamPair& stream, SessionTiming timing);

// Reads until end of stream, a blank line, or more than 65536 bytes.
asio::awaitable<Status> read_health_reply(p2p::RecvStream& recv, std::vector<std::uint8_t>& reply);
asio::awaitable<Status> write_stream_all(p2p::SendStream& send, std::span<const std::uint8_t> bytes);
// A stream error as an I/O error: its display text, nothing more.
Error to_io_error(const Error& stream_error);

} // namespace zerny::session
