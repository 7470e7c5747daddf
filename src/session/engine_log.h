// Where the engine's log lines go: the program's log, plus a few "[viewer-ui] " lines on standard
// error (listener and tunnel errors, the proxy's traffic line).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/log.h"

namespace zerny::session {

using store::append_log_line;

// Writes "[viewer-ui] " + text + "\n" to standard error in one write.
void stderr_line(std::string_view text);

// Counts the lines of one kind in fixed intervals, for lines that others can cause at any rate (a
// flood of forged beacons, a page of another site that sends the proxy request after request): an
// interval starts with the first line after the previous one ended; lines beyond the budget are
// left out and counted for one count line.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    LineBudget(std::chrono::nanoseconds interval, std::size_t lines) : interval_(interval), lines_(lines) {}

    // When the interval under way has ended by `now`: how many it left out (0 when none), and the
    // next line starts a new interval. Call before admit() and when summary_due() has come.
    std::size_t roll(Clock::time_point now);
    // Whether the line may be written; otherwise it is counted as left out.
    bool admit(Clock::time_point now);
    // The end of the interval under way, when it has left lines out.
    std::optional<Clock::time_point> summary_due() const;
    // What the interval under way has left out so far, starting afresh (the lines' source ends).
    std::size_t take_left_out();
    // The length of the intervals that start from now on.
    void set_interval(std::chrono::nanoseconds interval) { interval_ = interval; }

private:
    std::chrono::nanoseconds interval_;
    std::size_t lines_;
    std::optional<Clock::time_point> ends_;
    std::size_t written_ = 0;
    std::size_t left_out_ = 0;
};

// The log lines of one kind under one LineBudget, shared by all their writers (any thread). The
// count of an interval that left lines out goes in one line "<count_key> count=N interval_ms=M"
// when the interval ends: written by the first line after it, or by a timer that the first
// left-out line starts on its writer's executor.
class BudgetedLines {
public:
    BudgetedLines(std::string count_key, std::size_t lines)
        : count_key_(std::move(count_key)), budget_({}, lines) {}  // each write gives the interval
    BudgetedLines(const BudgetedLines&) = delete;
    BudgetedLines& operator=(const BudgetedLines&) = delete;

    // Logs `message` when the budget of the interval under way has room for it. An interval that
    // starts now lasts `interval`.
    void write(const std::string& message, std::chrono::nanoseconds interval, const asio::any_io_executor& executor);

private:
    void write_count_locked(std::size_t left_out);
    asio::awaitable<void> write_count_when_due();

    const std::string count_key_;
    std::mutex mutex_;  // taken before the log's lock
    LineBudget budget_;
    std::chrono::nanoseconds interval_{};  // of the interval under way
    bool timer_running_ = false;
};

} // namespace zerny::session
