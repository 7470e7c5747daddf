// Which tray events bring the main window back.
#include <gtest/gtest.h>

#include "shell/desktop/tray_rule.h"

namespace zerny::shell {
namespace {

TEST(TrayRule, OnlyTheMiddleClickShowsTheMainWindow) {
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    // The host opens the menu on a left click itself, so the left click never reaches the rule
    // as a "show" and scrolling does nothing.
    const Case cases[] = {
        {TrayIconEvent::secondary_activate, true},
        {TrayIconEvent::primary_activate, false},
        {TrayIconEvent::scroll, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_event_shows_main_window(c.event), c.shows) << int(c.event);
}

}  // namespace
}  // namespace zerny::shell
