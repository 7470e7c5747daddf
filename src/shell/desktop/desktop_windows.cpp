#include "shell/desktop/desktop_windows.h"

#include <future>

#include "session/remote_window.h"

namespace zerny::shell {

namespace webview = platform::webview;

namespace {

// Runs `work` on the GTK thread and waits for its result. The GTK thread never waits for the
// run time, so this cannot deadlock.
template <typename F>
auto on_gui(F work) -> decltype(work()) {
    if (webview::App::on_gui_thread()) return work();
    using R = decltype(work());
    std::promise<R> done;
    auto result = done.get_future();
    webview::App::run_on_gui([&] { done.set_value(work()); });
    return result.get();
}

}  // namespace

webview::WindowSpec window_spec(const session::WindowOptions& options,
                                const std::function<std::shared_ptr<webview::DownloadHandler>()>& make_download_handler) {
    webview::WindowSpec spec;
    spec.label = options.label;
    spec.page = options.page;
    spec.title = options.title;
    spec.width = int(options.inner_width);
    spec.height = int(options.inner_height);
    spec.min_width = int(options.min_inner_width);
    spec.min_height = int(options.min_inner_height);
    spec.resizable = options.resizable;
    spec.maximizable = options.maximizable;
    spec.visible = options.visible;
    spec.decorations = options.decorations;
    spec.centered = options.centered;
    spec.background = std::string(page_background);
    if (options.download_handler && make_download_handler) spec.download_handler = make_download_handler();
    if (options.page_host)
        spec.page_host = [hosts = options.page_host](int port) -> std::optional<webview::PageHost> {
            auto host = hosts(port);
            if (!host) return std::nullopt;
            return webview::PageHost{host->host_node_id, host->name, host->page};
        };
    spec.page_again = options.page_again;
    return spec;
}

Status DesktopWindows::create_window(const session::WindowOptions& options) {
    return on_gui([&]() -> Status {
        auto make_download_handler = [&]() -> std::shared_ptr<webview::DownloadHandler> {
            return downloads_ ? downloads_(*this, options.label) : nullptr;
        };
        return app_.create_window(window_spec(options, make_download_handler));
    });
}

bool DesktopWindows::has_window(std::string_view label) {
    return on_gui([&] { return app_.has_window(label); });
}

// The web view takes scripts from any thread without waiting, so the download workers never wait
// for the GTK thread.
Status DesktopWindows::eval(std::string_view label, std::string script) { return app_.eval(label, std::move(script)); }

Status DesktopWindows::navigate(std::string_view label, std::string_view page) {
    return on_gui([&] { return app_.navigate(label, std::string(page)); });
}

Status DesktopWindows::show(std::string_view label) {
    return on_gui([&] { return app_.show(label); });
}

Status DesktopWindows::hide(std::string_view label) {
    return on_gui([&] {
        Status hidden = app_.hide(label);
        // "remote" is hidden only when no host is left: the last host's page stops running with it (a
        // busy or runaway page would go on burning a core behind the hidden window).
        if (hidden && label == session::remote_window_label) (void)app_.release_hidden_page(label, "remote.html");
        return hidden;
    });
}

Status DesktopWindows::minimize(std::string_view label) {
    return on_gui([&] { return app_.minimize(label); });
}
Status DesktopWindows::unminimize(std::string_view label) {
    return on_gui([&] { return app_.unminimize(label); });
}
Status DesktopWindows::maximize(std::string_view label) {
    return on_gui([&] { return app_.maximize(label); });
}
Status DesktopWindows::unmaximize(std::string_view label) {
    return on_gui([&] { return app_.unmaximize(label); });
}
Result<bool> DesktopWindows::is_maximized(std::string_view label) {
    return on_gui([&] { return app_.is_maximized(label); });
}
Status DesktopWindows::center(std::string_view label) {
    return on_gui([&] { return app_.center(label); });
}
Status DesktopWindows::focus(std::string_view label) {
    return on_gui([&] { return app_.focus(label); });
}

Status DesktopWindows::emit_event(std::string_view event, const nlohmann::json& payload) {
    return on_gui([&] { return app_.emit(event, payload); });
}

// The web view ends its loop from any thread.
void DesktopWindows::exit_program(int status) { app_.exit(status); }

}  // namespace zerny::shell
