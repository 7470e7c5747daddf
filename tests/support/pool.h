// A small thread pool like the program's run time, and the one way a test thread awaits a coroutine.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/run_coroutine.h"

namespace zerny::test {

// The one way a test thread starts or awaits a coroutine.
using zerny::run_coroutine;
using zerny::start_coroutine;

// An io_context run by a few threads, as the program runs the engine, stopped and joined at the end
// of the test.
class Pool {
public:
    explicit Pool(int threads = 3) : work_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                io_.run();
                std::lock_guard lock(m_);
                ++finished_;
                cv_.notify_all();
            });
    }
    // Work that is already winding down (a closed endpoint's last packets, a link saying goodbye)
    // gets a moment to finish, so that nothing is left parked when the io_context goes; what still
    // runs after that is stopped.
    ~Pool() {
        work_.reset();
        {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, std::chrono::seconds(3), [this] { return finished_ == threads_.size(); });
        }
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::any_io_executor strand() { return asio::make_strand(io_); }

    // Runs `a` on `on` (a new strand of the pool unless given) and waits for its result.
    template <typename T>
    T run(asio::awaitable<T> a) {
        return run_coroutine(strand(), std::move(a));
    }
    template <typename T>
    T run(asio::any_io_executor on, asio::awaitable<T> a) {
        return run_coroutine(std::move(on), std::move(a));
    }
    // Starts `a` on `on` (a new strand of the pool unless given); the future gives its result.
    template <typename T>
    auto start(asio::awaitable<T> a) {
        return start_coroutine(strand(), std::move(a));
    }
    template <typename T>
    auto start(asio::any_io_executor on, asio::awaitable<T> a) {
        return start_coroutine(std::move(on), std::move(a));
    }

    // Calls `f` on `on` and waits for its result.
    template <typename F>
    auto call(asio::any_io_executor on, F f) -> decltype(f()) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto future = task->get_future();
        asio::post(on, [task] { (*task)(); });
        return future.get();
    }

    // Keeps `on` busy while the hold lives, so that a task running there cannot take its next step
    // meanwhile.
    class Hold {
    public:
        explicit Hold(asio::any_io_executor on) {
            auto entered = std::make_shared<std::promise<void>>();
            auto running = entered->get_future();
            asio::post(on, [entered, gate = release_.get_future().share()] {
                entered->set_value();
                gate.wait();
            });
            running.wait();
        }
        ~Hold() { release_.set_value(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::promise<void> release_;
    };

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t finished_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace zerny::test
