// Whether composited drawing can show pages on this display.
#pragma once

namespace zerny::platform::webview {

// Whether composited (GL) drawing can show pages on this display; asked once, after the display is open.
bool accelerated_compositing_works();

}  // namespace zerny::platform::webview
