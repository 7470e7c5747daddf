// How the engine's window options become the web view's window: every field crosses.
#include <gtest/gtest.h>

#include <memory>

#include "shell/desktop/desktop_windows.h"

namespace zerny::shell {
namespace {

namespace webview = platform::webview;

// Offers no destination and ignores every end. It only gives the factory something real to return
// and compare by pointer.
struct NoDownloads : webview::DownloadHandler {
    std::optional<std::string> download_destination(const std::string&, const std::string&) override { return {}; }
    void download_finished(const webview::DownloadEnd&) override {}
};

// Every field set away from its default, so a field left out shows as the default.
session::WindowOptions every_field_set() {
    session::WindowOptions o;
    o.label = "remote";
    o.page = "remote.html?host=x";
    o.title = "Zerny Viewer - x";
    // The fractions show that window_spec truncates rather than rounds: 1440.75 gives 1440, 960.5
    // gives 960, and even 1024.9 gives 1024, not 1025.
    o.inner_width = 1440.75;
    o.inner_height = 960.5;
    o.min_inner_width = 1024.9;
    o.min_inner_height = 720.1;
    o.resizable = false;
    o.maximizable = false;
    o.visible = false;
    o.decorations = false;
    o.centered = true;
    o.download_handler = true;
    // Answers only for port 8091, so a crossed function that ignored its port, or answered for
    // every port, would fail the checks further down.
    o.page_host = [](int port) -> std::optional<session::HostOfPage> {
        if (port != 8091) return std::nullopt;
        return session::HostOfPage{"a1b2", [] { return std::string("Bench scope"); }, "remote.html?hostNodeId=a1b2"};
    };
    // Appends a marker, so the crossed function is recognised by what it returns rather than by
    // identity.
    o.page_again = [](std::string_view page) { return std::string(page) + "&again"; };
    return o;
}

TEST(WindowTranslation, EveryOptionCrosses) {
    const session::WindowOptions options = every_field_set();
    // A field added to either struct stops this from compiling until it is crossed and checked here.
    const auto& [label, page, title, inner_width, inner_height, min_inner_width, min_inner_height, resizable,
                 maximizable, visible, decorations, centered, download_handler, page_host, page_again] = options;
    auto handler = std::make_shared<NoDownloads>();
    int made = 0;
    // The factory counts its calls. made must end at 1, so window_spec calls it exactly once when
    // a handler is asked for, and passes its result on as it is.
    const webview::WindowSpec crossed = window_spec(options, [&]() -> std::shared_ptr<webview::DownloadHandler> {
        ++made;
        return handler;
    });
    // s_clipboard and s_background have no counterpart in WindowOptions, which is why the two
    // bindings differ by two names. They are checked at the end against fixed values.
    const auto& [s_label, s_page, s_title, s_width, s_height, s_min_width, s_min_height, s_resizable, s_maximizable,
                 s_visible, s_decorations, s_centered, s_clipboard, s_background, s_download_handler, s_page_host,
                 s_page_again] = crossed;

    EXPECT_EQ(s_label, label);
    EXPECT_EQ(s_page, page);
    EXPECT_EQ(s_title, title);
    // Whole logical pixels, cut as the web view takes them.
    EXPECT_EQ(s_width, 1440);
    EXPECT_EQ(s_height, 960);
    EXPECT_EQ(s_min_width, 1024);
    EXPECT_EQ(s_min_height, 720);
    EXPECT_EQ(s_resizable, resizable);
    EXPECT_EQ(s_maximizable, maximizable);
    EXPECT_EQ(s_visible, visible);
    EXPECT_EQ(s_decorations, decorations);
    EXPECT_EQ(s_centered, centered);
    EXPECT_TRUE(download_handler);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(s_download_handler, handler);
    ASSERT_TRUE(page_host);
    ASSERT_TRUE(s_page_host);
    // 8088 is a port page_host does not know, so the crossed function must give nullopt there, as
    // the original does.
    EXPECT_FALSE(s_page_host(8088));
    auto host = s_page_host(8091);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->id, "a1b2");
    EXPECT_EQ(host->name(), "Bench scope");
    EXPECT_EQ(host->page, "remote.html?hostNodeId=a1b2");
    ASSERT_TRUE(page_again);
    ASSERT_TRUE(s_page_again);
    EXPECT_EQ(s_page_again("remote.html?x"), "remote.html?x&again");
    // What the engine does not choose: the pages' background, and no clipboard (the main window asks
    // for it itself).
    EXPECT_EQ(s_background, page_background);
    EXPECT_FALSE(s_clipboard);
}

// A handler appears only when both the options ask for one and a factory is given. An empty
// std::function counts as no factory and is never called, so made stays 0 in three of the four
// cases.
TEST(WindowTranslation, TheDownloadHandlerOnlyWhereAsked) {
    struct Case {
        const char* what;
        bool asked;
        bool factory;
        int made;
        bool handler;
    } cases[] = {
        {"asked, with a factory", true, true, 1, true},
        {"asked, without a factory", true, false, 0, false},
        {"not asked, with a factory", false, true, 0, false},
        {"not asked, without a factory", false, false, 0, false},
    };
    for (const auto& c : cases) {
        session::WindowOptions options = every_field_set();
        options.download_handler = c.asked;
        int made = 0;
        std::function<std::shared_ptr<webview::DownloadHandler>()> factory;
        // The lambda holds made by reference. window_spec calls it within this iteration, so the
        // reference never outlives the loop variable.
        if (c.factory) factory = [&]() -> std::shared_ptr<webview::DownloadHandler> {
            ++made;
            return std::make_shared<NoDownloads>();
        };
        const auto crossed = window_spec(options, factory);
        EXPECT_EQ(made, c.made) << c.what;
        EXPECT_EQ(crossed.download_handler != nullptr, c.handler) << c.what;
    }
}

} // namespace
} // namespace zerny::shell
