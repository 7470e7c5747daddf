// The tray icon.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// Makes the tray icon.
Status build_tray_icon(App::Impl& app, TraySpec spec);
// A copy of the icon's pixels, or null for an empty icon.
GdkPixbuf* pixbuf_from_icon(const Icon& icon);

}  // namespace zerny::platform::webview
