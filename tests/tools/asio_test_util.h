// What tests of the relay and the host simulator share besides the pool: a queue the io threads fill.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "pool.h"
#include "wait.h"

namespace zerny::test {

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
