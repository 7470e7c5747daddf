// The close rule shared by the page's own close button and the system's close request, the other
// two window commands of the pages' title bars, and the restoring of the main window.
#pragma once

#include <string_view>

#include "common/error.h"
#include "session/controller.h"
#include "shell/shell_host.h"

namespace zerny::shell {

// "remote" while any session exists (in any phase): sends "viewer-remote-close-requested" and leaves
// the window as it is; otherwise hides the window. Returns the failure of the send or the hide.
// The system's close request calls it too and ignores what it returns; the shell refuses that close
// itself, before calling.
Status close_window(ShellHost& host, const session::ViewerController& controller, std::string_view window_label);

// Maximizes the window, or restores it when it is maximized.
Status toggle_maximize_window(ShellHost& host, std::string_view window_label);

// Unminimizes, shows and focuses "main"; every failure is ignored.
void show_main_window(ShellHost& host);

}  // namespace zerny::shell
