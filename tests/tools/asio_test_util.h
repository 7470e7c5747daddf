// Helpers for tests that drive Asio coroutines from a plain test thread.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "io_threads.h"
#include "wait.h"

namespace zerny::test {

// An io_context with its own thread, stopped and joined at the end of the test.
class IoThread {
public:
    IoThread() : threads_(1), io_(threads_.io()) {}
    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::any_io_executor strand() { return asio::make_strand(io_); }

    // Runs a coroutine on `ex` and waits for its result.
    template <typename T>
    T run(asio::any_io_executor ex, asio::awaitable<T> a) {
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(ex, std::move(a), asio::use_future).get();
        } else {
            // co_spawn wants a default-constructible result; Result<T> is not.
            auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
                co_return co_await std::move(inner);
            };
            return std::move(*asio::co_spawn(ex, wrapped(std::move(a)), asio::use_future).get());
        }
    }
    template <typename T>
    T run(asio::awaitable<T> a) {
        return run(executor(), std::move(a));
    }

    // Calls `f` on `ex` and waits for its result.
    template <typename F>
    auto call(asio::any_io_executor ex, F f) -> decltype(f()) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto future = task->get_future();
        asio::post(ex, [task] { (*task)(); });
        return future.get();
    }

private:
    IoThreads threads_;
    asio::io_context& io_;
};

// A queue filled by callbacks on the io thread and read by the test thread.
template <typename T>
class Inbox {
public:
    void push(T v) {
        std::lock_guard lock(m_);
        q_.push_back(std::move(v));
        cv_.notify_all();
    }
    // The next item, or nothing after `limit` (a test that waits in vain fails rather than hangs).
    std::optional<T> pop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return !q_.empty(); })) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    std::size_t size() {
        std::lock_guard lock(m_);
        return q_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

}  // namespace zerny::test
