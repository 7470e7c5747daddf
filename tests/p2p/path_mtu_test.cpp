// The datagram size a connection uses on its path: on a path between two machines it starts at
// the QUIC minimum and grows as far as path MTU discovery shows the path to carry; to a peer on
// this machine it is what the loopback route carries, from the start.
#include "p2p_harness.h"
#include "netns.h"


namespace zerny::p2p::test {
namespace {

using zerny::test::NetnsPair;

// Keeps a stream busy until `done` is set, so that packets keep leaving.
asio::awaitable<bool> keep_sending(SendStream& send, const std::atomic<bool>& done) {
    auto data = pattern(64 * 1024, 7);
    while (!done.load()) {
        if (!co_await send.write_all(data)) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> keep_reading(RecvStream& recv) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await recv.read_some(buf);
        if (!n || *n == 0) co_return true;
    }
}

template <typename T>
auto spawn(asio::io_context& io, asio::awaitable<T> aw) {
    return zerny::test::start_coroutine(io.get_executor(), std::move(aw));
}

template <typename T>
T finish(std::future<std::optional<T>>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "test coroutine did not finish";
        std::abort();
    }
    return std::move(*f.get());
}

// Moves data both ways over `client`/`server` until both report a datagram size above `floor`
// (or a generous bound passes), and gives the sizes they reached.
std::pair<std::size_t, std::size_t> sizes_while_busy(asio::io_context& client_io, asio::io_context& server_io,
                                                     Connection& client, Connection& server, std::size_t floor) {
    auto opened = spawn(client_io, client.open_bi());
    auto client_pair = finish(opened);
    EXPECT_TRUE(client_pair.ok()) << client_pair.error().text();
    if (!client_pair.ok()) return {0, 0};
    auto hello = spawn(client_io, client_pair->send.write_all(bytes("hello")));
    EXPECT_TRUE(finish(hello).ok());
    auto accepted = spawn(server_io, server.accept_bi());
    auto server_pair = finish(accepted);
    EXPECT_TRUE(server_pair.ok()) << server_pair.error().text();
    if (!server_pair.ok()) return {0, 0};

    std::atomic<bool> done{false};
    auto up = spawn(client_io, keep_sending(client_pair->send, done));
    auto down = spawn(server_io, keep_sending(server_pair->send, done));
    auto read_up = spawn(server_io, keep_reading(server_pair->recv));
    auto read_down = spawn(client_io, keep_reading(client_pair->recv));

    // Discovery takes a few round trips; the bound only guards against a hang on a loaded machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           (client.max_datagram_size() <= floor || server.max_datagram_size() <= floor))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::pair sizes{client.max_datagram_size(), server.max_datagram_size()};
    done = true;
    client.close(0, "done");
    finish(up);
    finish(down);
    finish(read_up);
    finish(read_down);
    return sizes;
}

using LoopbackDatagrams = ConnectedPairTest;

TEST_F(LoopbackDatagrams, TakeTheSizeTheRouteCarries) {
    connect_pair();
    auto [client_size, server_size] = sizes_while_busy(io_, io_, client_conn_, server_conn_, 1452);
    // Well above what an Ethernet path carries (1452), and within one loopback datagram.
    EXPECT_GT(client_size, 1452u);
    EXPECT_GT(server_size, 1452u);
    EXPECT_LE(client_size, 65507u);
}

// Two machines joined by an Ethernet-sized link (a veth pair between two network namespaces):
// discovery finds the larger size the link carries, and nothing above it.
TEST(PathMtuDiscovery, GrowsToWhatTheLinkCarries) {
    if (auto reason = NetnsPair::unavailable_reason()) GTEST_SKIP() << *reason;
    NetnsPair pair;
    // The io threads create their sockets in the namespace they were started in.
    std::optional<zerny::test::Pool> host_threads, viewer_threads;
    {
        NetnsPair::Enter in(pair.host_ns());
        host_threads.emplace(1);
    }
    {
        NetnsPair::Enter in(pair.viewer_ns());
        viewer_threads.emplace(1);
    }
    auto& host_io = host_threads->io();
    auto& viewer_io = viewer_threads->io();

    EndpointOptions host_options;
    host_options.accept_protocols = {"zerny-test/1"};
    host_options.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    auto host_bound = spawn(host_io, Endpoint::bind(host_io.get_executor(), host_options));
    auto host = finish(host_bound);
    ASSERT_TRUE(host.ok()) << host.error().text();
    EndpointOptions viewer_options;
    viewer_options.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    auto viewer_bound =
        spawn(viewer_io, Endpoint::bind(viewer_io.get_executor(), viewer_options));
    auto viewer = finish(viewer_bound);
    ASSERT_TRUE(viewer.ok()) << viewer.error().text();

    asio::ip::udp::endpoint host_addr(asio::ip::make_address_v4(NetnsPair::host_address),
                                      (*host)->local_addresses().front().port());
    Endpoint::DialTarget target{(*host)->node_id(), [host_addr] { return std::vector<TransportAddr>{host_addr}; }};
    auto accepting = spawn(host_io, (*host)->accept());
    auto dialled = spawn(viewer_io, (*viewer)->connect(target, "zerny-test/1"));
    auto client = finish(dialled);
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto server = finish(accepting);
    ASSERT_TRUE(server.ok()) << server.error().text();

    auto [client_size, server_size] = sizes_while_busy(viewer_io, host_io, *client, *server, 1200);
    // Above the 1200 bytes every path carries, and no more than a 1500-byte link takes.
    EXPECT_GT(client_size, 1200u);
    EXPECT_GT(server_size, 1200u);
    EXPECT_LE(client_size, 1472u);
    EXPECT_LE(server_size, 1472u);
    (*viewer)->close();
    (*host)->close();
}

}  // namespace
}  // namespace zerny::p2p::test
