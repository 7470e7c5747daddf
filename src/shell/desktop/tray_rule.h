// When a tray event brings the main window back. A StatusNotifier host opens the menu on a left
// click itself and reports only the middle click ("secondary activate") and scrolling to the
// program; an XEmbed tray reports the left click (the menu opens on the right one) and the middle
// click. Either click that reaches the program shows the main window.
#pragma once

namespace zerny::shell {

enum class TrayIconEvent {
    primary_activate,    // left click, where the host does not open the menu on it
    secondary_activate,  // middle click
    scroll,
};

bool tray_event_shows_main_window(TrayIconEvent event);

}  // namespace zerny::shell
