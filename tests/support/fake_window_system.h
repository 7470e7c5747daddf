// A window system that records every window operation and event in one ordered log ("<op> <label>",
// "create <label> <page>", "navigate <label> <page>", "eval <label> <script>", "emit <event> <json>",
// "exit <status>"), so a test can see what happened and in which order. The queries (has_window,
// is_maximized) are not logged. It starts with "main", as the shell does; operations on a window
// that does not exist fail as the real shell's do; any operation can be made to fail, or to throw
// (as a broken invariant would). Usable from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/window_system.h"

namespace zerny::test {

class FakeWindowSystem : public session::WindowSystem {
public:
    struct Window {
        session::WindowOptions options_;  // as created; only the label for a window added by the test
        bool maximized = false;
        const session::WindowOptions& options() const { return options_; }
    };

    FakeWindowSystem() { add_window("main"); }

    Status create_window(const session::WindowOptions& options) override {
        std::lock_guard lock(mutex_);
        append("create " + options.label + " " + options.page);
        if (auto failure = failure_of("create")) return *failure;
        if (windows_.count(options.label)) return Error("a window labelled " + options.label + " exists");
        windows_[options.label] = std::make_shared<Window>(Window{options});
        return {};
    }
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return windows_.count(std::string(label)) > 0;
    }
    Status eval(std::string_view label, std::string script) override { return op("eval", label, script); }
    Status navigate(std::string_view label, std::string_view page) override { return op("navigate", label, page); }
    Status show(std::string_view label) override { return op("show", label); }
    Status hide(std::string_view label) override { return op("hide", label); }
    Status minimize(std::string_view label) override { return op("minimize", label); }
    Status unminimize(std::string_view label) override { return op("unminimize", label); }
    Status maximize(std::string_view label) override {
        auto s = op("maximize", label);
        if (s) set_maximized(label, true);
        return s;
    }
    Status unmaximize(std::string_view label) override {
        auto s = op("unmaximize", label);
        if (s) set_maximized(label, false);
        return s;
    }
    Result<bool> is_maximized(std::string_view label) override {
        std::lock_guard lock(mutex_);
        if (auto failure = failure_of("is_maximized")) return *failure;
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return Error("no window labelled " + std::string(label));
        return it->second->maximized;
    }
    Status center(std::string_view label) override { return op("center", label); }
    Status focus(std::string_view label) override { return op("focus", label); }
    Status emit_event(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        append("emit " + std::string(event) + " " + payload.dump());
        if (auto failure = failure_of("emit")) return *failure;
        return {};
    }
    void exit_program(int status) override { record("exit " + std::to_string(status)); }

    // A window the shell made itself, outside `create_window` (as it makes "main").
    void add_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        session::WindowOptions options;
        options.label = label;
        windows_.emplace(label, std::make_shared<Window>(Window{options}));
    }
    // The window with that label, or null.
    std::shared_ptr<const Window> window(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }
    // "create", "eval", "navigate", "show", "hide", "minimize", "unminimize", "maximize",
    // "unmaximize", "is_maximized", "center", "focus", "emit": fails with "fake <op> failed", or `text`.
    void fail(const std::string& op, std::string text = "") {
        std::lock_guard lock(mutex_);
        failing_[op] = text.empty() ? Error("fake " + op + " failed") : Error(std::move(text));
    }
    // The operation (as for `fail`) throws std::runtime_error(`what`) after its log line; an empty
    // `what` makes it ordinary again.
    void throw_on(const std::string& op, std::string what) {
        std::lock_guard lock(mutex_);
        if (what.empty()) throwing_.erase(op);
        else throwing_[op] = std::move(what);
    }
    // Adds a line of the test's own (an answer, for instance) in its place in the log.
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        append(std::move(line));
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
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
    Status op(const char* name, std::string_view label, std::string_view argument = {}) {
        std::lock_guard lock(mutex_);
        std::string line = std::string(name) + " " + std::string(label);
        if (!argument.empty()) line += " " + std::string(argument);
        append(std::move(line));
        if (auto failure = failure_of(name)) return *failure;
        if (!windows_.count(std::string(label))) return Error("no window labelled " + std::string(label));
        return {};
    }
    void set_maximized(std::string_view label, bool value) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(std::string(label));
        if (it != windows_.end()) it->second->maximized = value;
    }
    // Called with the mutex held.
    void append(std::string line) {
        log_.push_back(std::move(line));
        changed_.notify_all();
    }
    std::optional<Error> failure_of(const std::string& op) const {
        if (auto thrown = throwing_.find(op); thrown != throwing_.end()) throw std::runtime_error(thrown->second);
        auto it = failing_.find(op);
        if (it == failing_.end()) return std::nullopt;
        return it->second;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Window>> windows_;
    std::map<std::string, Error> failing_;
    std::map<std::string, std::string> throwing_;
    std::vector<std::string> log_;
};

}  // namespace zerny::test
