// The user's gestures in the pages: each lets a page open one window, of the program's or of the
// user's browser.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// Has every frame of the window's pages tell the program of the user's gestures there (after
// add_page_bridge).
void add_gesture_reports(Window& window);
// Whether a gesture of the user's has come that opened nothing yet; takes it.
bool take_gesture(App::Impl& app);
// Hands a web address to the user's browser, when a gesture is there to take.
void open_in_browser_for_gesture(App::Impl& app, const std::string& uri);

}  // namespace zerny::platform::webview
