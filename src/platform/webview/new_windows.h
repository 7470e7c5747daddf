// Windows that hosts' pages open.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// A view's handler of a page's request for a new window (data: the Window).
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);

}  // namespace zerny::platform::webview
