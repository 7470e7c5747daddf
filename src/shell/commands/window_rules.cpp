#include "shell/commands/window_rules.h"

#include "session/remote_window.h"
#include "shell/commands/command_bodies.h"

namespace zerny::shell {

Status close_window(ShellHost& host, const session::ViewerController& controller, std::string_view window_label) {
    // With hosts connected the remote page asks the user whether to minimize or disconnect.
    if (window_label == session::remote_window_label && !controller.sessions().empty())
        return host.emit_event(event_remote_close_requested, nullptr);
    return host.hide_window(window_label);
}

Status toggle_maximize_window(ShellHost& host, std::string_view window_label) {
    auto maximized = host.is_maximized(window_label);
    if (!maximized) return maximized.error();
    return maximized.value() ? host.unmaximize_window(window_label) : host.maximize_window(window_label);
}

void show_main_window(ShellHost& host) { (void)host.show_window(main_window_label); }

}  // namespace zerny::shell
