// A viewer's side for host simulator tests: an endpoint that dials the simulator, and the tunnel
// exchanges done by hand.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

#include "asio_test_util.h"
#include "host_sim.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/relay/framed_connection.h"

namespace zerny::test {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string as_text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

inline std::vector<std::uint8_t> auth_frame(std::string_view credential) {
    std::vector<std::uint8_t> f{0x01, static_cast<std::uint8_t>(credential.size() >> 8),
                                static_cast<std::uint8_t>(credential.size() & 0xff)};
    f.insert(f.end(), credential.begin(), credential.end());
    return f;
}

inline const std::string kHealthRequest = "GET /host/health HTTP/1.1\r\nHost: viewer-health\r\nConnection: close\r\n\r\n";

// What a read up to a limit gave: the bytes, and whether the stream ended (or just went quiet).
struct ReadOutcome {
    std::vector<std::uint8_t> bytes;
    bool ended = false;
    std::string error;
};

// Reads until `want` bytes, the end of the stream, an error, or `quiet` without a byte.
inline asio::awaitable<ReadOutcome> read_upto(p2p::RecvStream& recv, std::size_t want,
                                              std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    using namespace asio::experimental::awaitable_operators;
    ReadOutcome out;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (out.bytes.size() < want) {
        auto room = std::min(buf.size(), want - out.bytes.size());
        auto read = recv.read_some(std::span(buf).first(room)) || p2p::relay::sleep_for(quiet);
        auto r = co_await std::move(read);
        if (r.index() == 1) co_return out;
        auto& n = std::get<0>(r);
        if (!n) {
            out.error = n.error().text();
            co_return out;
        }
        if (*n == 0) {
            out.ended = true;
            co_return out;
        }
        out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

// Dials the simulator's host over `addresses`.
inline asio::awaitable<Result<p2p::Connection>> dial(std::shared_ptr<p2p::Endpoint> viewer, p2p::NodeId host,
                                                     std::vector<p2p::TransportAddr> addresses) {
    p2p::Endpoint::DialTarget target{host, [addresses] { return addresses; }};
    auto c = viewer->connect(target, std::string(host_sim::kTunnelAlpn));
    co_return co_await std::move(c);
}

}  // namespace zerny::test
