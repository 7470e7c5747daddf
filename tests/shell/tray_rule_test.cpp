// Which tray events bring the main window back.
#include <gtest/gtest.h>

#include "shell/desktop/tray_rule.h"

namespace zerny::shell {
namespace {

TEST(TrayRule, TheClicksThatReachTheProgramShowTheMainWindow) {
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    // A StatusNotifier host opens the menu on a left click itself and reports only the middle
    // click; an XEmbed tray reports both clicks. Scrolling does nothing.
    const Case cases[] = {
        {TrayIconEvent::secondary_activate, true},
        {TrayIconEvent::primary_activate, true},
        {TrayIconEvent::scroll, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_event_shows_main_window(c.event), c.shows) << int(c.event);
}

}  // namespace
}  // namespace zerny::shell
