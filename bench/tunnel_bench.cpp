// The whole viewer path on loopback: browser TCP -> local proxy -> QUIC stream -> host simulator ->
// its web service, against the same web service over plain TCP and against the tunnel alone (the
// QUIC stream without the proxy), in the same run. Figures:
//   connect   time from connect_viewer to its reply (the session ready), median of 5
//   download  one bulk download on 1 connection and on 6 connections at once (Gbit/s)
//   requests  small requests, one new connection each, one after another (p50/p99 in ms)
// Sizes: ZERNY_BENCH_BYTES per download (default 512 MiB). The host is found by its LAN beacon on
// UDP 11234 of 127.0.0.1, as on a lab network, so the path is direct.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_sim.h"
#include "session/connect_commands.h"
#include "session/controller.h"
#include "session/tunnel.h"
#include "store/log.h"

using namespace zerny;
using Clock = std::chrono::steady_clock;

namespace {

// Bits per second over 1e9, so 512 MiB (536870912 bytes) in 2 s gives 4294967296 bits / 2 / 1e9 ≈
// 2.15 Gbit/s.
double gbps(std::uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs an awaitable on the pool and blocks the calling thread until it finishes. It must not be
// called from a pool thread, which is why main is the only caller. get() also rethrows an
// exception thrown inside the coroutine.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    // The strand keeps this coroutine's handlers from running at the same time on two of the four
    // pool threads.
    return std::move(*asio::co_spawn(asio::make_strand(io), wrapped(std::move(a)), asio::use_future).get());
}

// The host simulator's web service on a plain TCP socket, the baseline.
class TcpStream : public host_sim::TunnelStream {
public:
    explicit TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
    // End of stream comes back as a zero count, not an error. The callers' read loops stop on that
    // zero.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return Error(ec.message());
        co_return n;
    }
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> data) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(ec.message());
        co_return Ok{};
    }
    // Half-closes the send side, so a client reading to the end gets EOF while the socket stays
    // open. A shutdown error is dropped.
    void finish() override {
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }

private:
    asio::ip::tcp::socket socket_;
};

// Accepts until the acceptor fails. Closing it at the end of main makes the pending accept fail,
// which ends the loop.
asio::awaitable<void> serve_tcp(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<host_sim::Faults> faults) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // The socket and faults are lambda parameters rather than captures. Parameters are copied
        // into the coroutine frame, while captures would live in the temporary lambda that is gone
        // once co_spawn returns.
        asio::co_spawn(acceptor.get_executor(), [](asio::ip::tcp::socket s, std::shared_ptr<host_sim::Faults> f) -> asio::awaitable<void> {
            TcpStream stream(std::move(s));
            host_sim::TunnelConnectionState state;
            // Plain TCP carries no authentication, so the connection starts out admitted.
            state.admitted = true;
            host_sim::TunnelContext context{"", f, [](const std::string&) {}};
            co_await host_sim::serve_tunnel_stream(stream, state, context);
            stream.finish();
        }(std::move(socket), faults), asio::detached);
    }
}

// A browser-like client: one connection, one request, read to the end; bytes of the whole reply.
std::uint64_t fetch(std::uint16_t port, const std::string& path) {
    // The socket and connect calls block. Each concurrent download therefore needs a thread of its
    // own, which parallel_download provides.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection shows up as 0 bytes, which callers read as a failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    // TCP_NODELAY sends the small request at once instead of holding it back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // "Connection: close" makes the server end the reply by closing. The read loop below relies on
    // that EOF to know the reply is complete.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // One 1 MiB buffer per thread. Each std::async thread gets its own, so concurrent fetches
    // never share one.
    static thread_local std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // The total counts the HTTP head as well as the body, so a full reply is slightly larger than
    // the requested size.
    return total;
}

