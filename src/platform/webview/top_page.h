// A window's top page: the program's own loads, navigation, and the web process behind the page.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// Loads a program address as the window's own top-level load.
void load_program_page(Window& window, const std::string& uri);
// Ends the page's web process and loads `uri` in a new one.
void restart_window_page(Window& window, const std::string& uri);
// Checks that the page answers, else restarts it with `uri`.
void check_page_answers(Window& window, std::string uri);
// A view's load, responsiveness and web-process-end handlers (data: the Window).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
void on_responsive_changed(WebKitWebView* view, GParamSpec* spec, gpointer data);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
// Whether a navigation to `uri` (of the top page or of any frame: WebKit does not say which) may go
// on; a program address that is the program's own next load is taken by it.
bool navigation_allowed(Window& window, std::string_view uri);
// Sandboxes every frame of the window's program pages (after add_page_bridge).
void add_frame_sandbox(Window& window);

}  // namespace zerny::platform::webview
