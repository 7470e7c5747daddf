// The few asynchronous building blocks the engine's tasks share: a cancellation signal that many
// tasks can wait on, an asynchronous lock, task handles that can be aborted, and a pause.
//
// Every engine task runs on a strand of its own (spawn_task), so the `||` races inside one task never
// run on two threads at once; the signal and the lock are safe to use from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/sleep.h"

namespace zerny::session {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// A one-way cancellation signal: fired once, seen by every waiter, cheap to copy (copies share it).
class CancelSignal {
public:
    CancelSignal();
    void fire() const;
    bool fired() const;
    // Completes when the signal fires (at once when it already has). Cancellable.
    asio::awaitable<void> wait() const;
    bool operator==(const CancelSignal& o) const { return state_ == o.state_; }

private:
    struct State {
        std::mutex mutex;
        bool fired = false;
        std::list<std::shared_ptr<WakeChannel>> waiters;
    };
    std::shared_ptr<State> state_;
};

// An asynchronous lock with a single holder. Safe to hold across co_await (unlike std::mutex).
class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
        Guard& operator=(Guard&& o) noexcept;
        ~Guard() { unlock(); }
        void unlock();

    private:
        AsyncLock* lock_ = nullptr;
    };

    explicit AsyncLock(asio::any_io_executor executor);
    // Waits without a time limit; cancellable (a cancelled wait holds nothing).
    asio::awaitable<Guard> lock();

private:
    // One buffered slot: a successful send is holding the lock, a receive releases it.
    WakeChannel slot_;
};

// A handle of a spawned task: abort() asks it to stop at its next wait. Copies share the task.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    bool valid() const { return static_cast<bool>(state_); }

private:
    friend TaskHandle spawn_task(asio::any_io_executor, asio::awaitable<void>, std::string_view);
    struct State {
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    };
    std::shared_ptr<State> state_;
};

// Runs `task` on a new strand of `executor`. An escaping exception ends only that task and is
// logged as "task_failed task=<name> error=<what>"; an abort's own cancellation is not.
TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view name);
// Runs `task` on `executor` itself (an endpoint's strand: the task shares it), detached. An
// escaping exception ends only that task and is logged as spawn_task logs it.
void spawn_on(asio::any_io_executor executor, asio::awaitable<void> task, std::string_view name);


// The executor underneath a strand, or the executor itself, for spawning tasks of their own strands.
asio::any_io_executor base_executor(const asio::any_io_executor& ex);

} // namespace zerny::session