double parallel_download(std::uint16_t port, int connections, std::uint64_t bytes_each) {
    const std::string path = "/downloads/tasks/1/file?size=" + std::to_string(bytes_each);
    auto t0 = Clock::now();
    std::vector<std::future<std::uint64_t>> all;
    // The lambdas capture path by reference. That is fine because every future is waited on below,
    // before path goes out of scope.
    for (int i = 0; i < connections; ++i) all.push_back(std::async(std::launch::async, [&] { return fetch(port, path); }));
    std::uint64_t total = 0;
    for (auto& f : all) total += f.get();
    auto took = Clock::now() - t0;
    // Each connection asks for bytes_each. For 6 connections with 512 MiB that is 536870912/6 =
    // 89478485 bytes, so the expected total is 536870910.
    if (total < bytes_each * connections) std::fprintf(stderr, "short download: %llu bytes\n", (unsigned long long)total);
    return gbps(total, took);
}

struct Latency {
    double p50 = 0, p99 = 0;
};
// count must be at least 1, since the percentiles index the sorted vector. Each sample includes
// the connect, the request and the read to close.
Latency request_latency(std::uint16_t port, int count) {
    std::vector<double> v;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (fetch(port, "/host/health") == 0) std::fprintf(stderr, "request failed\n");
        v.push_back(ms(Clock::now() - t0));
    }
    std::sort(v.begin(), v.end());
    // With 1000 samples, p50 is element 500 and p99 is element min(999, 990) = 990.
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The tunnel alone: the download on an authenticated QUIC stream of the session, no proxy.
asio::awaitable<Result<std::uint64_t>> tunnel_download(session::SharedTunnel tunnel, session::SharedEndpoint endpoint,
                                                       std::uint64_t bytes) {
    // The session's authenticated stream is used with default timing. Data goes straight to the
    // host simulator without passing through the local proxy.
    auto stream = co_await session::open_authenticated_stream(tunnel, endpoint, session::SessionTiming{}, std::nullopt);
    if (!stream) co_return std::move(stream).error();
    std::string request = "GET /downloads/tasks/1/file?size=" + std::to_string(bytes) +
                          " HTTP/1.1\r\nHost: tunnel\r\nConnection: close\r\n\r\n";
    auto w = co_await stream->send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!w) co_return std::move(w).error();
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await stream->recv.read_some(buf);
        if (!n) co_return std::move(n).error();
        // A zero read marks the end of the reply. As in fetch, the count includes the HTTP head.
        if (n.value() == 0) break;
        total += n.value();
    }
    co_return total;
}

} // namespace

