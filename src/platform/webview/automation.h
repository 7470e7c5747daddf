// Automation (WebDriver).
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// The context's automation-started handler (data: the App::Impl).
void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data);
// A view's close handler (data: the Window).
void on_view_close(WebKitWebView* view, gpointer data);

}  // namespace zerny::platform::webview
