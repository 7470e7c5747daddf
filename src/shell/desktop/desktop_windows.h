// The shell's windows as the engine and the commands see them, over the web view. The engine's
// calls come from run-time threads and are carried to the GTK thread, each answered with its result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"
#include "session/window_system.h"
#include "shell/shell_host.h"

namespace zerny::shell {

// Makes the download handler of a window that asks for one (`WindowOptions::download_handler`).
using DownloadHandlerFactory =
    std::function<std::shared_ptr<platform::webview::DownloadHandler>(platform::webview::App& app, const std::string& label)>;

// The background of both pages (web/styles.css, "--bg-page"): each window shows it from the start.
inline constexpr std::string_view page_background = "#f3f6f9";

platform::webview::WindowSpec window_spec(const session::WindowOptions& options);

class DesktopWindows : public session::WindowSystem {
public:
    DesktopWindows(platform::webview::App& app, DownloadHandlerFactory downloads)
        : app_(app), downloads_(std::move(downloads)) {}
    Result<std::shared_ptr<session::AppWindow>> create_window(const session::WindowOptions& options) override;
    std::shared_ptr<session::AppWindow> get_window(std::string_view label) override;

private:
    platform::webview::App& app_;
    DownloadHandlerFactory downloads_;
};

class DesktopShellHost : public ShellHost {
public:
    explicit DesktopShellHost(platform::webview::App& app) : app_(app) {}
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status minimize_window(std::string_view label) override;
    Status maximize_window(std::string_view label) override;
    Status unmaximize_window(std::string_view label) override;
    Result<bool> is_maximized(std::string_view label) override;
    Status emit_event(std::string_view event, const nlohmann::json& payload) override;
    void exit_program(int status) override;

private:
    platform::webview::App& app_;
};

}  // namespace zerny::shell