int main() {
    const char* env_bytes = std::getenv("ZERNY_BENCH_BYTES");
    // The default is 512 << 20 = 536870912 bytes. A non-numeric value parses as 0.
    const std::uint64_t bytes = env_bytes ? std::strtoull(env_bytes, nullptr, 10) : 512ull << 20;

    // Everything the benchmark writes stays in a folder of its own.
    auto home = std::filesystem::temp_directory_path() / ("zerny-tunnel-bench-" + std::to_string(::getpid()));
    // The pid in the name keeps concurrent runs apart. The XDG variables below point config and
    // data into this folder.
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::unsetenv("TUNNEL_LAN_BEACON");

    asio::io_context io;
    // The guard keeps io.run() from returning on the four threads while no work is queued.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    // Tear-down order matters: drop the guard, stop the context, then join. Without the stop,
    // run() would not return while the acceptor or sessions still wait.
    auto stop_pool = [&] {
        work.reset();
        io.stop();
        for (auto& t : pool) t.join();
    };

    host_sim::HostSimConfig config;
    config.key_file = home / "host.key";
    config.ipv4_only = true;
    config.beacon_target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host_sim::kBeaconPort);
    // A 20 ms beacon interval lets the viewer find the host quickly on loopback, which keeps the
    // connect figure short.
    config.timing.beacon_interval = std::chrono::milliseconds(20);
    auto host = run_on(io, host_sim::HostSim::start(io.get_executor(), config));
    if (!host) {
        std::fprintf(stderr, "host simulator: %s\n", host.error().text().c_str());
        stop_pool();
        return 1;
    }

    // Plain TCP baseline with the same web service.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Binding to port 0 lets the kernel pick a free port. It is read back here for the baseline
    // fetches.
    const std::uint16_t tcp_port = acceptor.local_endpoint().port();
    asio::co_spawn(asio::make_strand(io), serve_tcp(acceptor, std::make_shared<host_sim::Faults>()), asio::detached);

    session::ViewerController controller(io.get_executor());
    const std::string code = host.value()->pairing_code();

    // connect
    std::vector<double> connects;
    std::uint16_t proxy_port = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        // Each iteration times a full connect_viewer call.
        auto reply = run_on(io, session::connect_viewer(nullptr, controller, code, std::uint16_t{18190}, false));
        auto took = Clock::now() - t0;
        if (!reply) {
            std::fprintf(stderr, "connect failed: %s (is UDP port 11234 free for the LAN beacon?)\n",
                         reply.error().text().c_str());
            host.value()->stop();
            acceptor.close();
            stop_pool();
            return 1;
        }
        connects.push_back(ms(took));
        // The proxy port comes from the controller's status after a successful connect.
        proxy_port = *controller.current_status().port;
        // The first four sessions are torn down so each connect starts fresh. The fifth stays up
        // for the downloads and requests.
        if (i < 4) controller.disconnect_all();
    }
    // After sorting five samples, index 2 is the median, 0 the minimum and 4 the maximum.
    std::sort(connects.begin(), connects.end());
    // Looks up the live session by the host's node key. Its tunnel and endpoint feed the
    // tunnel-alone download.
    auto path = controller.session_refs(node_key_hex(host.value()->node_id()));

    std::printf("tunnel_bench: loopback, download %llu MiB, direct path\n", (unsigned long long)(bytes >> 20));
    std::printf("connect_viewer to ready: median %.1f ms (min %.1f, max %.1f)\n", connects[2], connects[0], connects[4]);

    // download
    double tunnel_only = 0;
    {
        auto t0 = Clock::now();
        auto got = run_on(io, tunnel_download(path->tunnel, path->endpoint, bytes));
        // If the tunnel download fails, tunnel_only stays 0.
        if (got) tunnel_only = gbps(got.value(), Clock::now() - t0);
    }
    double proxy1 = parallel_download(proxy_port, 1, bytes);
    double tcp1 = parallel_download(tcp_port, 1, bytes);
    // Six connections share the same total size, split evenly by integer division.
    double proxy6 = parallel_download(proxy_port, 6, bytes / 6);
    double tcp6 = parallel_download(tcp_port, 6, bytes / 6);
    std::printf("download, 1 connection:  proxy %.2f Gbit/s  tunnel alone %.2f  plain TCP %.2f  "
                "proxy/tunnel %.2f  proxy/TCP %.2f\n", proxy1, tunnel_only, tcp1, proxy1 / tunnel_only, proxy1 / tcp1);
    std::printf("download, 6 connections: proxy %.2f Gbit/s  plain TCP %.2f  proxy/TCP %.2f\n", proxy6, tcp6, proxy6 / tcp6);

    // requests
    auto proxy_lat = request_latency(proxy_port, 1000);
    auto tcp_lat = request_latency(tcp_port, 1000);
    std::printf("small requests, new connection each: proxy p50 %.3f ms p99 %.3f ms  plain TCP p50 %.3f ms p99 %.3f ms  "
                "p50 ratio %.1f\n", proxy_lat.p50, proxy_lat.p99, tcp_lat.p50, tcp_lat.p99, proxy_lat.p50 / tcp_lat.p50);

    controller.disconnect_all();
    // The pause gives the pool threads time to run the disconnect before the host is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host.value()->stop();
    acceptor.close();
    stop_pool();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing at exit.
    std::filesystem::remove_all(home, ec);
    return 0;
}
