#include "session/engine_log.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>
#include <string>
#include <utility>

#include "common/asio_tuple.h"
#include "session/async.h"

namespace zerny::session {

void stderr_line(std::string_view text) {
    std::string line = "[viewer-ui] ";
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::size_t LineBudget::roll(Clock::time_point now) {
    if (!ends_ || now < *ends_) return 0;
    ends_.reset();
    written_ = 0;
    return std::exchange(left_out_, 0);
}

bool LineBudget::admit(Clock::time_point now) {
    if (!ends_) ends_ = now + interval_;
    if (written_ < lines_) {
        ++written_;
        return true;
    }
    ++left_out_;
    return false;
}

std::optional<LineBudget::Clock::time_point> LineBudget::summary_due() const {
    if (left_out_ == 0) return std::nullopt;
    return ends_;
}

std::size_t LineBudget::take_left_out() { return std::exchange(left_out_, 0); }

void BudgetedLines::write(const std::string& message, std::chrono::nanoseconds interval,
                          const asio::any_io_executor& executor) {
    {
        std::lock_guard lock(mutex_);
        const auto now = LineBudget::Clock::now();
        write_count_locked(budget_.roll(now));
        budget_.set_interval(interval);
        if (budget_.admit(now)) {
            interval_ = interval;
            append_log_line(message);
            return;
        }
        if (timer_running_) return;
        timer_running_ = true;
    }
    // The count of a flood that stops is written when its interval ends, not at the next line,
    // which may never come. Started outside the lock: the timer may begin on this very thread.
    try {
        spawn_on(executor, write_count_when_due(), "log_count");
    } catch (...) {
        std::lock_guard lock(mutex_);
        timer_running_ = false;  // the next line left out tries again; the count is kept
    }
}

void BudgetedLines::write_count_locked(std::size_t left_out) {
    if (left_out == 0) return;
    append_log_line(count_key_ + " count=" + std::to_string(left_out) + " interval_ms=" +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(interval_).count()));
}

asio::awaitable<void> BudgetedLines::write_count_when_due() {
    // Should the timer end otherwise (its executor may go first), a later left-out line starts
    // another.
    struct Running {
        BudgetedLines* self;
        bool done = false;
        ~Running() {
            if (done) return;
            std::lock_guard lock(self->mutex_);
            self->timer_running_ = false;
        }
    } running{this};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<LineBudget::Clock::time_point> due;
        {
            std::lock_guard lock(mutex_);
            due = budget_.summary_due();
            // Ended under the lock that left-out lines take: one that comes later starts a timer.
            if (!due) {
                timer_running_ = false;
                running.done = true;
                co_return;
            }
        }
        timer.expires_at(*due);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        std::lock_guard lock(mutex_);
        write_count_locked(budget_.roll(LineBudget::Clock::now()));
    }
}

} // namespace zerny::session
