/*
 * Builds and parses the relay protocol's bytes: frames, the register payload and its check, relay
 * URLs, and the HTTP/1.1 upgrade messages. FrameReader keeps one buffer, buf_, whose unread part
 * starts at begin_. read_http_head and read_frame both consume from that buffer through fill, so
 * the HTTP head must be read before the first frame, and bytes read ahead past the head carry over
 * to the frames. check_register_payload, upgrade_response and error_response produce or check the
 * relay's half of the exchange.
 */
#include "platform/p2p/relay/relay_protocol.h"

#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <asio/use_awaitable.hpp>

namespace zerny::p2p::relay {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // Goes through unsigned char because std::tolower is undefined for negative char values.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}


}  // namespace

std::vector<std::uint8_t> encode_frame(FrameType type,
                                       std::initializer_list<std::span<const std::uint8_t>> parts) {
    // The length field is two bytes, big-endian. A send frame of a 32-byte id and a 1200-byte
    // datagram has length 1232, written as 0x04 then 0xD0. The callers' kMaxFramePayload limit
    // (16416) keeps it within the two bytes.
    std::size_t length = 0;
    for (auto p : parts) length += p.size();
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeaderSize + length);
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sized once and copied into: GCC 12 warns (falsely) about the growing path of vector::insert.
std::vector<std::uint8_t> register_message(std::span<const std::uint8_t> challenge) {
    std::vector<std::uint8_t> msg(kRegisterContext.size() + challenge.size());
    auto next = std::copy(kRegisterContext.begin(), kRegisterContext.end(), msg.begin());
    std::copy(challenge.begin(), challenge.end(), next);
    return msg;
}

std::vector<std::uint8_t> make_register_payload(const SecretKey& key, std::span<const std::uint8_t> challenge) {
    auto id = key.public_key();
    // The signature covers kRegisterContext followed by the challenge, the same bytes
    // check_register_payload verifies against.
    auto sig = key.sign(register_message(challenge));
    std::vector<std::uint8_t> payload(id.size() + sig.size());
    // The inner copy writes the id and returns where it ended, and the signature follows there: id
    // first, as check_register_payload reads it.
    std::copy(sig.begin(), sig.end(), std::copy(id.begin(), id.end(), payload.begin()));
    return payload;
}

std::optional<NodeKey> check_register_payload(std::span<const std::uint8_t> payload,
                                              std::span<const std::uint8_t> challenge) {
    // Any length other than id plus signature (96 bytes) is rejected before any verification.
    if (payload.size() != kNodeIdSize + kSignatureSize) return std::nullopt;
    NodeKey id{};
    std::copy_n(payload.begin(), kNodeIdSize, id.begin());
    // The id comes from the payload itself, so a valid signature proves the sender holds that id's
    // key for this very challenge.
    if (!verify_signature(id, register_message(challenge), payload.subspan(kNodeIdSize))) return std::nullopt;
    return id;
}

Result<RelayAddress> parse_relay_url(std::string_view url) {
    RelayAddress a;
    std::string_view rest;
    // The scheme sets TLS and the default port; matching is case-sensitive.
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        a.tls = true;
        rest = url.substr(8);
    } else {
        return Error("relay URL must begin with http:// or https://: " + std::string(url));
    }
    // The authority ends at the first path, query or fragment character, or at the end of the URL.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return Error("relay URL must not carry user information: " + std::string(url));
    std::string_view port_text;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("relay URL has a bad IPv6 address: " + std::string(url));
        a.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("relay URL has a bad host: " + std::string(url));
            port_text = after.substr(1);
        }
    } else {
        // The last colon splits host and port; with none, substr(0, npos) keeps the whole
        // authority as the host.
        auto colon = authority.rfind(':');
        a.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (a.host.empty()) return Error("relay URL has no host: " + std::string(url));
    a.port = a.tls ? 443 : 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole text must be digits forming 1 to 65535; "80x" fails because p stops before the
        // end.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
            return Error("relay URL has a bad port: " + std::string(url));
        a.port = static_cast<std::uint16_t>(value);
    }
    bool v6 = a.host.find(':') != std::string::npos;
    // IPv6 hosts get their brackets back, so "::1" on port 8443 becomes "[::1]:8443"; every Host
    // header carries the port, default or not.
    a.host_header = (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
    return a;
}

// Returns the first match only; lower_name must already be lower-case, as parse_http_head stores
// names.
const std::string* HttpHead::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return &value;
    return nullptr;
}

