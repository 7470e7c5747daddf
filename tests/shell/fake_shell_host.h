// A shell host that records every window operation and event in one ordered log, together with the
// answers of the calls, so a test can see what happened and in which order. Operations on a window
// that does not exist fail as the real shell's do; any operation can be made to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell_host.h"

namespace zerny::test {

class FakeShellHost : public shell::ShellHost {
public:
    // Starts with one window, "main", not maximized; any others come from add_window.
    FakeShellHost() { windows_ = {{"main", false}}; }

    Status show_window(std::string_view label) override { return op("show", label); }
    Status hide_window(std::string_view label) override { return op("hide", label); }
    Status minimize_window(std::string_view label) override { return op("minimize", label); }
    // The maximized flag changes only when op succeeded, so a failing or unknown window leaves
    // windows_ untouched.
    Status maximize_window(std::string_view label) override {
        auto s = op("maximize", label);
        if (s) set_maximized(label, true);
        return s;
    }
    Status unmaximize_window(std::string_view label) override {
        auto s = op("unmaximize", label);
        if (s) set_maximized(label, false);
        return s;
    }
    // Unlike the operations, this is not logged. It fails when forced or when the label is
    // unknown; otherwise it returns the stored flag.
    Result<bool> is_maximized(std::string_view label) override {
        std::lock_guard lock(mutex_);
        if (failing_.count("is_maximized")) return Error("fake is_maximized failed");
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return Error("no window labelled " + std::string(label));
        return it->second;
    }
    // The event is logged before the failure check, so a failed emit still appears in the log.
    Status emit_event(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        log_.push_back("emit " + std::string(event) + " " + payload.dump());
        changed_.notify_all();
        if (failing_.count("emit")) return Error("fake emit failed");
        return {};
    }
    // Only recorded; nothing exits.
    void exit_program(int status) override { record("exit " + std::to_string(status)); }

    // emplace keeps an existing label's maximized state unchanged.
    void add_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        windows_.emplace(label, false);
    }
    // "show", "hide", "minimize", "maximize", "unmaximize", "is_maximized", "emit".
    void fail(const std::string& op) {
        std::lock_guard lock(mutex_);
        failing_.insert(op);
    }
    // Public so a probe or a test can add lines to the same ordered log.
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Empties only the log; windows and forced failures stay.
    void clear() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    // Waits (bounded, generously) until a log line equals `line`.
    bool wait_for(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(90)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& l : log_)
                if (l == line) return true;
            return false;
        });
    }

private:
    // Logs first, then checks forced failures, then the label, so every attempt appears in the
    // log. A forced failure takes precedence over an unknown label.
    Status op(const char* name, std::string_view label) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::string(name) + " " + std::string(label));
        changed_.notify_all();
        if (failing_.count(name)) return Error(std::string("fake ") + name + " failed");
        if (!windows_.count(std::string(label))) return Error("no window labelled " + std::string(label));
        return {};
    }
    // Only called after op succeeded, so the label already exists and operator[] inserts nothing.
    void set_maximized(std::string_view label, bool value) {
        std::lock_guard lock(mutex_);
        windows_[std::string(label)] = value;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, bool> windows_;  // label → maximized
    // Names of operations made to fail; entries are never removed.
    std::set<std::string> failing_;
    std::vector<std::string> log_;
};

// The answer of one call, written into the host's log too ("resolve <json>" / "reject <text>").
class ReplyProbe {
public:
    explicit ReplyProbe(FakeShellHost& host) : host_(host) {}

    // Both callbacks capture this, so the probe must outlive every use of the reply.
    shell::CommandReply reply() {
        return shell::CommandReply{
            [this](nlohmann::ordered_json value) { settle("resolve " + value.dump(), std::move(value), std::nullopt); },
            [this](std::string text) { settle("reject " + text, std::nullopt, std::move(text)); }};
    }
    // Returns true once at least one answer arrived, false on timeout.
    bool wait(std::chrono::seconds limit = std::chrono::seconds(90)) {
        std::unique_lock lock(mutex_);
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
    // The host records the line before the probe's own lock is taken, so the two locks are never
    // held together. Each answer overwrites both fields, so after a reject resolved() is empty,
    // and the reverse; answers_ counts every answer.
    void settle(std::string line, std::optional<nlohmann::ordered_json> value, std::optional<std::string> text) {
        host_.record(std::move(line));
        std::lock_guard lock(mutex_);
        ++answers_;
        resolved_ = std::move(value);
        rejected_ = std::move(text);
        cv_.notify_all();
    }

    FakeShellHost& host_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int answers_ = 0;
    std::optional<nlohmann::ordered_json> resolved_;
    std::optional<std::string> rejected_;
};

}  // namespace zerny::test
