/*
 * Runs the title-bar window commands and the close rule over a WindowSystem, passing back the
 * Status of the window calls.
 */
#include "shell/commands/window_rules.h"

#include "session/remote_window.h"
#include "shell/commands/command_bodies.h"

namespace zerny::shell {

Status close_window(session::WindowSystem& windows, const session::ViewerController& controller,
                    std::string_view window_label) {
    // With hosts connected the remote page asks the user whether to minimize or disconnect.
    if (window_label == session::remote_window_label && !controller.sessions().empty())
        return windows.emit_event(event_remote_close_requested, nullptr);
    return windows.hide(window_label);
}

Status toggle_maximize_window(session::WindowSystem& windows, std::string_view window_label) {
    auto maximized = windows.is_maximized(window_label);
    // A failed query of the current state is returned as is, and the window is left unchanged.
    if (!maximized) return maximized.error();
    return maximized.value() ? windows.unmaximize(window_label) : windows.maximize(window_label);
}

Status show_window(session::WindowSystem& windows, std::string_view window_label) {
    Status first = windows.unminimize(window_label);
    Status shown = windows.show(window_label);
    Status focused = windows.focus(window_label);
    // The checks wait until all three calls have run, so a failed unminimize still lets show and
    // focus go ahead; the order of the checks picks the earliest failure.
    if (!first) return first;
    if (!shown) return shown;
    return focused;
}

// The tray's handlers call this and have no caller to hand a Status to, so it is discarded.
void show_main_window(session::WindowSystem& windows) { (void)show_window(windows, main_window_label); }

}  // namespace zerny::shell
