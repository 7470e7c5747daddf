// The page bridge of the program's pages.
#pragma once

#include <string>

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// Gives a new window its content manager with the bridge.
void add_page_bridge(Window& window);
// Runs an event script in the window's page now, or once the page has loaded.
void deliver_or_queue(Window& window, std::string script);

}  // namespace zerny::platform::webview
