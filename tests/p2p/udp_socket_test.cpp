// The UDP socket's batched sends: every datagram of a batch arrives, however the batch has to be
// cut for the kernel, and a send the kernel refuses is reported instead of passing for sent.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "platform/p2p/udp_socket.h"

namespace zerny::p2p::detail {
namespace {

std::unique_ptr<UdpSocket> open_loopback(asio::io_context& io) {
    auto s = UdpSocket::open(io.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? std::move(s).value() : nullptr;
}

// Every datagram waiting on `s` (GRO may hand several over at once), by size, until none has
// come for a while.
std::vector<std::size_t> receive_all(UdpSocket& s, std::size_t expected) {
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> buf(65536 + 4096);
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(sizes.size() < expected ? 2000 : 100)) {
        auto r = s.receive(buf.data(), buf.size());
        if (!r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (std::size_t off = 0; off < r->len; off += r->segment) sizes.push_back(std::min(r->segment, r->len - off));
        quiet_since = std::chrono::steady_clock::now();
    }
    return sizes;
}

struct BatchCase {
    const char* name;
    std::size_t segment;
    std::size_t count;  // datagrams in the batch
};

// Batches above what one segmentation-offload send may carry (64 segments, 64 KiB) and batches
// of large datagrams.
const BatchCase kBatches[] = {
    {"64 segments of 1200, 76800 bytes", 1200, 64},
    {"60 segments of 1444, 86640 bytes", 1444, 60},
    {"100 segments of 1200", 1200, 100},
    {"5 segments of 16000", 16000, 5},
    {"45 segments of 1444 and a short one", 1444, 45},
};

TEST(UdpSocket, EveryDatagramOfABatchArrives) {
    asio::io_context io;
    auto tx = open_loopback(io);
    auto rx = open_loopback(io);
    ASSERT_TRUE(tx && rx);
    for (const auto& c : kBatches) {
        SCOPED_TRACE(c.name);
        std::size_t len = c.segment * c.count;
        if (std::string_view(c.name).find("short") != std::string_view::npos) len -= c.segment / 2;
        std::vector<std::uint8_t> data(len, 0x5a);
        EXPECT_EQ(tx->send(rx->local(), data.data(), data.size(), c.segment), UdpSocket::SendResult::sent);
        auto sizes = receive_all(*rx, c.count);
        ASSERT_EQ(sizes.size(), c.count);
        std::size_t total = 0;
        for (auto n : sizes) total += n;
        EXPECT_EQ(total, len);
    }
}

TEST(UdpSocket, RefusedSendIsReported) {
    asio::io_context io;
    auto tx = open_loopback(io);
    auto rx = open_loopback(io);
    ASSERT_TRUE(tx && rx);
    // Larger than any UDP datagram: the kernel answers EMSGSIZE.
    std::vector<std::uint8_t> data(70000, 1);
    EXPECT_EQ(tx->send(rx->local(), data.data(), data.size(), 0), UdpSocket::SendResult::failed);
    EXPECT_EQ(tx->last_error(), EMSGSIZE);
    // The socket keeps working afterwards.
    EXPECT_EQ(tx->send(rx->local(), data.data(), 1000, 0), UdpSocket::SendResult::sent);
    EXPECT_EQ(receive_all(*rx, 1).size(), 1u);
}

}  // namespace
}  // namespace zerny::p2p::detail
