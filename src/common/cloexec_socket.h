// Sockets that no child process inherits. The web view starts its own processes and lets them
// inherit every descriptor that is not close-on-exec; a socket it kept (UDP 11234, a QUIC socket)
// would then stay bound after the program closed its own copy. Asio opens and accepts without
// SOCK_CLOEXEC, and setting the flag afterwards leaves a window in which another thread may start a
// child, so these open and accept the sockets themselves and hand them to Asio.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>

#include "common/asio_tuple.h"
#include "common/unique_fd.h"

namespace zerny {

// Opens `socket` (closed) for `protocol` with close-on-exec set from the start.
template <typename Socket, typename Protocol>
std::error_code open_cloexec(Socket& socket, const Protocol& protocol) {
    Fd fd(::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol()));
    if (!fd.valid()) return std::error_code(errno, std::system_category());
    std::error_code ec;
    socket.assign(protocol, fd.get(), ec);
    if (!ec) fd.release();  // the socket's now
    return ec;
}

// Accepts the next connection of `acceptor` as a close-on-exec socket on `executor`. Cancelling
// the acceptor's operations ends the wait with operation_aborted, as with async_accept.
inline asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(
    asio::ip::tcp::acceptor& acceptor, asio::any_io_executor executor) {
    std::error_code ec;
    acceptor.native_non_blocking(true, ec);  // another waiter may take the connection first
    if (ec) co_return std::tuple{ec, asio::ip::tcp::socket(executor)};
    for (;;) {
        auto [wait_ec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, use_tuple);
        if (wait_ec) co_return std::tuple{wait_ec, asio::ip::tcp::socket(executor)};
        Fd fd(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) {
            // Nothing there after all, or a connection that went before it was taken: wait again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            co_return std::tuple{std::error_code(errno, std::system_category()), asio::ip::tcp::socket(executor)};
        }
        asio::ip::tcp::socket socket(executor);
        socket.assign(acceptor.local_endpoint(ec).protocol(), fd.get(), ec);
        if (!ec) fd.release();
        co_return std::tuple{ec, std::move(socket)};
    }
}

// Connects `socket` to the first of `endpoints` that answers, opening a close-on-exec socket for
// each try; the error is the last try's.
template <typename Endpoints>
asio::awaitable<std::error_code> connect_cloexec(asio::ip::tcp::socket& socket, const Endpoints& endpoints) {
    std::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        const asio::ip::tcp::endpoint endpoint = entry;
        std::error_code ignored;
        socket.close(ignored);
        if (auto ec = open_cloexec(socket, endpoint.protocol())) {
            last = ec;
            continue;
        }
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        if (!ec) co_return std::error_code{};
        last = ec;
    }
    std::error_code ignored;
    socket.close(ignored);
    co_return last;
}

}  // namespace zerny
