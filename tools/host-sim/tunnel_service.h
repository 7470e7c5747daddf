// What the host simulator does on each tunnel stream: the authentication exchange on a connection
// that is not yet admitted, then one HTTP/1.1 connection to its small web service.
//
// The service works on any byte stream (a QUIC stream in the simulator, a TCP socket in tests).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zerny::host_sim {

// How the host answers the authentication frame.
enum class AuthMode {
    normal,    // 0x81 0x00 for the right credential, 0x81 0x01 otherwise
    refuse,    // 0x81 0x01 whatever the credential
    one_byte,  // 0x81, then the end of the stream
    silent,    // nothing at all; the stream stays open
};

// How the host answers "GET /host/health".
enum class HealthMode {
    ok,            // 200 with a small JSON body
    unavailable,   // 503
    bare_http,     // the four bytes "HTTP", then the end of the stream
    silent,        // nothing; the stream stays open
    endless_head,  // 70000 bytes of header lines without the blank line, then the end
};

std::optional<AuthMode> parse_auth_mode(std::string_view text);       // ok|refuse|one-byte|silent
std::optional<HealthMode> parse_health_mode(std::string_view text);   // ok|503|http-then-end|silent|endless-head
std::string_view to_string(AuthMode m);
std::string_view to_string(HealthMode m);

// Fault switches, changed at any time from any thread.
struct Faults {
    std::atomic<AuthMode> auth{AuthMode::normal};
    std::atomic<HealthMode> health{HealthMode::ok};
};

// One stream in both directions.
class TunnelStream {
public:
    virtual ~TunnelStream() = default;
    // 0 means the peer finished its side.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) = 0;
    // Orderly end of our side.
    virtual void finish() = 0;
};

// Per-connection state shared by its streams.
struct TunnelConnectionState {
    bool admitted = false;
};

struct TunnelContext {
    std::string credential;
    std::shared_ptr<Faults> faults;
    // Lines such as "auth_succeeded", "auth_refused reply=8101", "http GET /host/health 200".
    std::function<void(const std::string&)> event;
    bool still_front_page = false;  // "/" shows the still microscope page
    // A web server on this machine that gets every admitted stream raw, as a real host's own
    // server does; the health request stays the simulator's.
    std::optional<asio::ip::tcp::endpoint> upstream;
};

// Serves one stream until it ends. The caller keeps `state` for the connection's life and runs all
// of one connection's streams on one executor.
asio::awaitable<void> serve_tunnel_stream(TunnelStream& stream, TunnelConnectionState& state,
                                          const TunnelContext& context);

// The byte at `offset` of every simulated download (a fixed pattern, so receivers can check it).
inline constexpr std::uint64_t kDownloadPeriod = 251;
inline std::uint8_t download_byte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset % kDownloadPeriod); }

// Largest download the service makes up.
inline constexpr std::uint64_t kMaxDownloadSize = std::uint64_t{1} << 40;
// Default size of a download whose URL gives none.
inline constexpr std::uint64_t kDefaultDownloadSize = 1024 * 1024;

// `text` (UTF-8) as a JavaScript string literal that is safe inside a script element: quotes
// included, every character beyond ASCII as its UTF-16 escapes, '<', '>' and '&' escaped too, a
// byte that starts no character as U+FFFD.
std::string script_literal(std::string_view text);

// Whether `path` is one of the download routes the viewer fetches itself.
bool is_download_route(std::string_view path);

}  // namespace zerny::host_sim
