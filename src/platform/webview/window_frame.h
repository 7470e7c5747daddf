// A frameless window's own frame.
#pragma once

#include "platform/webview/app_state.h"

namespace zerny::platform::webview {

// A view's button-press handler (data: the Window).
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data);
// Moves the window from where the pointer is.
void begin_move(Window& window);
// Maximizes or restores the window.
void toggle_maximize(Window& window);

}  // namespace zerny::platform::webview