// Checks every header of that name and every comma-separated item, trimmed and lower-cased:
// "keep-alive, Upgrade" holds "upgrade".
bool HttpHead::header_has_token(std::string_view lower_name, std::string_view token) const {
    auto wanted = lower(token);
    for (const auto& [name, value] : headers) {
        if (name != lower_name) continue;
        std::string_view v = value;
        while (!v.empty()) {
            auto comma = v.find(',');
            if (lower(trim_blanks(v.substr(0, comma))) == wanted) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

Result<HttpHead> parse_http_head(std::string_view text) {
    HttpHead head;
    bool first = true;
    while (!text.empty()) {
        auto eol = text.find("\r\n");
        // Every line must end in CRLF; text that runs out before the blank line is malformed.
        if (eol == std::string_view::npos) return Error("malformed HTTP head");
        auto line = text.substr(0, eol);
        text.remove_prefix(eol + 2);
        if (first) {
            if (line.empty()) return Error("malformed HTTP head");
            head.start_line = std::string(line);
            first = false;
            continue;
        }
        // The blank line ends the head; any text after it is ignored.
        if (line.empty()) return head;
        auto colon = line.find(':');
        // A header line needs a non-empty name before its colon.
        if (colon == std::string_view::npos || colon == 0) return Error("malformed HTTP header line");
        head.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    }
    return Error("malformed HTTP head");
}

std::string upgrade_request(const RelayAddress& address) {
    return "GET " + std::string(kRequestPath) + " HTTP/1.1\r\nHost: " + address.host_header +
           "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(kUpgradeToken) + "\r\n\r\n";
}

std::string upgrade_response() {
    return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
           std::string(kUpgradeToken) + "\r\n\r\n";
}

std::string error_response(int status, std::string_view reason, std::string_view body) {
    // Content-Length counts the newline appended after the body.
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size() + 1) + "\r\nConnection: close\r\n\r\n" + std::string(body) + "\n";
}

asio::awaitable<Status> FrameReader::fill(std::size_t at_least) {
    // Everything buffered was consumed: reset rather than erase.
    if (begin_ > 0 && begin_ == buf_.size()) {
        buf_.clear();
        begin_ = 0;
    }
    while (buf_.size() - begin_ < at_least) {
        if (begin_ > 0) {
            // Unread bytes move to the front only when more must be read, so consuming frames
            // costs no copy until then.
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
            begin_ = 0;
        }
        std::size_t have = buf_.size();
        // Read ahead, but never hold more than one maximal frame plus a read's worth.
        std::size_t room = std::max<std::size_t>(at_least - have, 16384);
        buf_.resize(have + room);
        auto n = co_await stream_->read_some(std::span(buf_).subspan(have, room));
        if (!n) {
            // On error, the buffer shrinks back so unfilled bytes never look like data.
            buf_.resize(have);
            co_return std::move(n).error();
        }
        buf_.resize(have + *n);
        // A zero-byte read is the peer ending the stream.
        if (*n == 0) co_return Error("connection ended");
    }
    co_return Ok{};
}

asio::awaitable<Result<std::string>> FrameReader::read_http_head() {
    for (;;) {
        std::string_view view(reinterpret_cast<const char*>(buf_.data()) + begin_, buf_.size() - begin_);
        auto end = view.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            // However it arrived, in one read or in pieces, the limit is the same.
            if (end + 4 > kMaxHttpHead) co_return Error(std::string(kHttpHeadTooLarge));
            std::string head(view.substr(0, end + 4));
            begin_ += end + 4;
            co_return head;
        }
        // No blank line yet and kMaxHttpHead bytes already held: give up instead of reading more.
        if (view.size() >= kMaxHttpHead) co_return Error(std::string(kHttpHeadTooLarge));
        // Asks for at least one byte beyond what is buffered, then searches the whole view again.
        auto st = co_await fill(view.size() + 1);
        if (!st) co_return std::move(st).error();
    }
}

asio::awaitable<Result<Frame>> FrameReader::read_frame() {
    auto st = co_await fill(kFrameHeaderSize);
    if (!st) co_return std::move(st).error();
    Frame f;
    f.type = static_cast<FrameType>(buf_[begin_]);
    // The length is big-endian in header bytes two and three.
    std::size_t length = (std::size_t{buf_[begin_ + 1]} << 8) | buf_[begin_ + 2];
    // Checked before the payload is read, so an oversized length never grows the buffer.
    if (length > kMaxFramePayload) co_return Error("frame too large (" + std::to_string(length) + " bytes)");
    st = co_await fill(kFrameHeaderSize + length);
    if (!st) co_return std::move(st).error();
    auto start = buf_.begin() + static_cast<std::ptrdiff_t>(begin_ + kFrameHeaderSize);
    f.payload.assign(start, start + static_cast<std::ptrdiff_t>(length));
    // Bytes are consumed only once the whole frame is copied out; a failed fill leaves begin_ on
    // the header.
    begin_ += kFrameHeaderSize + length;
    co_return f;
}

asio::awaitable<void> FrameReader::drain() {
    // Bytes already read ahead are thrown away too.
    buf_.clear();
    begin_ = 0;
    std::vector<std::uint8_t> scratch(16384);
    for (;;) {
        auto n = co_await stream_->read_some(scratch);
        if (!n || *n == 0) co_return;
    }
}

}  // namespace zerny::p2p::relay
