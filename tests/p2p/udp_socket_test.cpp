// The UDP socket's batched sends: every datagram of a batch arrives, however the batch has to be
// cut for the kernel, and a send the kernel refuses is reported instead of passing for sent. Its
// batched receives: one call takes every waiting datagram there is room for, with its sender and
// its GRO segment size, and a short answer means the socket was left empty.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <poll.h>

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

// Waits (at most 2 s) until a datagram is readable on `s`, and then a moment more, so that every
// datagram sent before is queued, not just the first.
void wait_queued(UdpSocket& s) {
    pollfd p{s.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(UdpSocket, ReceiveManyTakesWhatWaitsInOneCall) {
    asio::io_context io;
    auto tx = open_loopback(io);
    auto rx = open_loopback(io);
    ASSERT_TRUE(tx && rx);
    UdpSocket::ReceiveBatch batch(4, 65536 + 4096);
    EXPECT_EQ(rx->receive_many(batch), 0u) << "nothing waits yet";

    struct Case {
        const char* name;
        std::size_t sends;  // separate datagrams of 100 + i bytes
        std::vector<std::size_t> calls;  // what each call then takes, the last one short
    };
    const Case cases[] = {
        {"fewer than the batch holds", 3, {3}},
        {"exactly the batch", 4, {4, 0}},
        {"more than the batch holds", 6, {4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.sends; ++i) {
            std::vector<std::uint8_t> d(100 + i, static_cast<std::uint8_t>(i));
            ASSERT_EQ(tx->send(rx->local(), d.data(), d.size(), 0), UdpSocket::SendResult::sent);
        }
        wait_queued(*rx);
        std::size_t next = 0;
        for (std::size_t expected : c.calls) {
            ASSERT_EQ(rx->receive_many(batch), expected);
            for (std::size_t i = 0; i < expected; ++i, ++next) {
                EXPECT_EQ(batch.at(i).len, 100 + next);
                EXPECT_EQ(batch.at(i).segment, 100 + next);
                EXPECT_EQ(batch.at(i).from, tx->local());
                EXPECT_EQ(batch.data(i)[0], static_cast<std::uint8_t>(next));
            }
        }
        EXPECT_EQ(next, c.sends);
    }

    // A batch sent with segmentation offload comes as one slot with its segment size (GRO), or as
    // its datagrams one a slot where the kernel does not coalesce them.
    std::vector<std::uint8_t> gso(1200 * 3, 7);
    ASSERT_EQ(tx->send(rx->local(), gso.data(), gso.size(), 1200), UdpSocket::SendResult::sent);
    wait_queued(*rx);
    std::size_t got = rx->receive_many(batch), total = 0;
    ASSERT_GE(got, 1u);
    for (std::size_t i = 0; i < got; ++i) {
        EXPECT_EQ(batch.at(i).segment, 1200u);
        total += batch.at(i).len;
    }
    EXPECT_EQ(total, gso.size());
}

}  // namespace
}  // namespace zerny::p2p::detail
