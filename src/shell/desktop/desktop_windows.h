// The shell's windows as the engine and the commands see them, over the web view. A call from any
// thread other than the GTK thread is carried there and answered with its result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview/webview.h"
#include "session/window_system.h"

namespace zerny::shell {

// Makes the download handler of a window that asks for one (`WindowOptions::download_handler`).
using DownloadHandlerFactory = std::function<std::shared_ptr<platform::webview::DownloadHandler>(
    session::WindowSystem& windows, const std::string& label)>;

// The background of both pages (web/styles.css, "--bg-page"): each window shows it from the start.
inline constexpr std::string_view page_background = "#f3f6f9";

// The web view's window for the engine's `options`: the one place where every field of them
// crosses (sizes cut to whole pixels), with the pages' background. A window that asks for the
// download manager gets the handler `make_download_handler` makes (none when it is empty).
platform::webview::WindowSpec window_spec(
    const session::WindowOptions& options,
    const std::function<std::shared_ptr<platform::webview::DownloadHandler>()>& make_download_handler = {});

class DesktopWindows : public session::WindowSystem {
public:
    DesktopWindows(platform::webview::App& app, DownloadHandlerFactory downloads)
        : app_(app), downloads_(std::move(downloads)) {}

    Status create_window(const session::WindowOptions& options) override;
    bool has_window(std::string_view label) override;
    Status eval(std::string_view label, std::string script) override;
    Status navigate(std::string_view label, std::string_view page) override;
    Status show(std::string_view label) override;
    Status hide(std::string_view label) override;
    Status minimize(std::string_view label) override;
    Status unminimize(std::string_view label) override;
    Status maximize(std::string_view label) override;
    Status unmaximize(std::string_view label) override;
    Result<bool> is_maximized(std::string_view label) override;
    Status center(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status emit_event(std::string_view event, const nlohmann::json& payload) override;
    void exit_program(int status) override;

private:
    platform::webview::App& app_;
    DownloadHandlerFactory downloads_;
};

}  // namespace zerny::shell
