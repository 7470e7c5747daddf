// The program's one text of a system error and its one time limit on an asynchronous operation.
#include "common/system_error.h"
#include "common/within.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <variant>

#include "common/sleep.h"

namespace zerny {
namespace {

using namespace std::chrono_literals;

TEST(SystemError, TextIsTheSystemsMessage) {
    for (int err : {ENOENT, EACCES, ENOSPC, EEXIST, ENOTDIR, 0, 4242}) {
        const std::string expected = std::strerror(err);  // its buffer is the next call's
        EXPECT_EQ(system_error_text(err), expected) << err;
        EXPECT_EQ(system_error_text(std::error_code(err, std::system_category())), expected) << err;
    }
    EXPECT_EQ(system_error_text(std::make_error_code(std::errc::permission_denied)), std::string(std::strerror(EACCES)));
    EXPECT_EQ(system_error_text(asio::error_code(asio::error::operation_aborted)), "operation cancelled");
    EXPECT_EQ(system_error_text(asio::error_code(asio::error::eof)), asio::error_code(asio::error::eof).message());
}

// Runs `task` to its end on a context of its own.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failed;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failed = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*result);
}

asio::awaitable<int> answer_at_once() { co_return 42; }

// Waits far beyond every test's deadline; `cancelled` tells whether it was stopped.
asio::awaitable<int> answer_never(bool& cancelled) {
    try {
        co_await sleep_for(24h);
    } catch (const std::system_error& e) {
        cancelled = e.code() == asio::error::operation_aborted;
        throw;
    }
    co_return 0;
}

asio::awaitable<void> pause(std::chrono::nanoseconds d) { co_await sleep_for(d); }

TEST(Within, AnOperationThatEndsInTimeGivesItsResult) {
    EXPECT_EQ(run(within(std::chrono::steady_clock::now() + 60s, answer_at_once())), std::optional(42));
    EXPECT_EQ(run(within(60s, answer_at_once())), std::optional(42));
    EXPECT_TRUE(run(within(60s, pause(1ms))));
}

TEST(Within, AnOperationPastItsDeadlineIsCancelledAndGivesNothing) {
    bool cancelled = false;
    EXPECT_EQ(run(within(std::chrono::steady_clock::now() + 20ms, answer_never(cancelled))), std::nullopt);
    EXPECT_TRUE(cancelled);
    cancelled = false;
    EXPECT_EQ(run(within(20ms, answer_never(cancelled))), std::nullopt);
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(run(within(20ms, pause(24h))));
}

// An operation that is itself a race keeps its own result: which side won, and its value.
TEST(Within, ARaceInsideKeepsItsOwnResult) {
    using namespace asio::experimental::awaitable_operators;
    bool cancelled = false;
    auto won = run(within(60s, answer_never(cancelled) || pause(1ms)));
    ASSERT_TRUE(won);
    EXPECT_EQ(won->index(), 1u);
    EXPECT_TRUE(cancelled);
    cancelled = false;
    auto first = run(within(60s, answer_at_once() || pause(24h)));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->index(), 0u);
    EXPECT_EQ(std::get<0>(*first), 42);
    EXPECT_EQ(run(within(20ms, answer_never(cancelled) || pause(24h))), std::nullopt);
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace zerny
