// Windows and the web context every window's view shares.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// Makes the web context every window's view shares, once.
void prepare_web_context(App::Impl& app);

}  // namespace zerny::platform::webview
