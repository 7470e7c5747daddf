// The relay protocol: what a relay link and the relay server say to each other.
//
// A link starts as an HTTP/1.1 request on a TCP (or TLS) connection and is upgraded:
//
//   client: GET /relay HTTP/1.1\r\nHost: <host:port>\r\nConnection: Upgrade\r\n
//           Upgrade: zerny-relay/1\r\n\r\n
//   relay:  HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: zerny-relay/1\r\n\r\n
//           (or an error status with a one-line text body, then the end of the connection;
//            503 when the relay has no room for another client)
//
// From then on both directions carry frames:
//
//   +--------+----------------------+-------------------+
//   | type 1 | length 2 (big-endian) | payload (length)  |
//   +--------+----------------------+-------------------+
//
// A payload is at most kMaxFramePayload bytes; a longer length ends the connection (the reader
// never allocates more than that). Frame types:
//
//   0x01 challenge   relay -> client  32 random bytes, right after the 101 reply
//   0x02 register    client -> relay  node id (32) + Ed25519 signature (64) of
//                                     kRegisterContext followed by the 32 challenge bytes
//   0x03 registered  relay -> client  empty: the relay now forwards to and from this identity
//   0x10 send        client -> relay  destination node id (32) + one datagram
//   0x11 deliver     relay -> client  source node id (32) + one datagram
//   0x20 ping        either way       0..8 bytes, answered by a pong with the same bytes
//   0x21 pong        either way
//   0x7f close       relay -> client  UTF-8 reason; the relay then ends the connection
//
// Any other type, a frame in the wrong phase, or a malformed payload ends the connection. The
// relay forwards a send frame only when both ends are registered; a newer registration of an
// identity ends the older connection ("replaced by a newer registration"). Datagrams are opaque
// (QUIC packets, encrypted end to end): the relay sees only ciphertext.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/ids.h"
#include "platform/p2p/endpoint.h"

namespace zerny::p2p::relay {

inline constexpr std::string_view kUpgradeToken = "zerny-relay/1";
inline constexpr std::string_view kRequestPath = "/relay";
// Signed together with the challenge, so the signature means "register at a relay" and nothing else.
inline constexpr std::string_view kRegisterContext = std::string_view("zerny-relay/1 register\0", 23);

inline constexpr std::size_t kNodeIdSize = 32;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxDatagram = 16384;
inline constexpr std::size_t kMaxFramePayload = kNodeIdSize + kMaxDatagram;
inline constexpr std::size_t kFrameHeaderSize = 3;
inline constexpr std::size_t kMaxPingPayload = 8;
inline constexpr std::size_t kMaxHttpHead = 8192;
// The error text of read_http_head for a head over kMaxHttpHead; the server answers it with 431.
inline constexpr std::string_view kHttpHeadTooLarge = "HTTP head too large";

enum class FrameType : std::uint8_t {
    challenge = 0x01,
    register_node = 0x02,
    registered = 0x03,
    send = 0x10,
    deliver = 0x11,
    ping = 0x20,
    pong = 0x21,
    close = 0x7f,
};

struct Frame {
    FrameType type{};
    std::vector<std::uint8_t> payload;
};

// One frame's bytes: header and the concatenated parts. The caller keeps the total within
// kMaxFramePayload.
std::vector<std::uint8_t> encode_frame(FrameType type,
                                       std::initializer_list<std::span<const std::uint8_t>> parts);

// The bytes a client signs to register: kRegisterContext followed by the challenge.
std::vector<std::uint8_t> register_message(std::span<const std::uint8_t> challenge);

// The register payload: node id and signature.
std::vector<std::uint8_t> make_register_payload(const SecretKey& key, std::span<const std::uint8_t> challenge);
// Checks a register payload against the challenge; gives the proven identity.
std::optional<NodeKey> check_register_payload(std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t> challenge);

// A relay URL taken apart: "http://host:port/" or "https://host:port/" (default ports 80, 443).
struct RelayAddress {
    bool tls = false;
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 0;
    std::string host_header;  // "host:port" as the Host header writes it
};
Result<RelayAddress> parse_relay_url(std::string_view url);

// The head of an HTTP/1.1 message: start line and headers (names lower-cased).
struct HttpHead {
    std::string start_line;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* header(std::string_view lower_name) const;
    // Whether a comma-separated header holds `token` (case-insensitive).
    bool header_has_token(std::string_view lower_name, std::string_view token) const;
};
// `text` is everything up to and including the blank line.
Result<HttpHead> parse_http_head(std::string_view text);

std::string upgrade_request(const RelayAddress& address);
std::string upgrade_response();
std::string error_response(int status, std::string_view reason, std::string_view body);

// A byte stream under the frames: plain TCP or TLS.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads some bytes; 0 means the peer ended the stream.
    virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    virtual asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) = 0;
    // Ends the connection at once; pending reads and writes fail.
    virtual void close() = 0;
};

// Reads an HTTP head, then frames, from a stream, keeping what it read ahead.
class FrameReader {
public:
    explicit FrameReader(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
    // Everything up to and including the first blank line, at most kMaxHttpHead bytes.
    asio::awaitable<Result<std::string>> read_http_head();
    // The next frame. Errors: "connection ended", "frame too large (N bytes)", or the stream's.
    asio::awaitable<Result<Frame>> read_frame();
    // Reads and throws away everything until the peer ends the stream or it fails: lets a peer
    // that is being shut out see our last words instead of a reset.
    asio::awaitable<void> drain();

private:
    asio::awaitable<Status> fill(std::size_t at_least);
    std::shared_ptr<ByteStream> stream_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;
};

}  // namespace zerny::p2p::relay
