// The download manager on a window's web view: the web view's two download calls go straight to the
// download handler, and its scripts go to that window's page.
#pragma once

#include <memory>
#include <string>

#include "platform/webview/webview.h"

namespace zerny::shell {

// The handler for the window `label` of `app`; `app` must outlive every download (the program ends
// without running destructors, so running workers never meet a destroyed app).
std::shared_ptr<platform::webview::DownloadHandler> make_remote_downloads(platform::webview::App& app,
                                                                          const std::string& label);

}  // namespace zerny::shell
