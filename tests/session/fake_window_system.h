// A window system that records every call, for the remote-window tests. Failures can be switched on
// per operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session/window_system.h"

namespace zerny::test {

// Every call, from the system or any of its windows, is appended under one mutex, so the recorded
// order is the order the calls happened. Failures switched on with fail stay on.
class FakeWindowSystem : public session::WindowSystem {
public:
    // Holds a reference to its owner, so the fake system must outlive every window it made.
    class Window : public session::AppWindow {
    public:
        Window(FakeWindowSystem& owner, session::WindowOptions options)
            : owner_(owner), options_(std::move(options)) {}
        Status eval(std::string_view script) override { return record("eval " + std::string(script), "eval"); }
        Status navigate(std::string_view page) override { return record("navigate " + std::string(page), "navigate"); }
        Status unminimize() override { return record("unminimize", "unminimize"); }
        Status show() override { return record("show", "show"); }
        Status center() override { return record("center", "center"); }
        Status maximize() override { return record("maximize", "maximize"); }
        Status set_focus() override { return record("focus", "focus"); }
        const session::WindowOptions& options() const { return options_; }

    private:
        // Records the call under the owner's lock before checking for failure, so failed calls
        // still appear in calls().
        Status record(std::string call, const std::string& op) {
            std::lock_guard lock(owner_.mutex_);
            owner_.calls_.push_back(options_.label + ": " + std::move(call));
            if (owner_.failing_.count(op)) return Error("fake " + op + " failed");
            return {};
        }
        FakeWindowSystem& owner_;
        session::WindowOptions options_;
    };

    // The call is recorded before either check. A label already in use is refused, and the map
    // keeps each window alive as long as the system.
    Result<std::shared_ptr<session::AppWindow>> create_window(const session::WindowOptions& options) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("create " + options.label + " " + options.page);
        if (failing_.count("create")) return Error("fake create failed");
        if (windows_.count(options.label)) return Error("a window labelled " + options.label + " exists");
        auto w = std::make_shared<Window>(*this, options);
        windows_[options.label] = w;
        return std::shared_ptr<session::AppWindow>(w);
    }
    // Returns null for an unknown label.
    std::shared_ptr<session::AppWindow> get_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }

    // Returns the concrete window type, so tests can read the options it was created with.
    std::shared_ptr<Window> window(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }
    // Returns a copy taken under the lock, safe to read while other threads keep calling.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // "create", "eval", "unminimize", "show", "center", "maximize", "focus".
    void fail(const std::string& op) {
        std::lock_guard lock(mutex_);
        failing_.insert(op);
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Window>> windows_;
    std::vector<std::string> calls_;
    // Operation names whose calls return an error.
    std::set<std::string> failing_;
};

}  // namespace zerny::test
