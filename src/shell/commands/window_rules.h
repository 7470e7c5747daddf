// The close rule shared by the page's own close button and the system's close request, the other
// two window commands of the pages' title bars, and the showing of a window.
#pragma once

#include <string_view>

#include "common/error.h"
#include "session/controller.h"
#include "session/window_system.h"

namespace zerny::shell {

inline constexpr std::string_view main_window_label = "main";

// "remote" while any session exists (in any phase): sends "viewer-remote-close-requested" and leaves
// the window as it is; otherwise hides the window. Returns the failure of the send or the hide.
// The system's close request calls it too and ignores what it returns; the shell refuses that close
// itself, before calling.
Status close_window(session::WindowSystem& windows, const session::ViewerController& controller,
                    std::string_view window_label);

// Maximizes the window, or restores it when it is maximized.
Status toggle_maximize_window(session::WindowSystem& windows, std::string_view window_label);

// Unminimizes, shows and focuses the window. All three steps are made even when one fails; the
// first failure is reported.
Status show_window(session::WindowSystem& windows, std::string_view window_label);

// Shows "main"; every failure is ignored.
void show_main_window(session::WindowSystem& windows);

}  // namespace zerny::shell
