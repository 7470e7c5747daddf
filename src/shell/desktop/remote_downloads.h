// The download manager on a window's web view: the web view's two download calls go straight to the
// download handler, and its scripts go to that window's page.
#pragma once

#include <memory>
#include <string>

#include "platform/webview/webview.h"
#include "session/window_system.h"

namespace zerny::shell {

// The handler for the window `label`; `windows` must outlive every download (the program ends
// without running destructors, so running workers never meet a destroyed window system).
std::shared_ptr<platform::webview::DownloadHandler> make_remote_downloads(session::WindowSystem& windows,
                                                                          const std::string& label);

}  // namespace zerny::shell
