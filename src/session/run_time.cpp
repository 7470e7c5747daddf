/*
 * Runs the pool: each thread runs the shared io_context and counts itself out when run returns.
 * stop_pool drops the work guard, waits up to drain_limit_ for the threads to finish, then stops
 * the io_context and joins them.
 */
#include "session/run_time.h"

#include <algorithm>

namespace zerny::session {

unsigned RunTime::default_pool_threads() {
    // hardware_concurrency may give 0; 0 and 1 give 2, and 8 gives 4.
    return std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
}

RunTime::RunTime(unsigned pool_threads, std::chrono::nanoseconds drain_limit)
    : drain_limit_(drain_limit), running_(pool_threads), data_path_(drain_limit) {
    for (unsigned i = 0; i < pool_threads; ++i)
        threads_.emplace_back([this] {
            io_.run();
            std::lock_guard lock(mutex_);
            if (--running_ == 0) idle_.notify_all();
        });
}

RunTime::~RunTime() { stop_pool(); }

void RunTime::stop_pool() {
    work_.reset();
    {
        std::unique_lock lock(mutex_);
        if (!idle_.wait_for(lock, drain_limit_, [this] { return running_ == 0; })) {
            lock.unlock();
            io_.stop();
        }
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

} // namespace zerny::session
