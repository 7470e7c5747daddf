// Threads that run one io_context for a test, and their orderly end.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zerny::test {

class IoThreads {
public:
    explicit IoThreads(int count = 1) : work_(io_.get_executor()) {
        for (int i = 0; i < count; ++i)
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
    ~IoThreads() {
        work_.reset();
        {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, std::chrono::seconds(3), [this] { return finished_ == threads_.size(); });
        }
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t finished_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace zerny::test
