// A time limit on an asynchronous operation, the one way the program writes one: the operation
// races a watchdog that wakes at the deadline, `work() || watchdog(deadline)`.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace zerny {

// Completes at `deadline` (cancellable: a cancelled watchdog throws, which a race drops).
inline asio::awaitable<void> watchdog(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// The result of `operation`, or nothing when `deadline` came first; the operation is then
// cancelled and abandoned (also when it still ends while it is being cancelled).
template <typename T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::time_point deadline, asio::awaitable<T> operation) {
    using namespace asio::experimental::awaitable_operators;
    // Run apart so that an operation that is itself a race keeps its own result type.
    std::optional<T> result;
    auto work = [](asio::awaitable<T> op, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(op));
    };
    auto outcome = co_await (work(std::move(operation), result) || watchdog(deadline));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return result;
}

// Whether `operation` ended before `deadline` (else it is cancelled and abandoned).
inline asio::awaitable<bool> within(std::chrono::steady_clock::time_point deadline, asio::awaitable<void> operation) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(operation) || watchdog(deadline));
    co_return outcome.index() == 0;
}

// The same, with the deadline `limit` from now.
template <typename T>
auto within(std::chrono::steady_clock::duration limit, asio::awaitable<T> operation) {
    return within(std::chrono::steady_clock::now() + limit, std::move(operation));
}

}  // namespace zerny
