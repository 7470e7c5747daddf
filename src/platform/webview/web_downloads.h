// The web view's own downloads.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// The context's download-started handler (data: the App::Impl).
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data);
// Cancels and reports the downloads still running, at quitting.
void end_running_downloads(App::Impl& app);

}  // namespace zerny::platform::webview
