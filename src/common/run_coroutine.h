// Starting a coroutine from a thread that does not run its executor, and waiting for it there: how a
// program's main thread, a benchmark or a test hands work to a run time.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace zerny {

// Starts `a` on `ex`. The future gives nothing for a void coroutine, else its result in an optional:
// co_spawn wants a default-constructible result, and Result<T> is not.
template <typename T>
auto start_coroutine(asio::any_io_executor ex, asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
        return asio::co_spawn(ex, std::move(a), asio::use_future);
    } else {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return asio::co_spawn(ex, wrapped(std::move(a)), asio::use_future);
    }
}

// Runs `a` on `ex` and waits for its result. Never from a thread of `ex`: it would wait on itself.
template <typename T>
T run_coroutine(asio::any_io_executor ex, asio::awaitable<T> a) {
    if constexpr (std::is_void_v<T>) {
        start_coroutine(ex, std::move(a)).get();
    } else {
        return std::move(*start_coroutine(ex, std::move(a)).get());
    }
}

}  // namespace zerny
