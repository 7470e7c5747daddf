// The answer of one page call, written into the window fake's log too ("resolve <json>" /
// "reject <text>"), so a test sees it in order with the window operations and events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_window_system.h"
#include "platform/webview/page_reply.h"

namespace zerny::test {

// Catches the one answer a PageReply gives so a test thread can wait for it. settle() first writes
// the line into the fake's log outside the mutex, then counts the answer and stores either the
// value or the text, clearing the other.
class ReplyProbe {
public:
    explicit ReplyProbe(FakeWindowSystem& windows) : windows_(windows) {}

    // Both lambdas capture this, so the probe must outlive every use of the reply it hands out.
    platform::webview::PageReply reply() {
        return platform::webview::PageReply{
            [this](nlohmann::ordered_json value) { settle("resolve " + value.dump(), std::move(value), std::nullopt); },
            [this](std::string text) { settle("reject " + text, std::nullopt, std::move(text)); }};
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(90)) {
        std::unique_lock lock(mutex_);
        // Returns true at once if an answer already came, because the predicate is checked before
        // blocking. It returns false only when the limit passes with none.
        return cv_.wait_for(lock, limit, [&] { return answers_ > 0; });
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::optional<nlohmann::ordered_json> resolved() {
        std::lock_guard lock(mutex_);
        return resolved_;
    }
    std::optional<std::string> rejected() {
        std::lock_guard lock(mutex_);
        return rejected_;
    }

private:
    void settle(std::string line, std::optional<nlohmann::ordered_json> value, std::optional<std::string> text) {
        windows_.record(std::move(line));
        std::lock_guard lock(mutex_);
        // A second answer overwrites the first and leaves answers_ at 2, which answers() lets a
        // test notice.
        ++answers_;
        resolved_ = std::move(value);
        rejected_ = std::move(text);
        cv_.notify_all();
    }

    FakeWindowSystem& windows_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int answers_ = 0;
    std::optional<nlohmann::ordered_json> resolved_;
    std::optional<std::string> rejected_;
};

}  // namespace zerny::test
