// The engine's asynchronous building blocks under a real thread pool.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <atomic>

#include "session/async.h"
#include "session_test_util.h"
#include "test_env.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(CancelSignal, WakesEveryWaiterAndStaysFired) {
    test::Pool pool;
    CancelSignal signal;
    auto a = pool.start([](CancelSignal s) -> asio::awaitable<int> { co_await s.wait(); co_return 1; }(signal));
    auto b = pool.start([](CancelSignal s) -> asio::awaitable<int> { co_await s.wait(); co_return 2; }(signal));
    EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);
    signal.fire();
    EXPECT_EQ(*a.get(), 1);
    EXPECT_EQ(*b.get(), 2);
    EXPECT_TRUE(signal.fired());
    // A wait after the fact completes at once.
    pool.run(signal.wait());
}

TEST(CancelSignal, LosingARaceLeavesNoWaiter) {
    test::Pool pool;
    CancelSignal signal;
    auto outcome = pool.run([](CancelSignal s) -> asio::awaitable<std::size_t> {
        auto r = co_await (sleep_for(1ms) || s.wait());
        co_return r.index();
    }(signal));
    EXPECT_EQ(outcome, 0u);
    signal.fire();  // nobody left to wake; must not touch a dead waiter
}

TEST(AsyncLock, OneHolderAtATime) {
    test::Pool pool;
    AsyncLock lock(pool.executor());
    std::atomic<int> inside{0}, most{0};
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            auto guard = co_await lock.lock();
            int now = ++inside;
            most = std::max(most.load(), now);
            co_await sleep_for(100us);
            --inside;
        }
    };
    std::vector<std::future<std::optional<bool>>> all;
    for (int i = 0; i < 6; ++i)
        all.push_back(pool.start([](auto w) -> asio::awaitable<bool> { co_await w(); co_return true; }(worker)));
    for (auto& f : all) EXPECT_TRUE(*f.get());
    EXPECT_EQ(most.load(), 1);
}

TEST(AsyncLock, ACancelledWaitHoldsNothing) {
    test::Pool pool;
    AsyncLock lock(pool.executor());
    bool acquired_later = pool.run([](AsyncLock& l) -> asio::awaitable<bool> {
        auto held = co_await l.lock();
        // A second waiter gives up after 5 ms...
        auto r = co_await ([](AsyncLock& l2) -> asio::awaitable<void> { auto g = co_await l2.lock(); }(l) ||
                           sleep_for(5ms));
        if (r.index() != 1) co_return false;
        held.unlock();
        // ...so once the holder lets go, the lock is free.
        auto again = co_await (l.lock() || sleep_for(1s));
        co_return again.index() == 0;
    }(lock));
    EXPECT_TRUE(acquired_later);
}

TEST(TaskHandle, AbortEndsAWaitingTask) {
    test::Pool pool;
    auto done = std::make_shared<std::promise<void>>();
    auto task = spawn_task(pool.executor(), [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
        struct Signal {
            std::shared_ptr<std::promise<void>> p;
            ~Signal() { p->set_value(); }
        } on_end{p};
        co_await sleep_for(1h);
    }(done), "waiting");
    task.abort();
    EXPECT_EQ(done->get_future().wait_for(5s), std::future_status::ready);
}

asio::awaitable<void> throw_after_a_wait(std::string what) {
    co_await sleep_for(1ms);
    throw std::runtime_error(what);
}

// An exception ends only its own task, and says so in the log, one line, whatever it holds.
TEST(TaskHandle, AnEscapingExceptionIsLogged) {
    zerny::test::ScopedHome home;
    test::Pool pool;
    spawn_task(pool.executor(), throw_after_a_wait("boom"), "spawned");
    spawn_on(pool.strand(), throw_after_a_wait("line one\nline two"), "spawned_on");
    EXPECT_TRUE(zerny::test::eventually([] { return test::log_has("task_failed task=spawned error=boom"); }));
    EXPECT_TRUE(zerny::test::eventually(
        [] { return test::log_has("task_failed task=spawned_on error=line one\\u000aline two"); }))
        << ::testing::PrintToString(test::log_messages());
    // The pool serves on.
    EXPECT_EQ(pool.run([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

// An abort is how a session's tasks are meant to end: no line for it.
TEST(TaskHandle, AnAbortIsNotLoggedAsAFailure) {
    zerny::test::ScopedHome home;
    test::Pool pool(1);  // one thread: the later task's line comes after the aborted task's end
    auto ended = std::make_shared<std::promise<void>>();
    auto task = spawn_task(pool.executor(), [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
        struct Signal {
            std::shared_ptr<std::promise<void>> p;
            ~Signal() { p->set_value(); }
        } on_end{p};
        co_await sleep_for(1h);
    }(ended), "aborted");
    task.abort();
    ASSERT_EQ(ended->get_future().wait_for(5s), std::future_status::ready);
    spawn_task(pool.executor(), throw_after_a_wait("later"), "later");
    ASSERT_TRUE(zerny::test::eventually([] { return test::log_has("task_failed task=later error=later"); }));
    EXPECT_FALSE(test::log_has_prefix("task_failed task=aborted")) << ::testing::PrintToString(test::log_messages());
}

} // namespace
} // namespace zerny::session
