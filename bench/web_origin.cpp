// The host simulator's web service on a plain TCP port: the far end of the reference tunnels
// (ssh -L, stunnel) and of the direct baseline in the path benchmark. Prints "port=<n>" once it
// listens, then serves until killed. One thread, as a small web server would run.
//   zerny-bench-origin [port [address]]   (default 0: any free port, on 127.0.0.1; the wide-area
//   benchmark listens on its namespace's link address)
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tunnel_service.h"

using namespace zerny;

namespace {

class TcpStream : public host_sim::TunnelStream {
public:
    explicit TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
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
    void finish() override {
        asio::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }

private:
    asio::ip::tcp::socket socket_;
};

asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::shared_ptr<host_sim::Faults> faults) {
    TcpStream stream(std::move(socket));
    host_sim::TunnelConnectionState state;
    state.admitted = true;  // no authentication frame on plain TCP
    host_sim::TunnelContext context{"", faults, [](const std::string&) {}};
    co_await host_sim::serve_tunnel_stream(stream, state, context);
    stream.finish();
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<host_sim::Faults> faults) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) continue;
        // Replies leave as head and body: without this the body would wait for a delayed ACK.
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), faults), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    asio::ip::address address = asio::ip::address_v4::loopback();
    if (argc > 2) {
        std::error_code ec;
        address = asio::ip::make_address(argv[2], ec);
        if (ec) {
            std::fprintf(stderr, "zerny-bench-origin: not an address: %s\n", argv[2]);
            return 2;
        }
    }
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(address, port));
    std::printf("port=%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(io, accept_loop(acceptor, std::make_shared<host_sim::Faults>()), asio::detached);
    io.run();
    return 0;
}
