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

class DesktopWindow : public session::AppWindow {
public:
    DesktopWindow(webview::App& app, std::string label) : app_(app), label_(std::move(label)) {}
    Status eval(std::string_view script) override {
        return on_gui([&] { return app_.eval(label_, std::string(script)); });
    }
    Status navigate(std::string_view page) override {
        return on_gui([&] { return app_.navigate(label_, std::string(page)); });
    }
    Status unminimize() override { return on_gui([&] { return app_.unminimize(label_); }); }
    Status show() override { return on_gui([&] { return app_.show(label_); }); }
    Status center() override { return on_gui([&] { return app_.center(label_); }); }
    Status maximize() override { return on_gui([&] { return app_.maximize(label_); }); }
    Status set_focus() override { return on_gui([&] { return app_.focus(label_); }); }

private:
    webview::App& app_;
    std::string label_;
};

}  // namespace

webview::WindowSpec window_spec(const session::WindowOptions& options) {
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
    return spec;
}

Result<std::shared_ptr<session::AppWindow>> DesktopWindows::create_window(const session::WindowOptions& options) {
    return on_gui([&]() -> Result<std::shared_ptr<session::AppWindow>> {
        webview::WindowSpec spec = window_spec(options);
        if (options.download_handler && downloads_) spec.download_handler = downloads_(app_, options.label);
        if (auto made = app_.create_window(spec); !made) return made.error();
        return std::shared_ptr<session::AppWindow>(std::make_shared<DesktopWindow>(app_, options.label));
    });
}

std::shared_ptr<session::AppWindow> DesktopWindows::get_window(std::string_view label) {
    return on_gui([&]() -> std::shared_ptr<session::AppWindow> {
        if (!app_.has_window(label)) return nullptr;
        return std::make_shared<DesktopWindow>(app_, std::string(label));
    });
}

Status DesktopShellHost::show_window(std::string_view label) {
    // All three steps are made even when one fails; the first failure is reported.
    Status first = app_.unminimize(label);
    Status shown = app_.show(label);
    Status focused = app_.focus(label);
    if (!first) return first;
    if (!shown) return shown;
    return focused;
}
Status DesktopShellHost::hide_window(std::string_view label) {
    Status hidden = app_.hide(label);
    // "remote" is hidden only when no host is left: the last host's page stops running with it (a
    // busy or runaway page would go on burning a core behind the hidden window).
    if (hidden && label == session::remote_window_label) (void)app_.release_hidden_page(label, "remote.html");
    return hidden;
}
Status DesktopShellHost::minimize_window(std::string_view label) { return app_.minimize(label); }
Status DesktopShellHost::maximize_window(std::string_view label) { return app_.maximize(label); }
Status DesktopShellHost::unmaximize_window(std::string_view label) { return app_.unmaximize(label); }
Result<bool> DesktopShellHost::is_maximized(std::string_view label) { return app_.is_maximized(label); }
Status DesktopShellHost::emit_event(std::string_view event, const nlohmann::json& payload) {
    return app_.emit(event, payload);
}
void DesktopShellHost::exit_program(int status) { app_.exit(status); }

}  // namespace zerny::shell
