// Script dialogs of the pages in a window.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// The frames' reports of what they show (after add_page_bridge).
void add_frame_reports(Window& window);
// A view's script-dialog handler (data: the Window).
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);
// Closes the dialogs of a page that the program lets go, each answered as cancelled.
void close_script_dialogs(Window& window);

}  // namespace zerny::platform::webview
