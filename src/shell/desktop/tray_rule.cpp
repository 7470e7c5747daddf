/*
 * Either tray click shows the main window; scrolling leaves it alone.
 */
#include "shell/desktop/tray_rule.h"

namespace zerny::shell {

bool tray_event_shows_main_window(TrayIconEvent event) {
    return event == TrayIconEvent::primary_activate || event == TrayIconEvent::secondary_activate;
}

}  // namespace zerny::shell
