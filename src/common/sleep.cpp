/*
 * Waits on a steady timer made on the calling coroutine's own executor, so the pause resumes
 * there.
 */
#include "common/sleep.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zerny {

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zerny
