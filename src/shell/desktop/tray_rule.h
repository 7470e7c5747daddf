// When a tray event brings the main window back. The tray host here (a StatusNotifier host) opens
// the menu on a left click itself and reports only the middle click ("secondary activate") and
// scrolling to the program, so the middle click is the one that shows the main window.
#pragma once

namespace zerny::shell {

enum class TrayIconEvent {
    primary_activate,    // left click; the host shows the menu instead where it has one
    secondary_activate,  // middle click
    scroll,
};

bool tray_event_shows_main_window(TrayIconEvent event);

}  // namespace zerny::shell
