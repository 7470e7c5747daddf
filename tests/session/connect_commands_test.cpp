// The connect commands around the connect sequence: opening the remote window (through a recording
// fake of the shell's windows), the recent-list prompt, the notice when the window fails, naming a
// new host, quick connect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_window_system.h"
#include "session/connect_commands.h"
#include "session/remote_window.h"
#include "session_lab.h"
#include "store/preferences.h"
#include "store/recent_connections.h"

namespace zerny::session {
namespace {

// The window openings the connect commands made: the remote window created, or pointed at a host.
std::vector<std::string> openings(zerny::test::FakeWindowSystem& windows) {
    std::vector<std::string> out;
    for (const auto& line : windows.log())
        if (line.rfind("create remote ", 0) == 0 || line.rfind("navigate remote ", 0) == 0) out.push_back(line);
    return out;
}

TEST(ConnectCommands, OpensTheWindowAndPromptsOnlyForANewHost) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = node_key_hex(host->node_id());
    zerny::test::FakeWindowSystem windows;
    const auto port = test::free_port_run();
    ASSERT_TRUE(lab.pool.run(connect_viewer(&windows, lab.controller, host->pairing_code(), port, std::nullopt)));
    ASSERT_TRUE(lab.pool.run(connect_viewer(&windows, lab.controller, host->pairing_code(), port, true)));
    // For the active host; the recent-list prompt only the first time.
    EXPECT_EQ(openings(windows), (std::vector<std::string>{"create remote " + remote_page_address(id, true),
                                                           "navigate remote " + remote_page_address(id, false)}));

    // autoOpenRemote false: no window, and the reply still shows the connected session.
    auto quiet = lab.pool.run(connect_viewer(&windows, lab.controller, host->pairing_code(), port, false));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(openings(windows).size(), 2u);
    EXPECT_NE(viewer_status_to_json(quiet.value()).find("\"phase\":\"connected\""), std::string::npos);
}

TEST(ConnectCommands, AWindowThatFailsToOpenBecomesANotice) {
    test::Lab lab;
    auto host = lab.start_host("host");
    zerny::test::FakeWindowSystem windows;
    windows.fail("create", "no display");
    auto reply = lab.pool.run(connect_viewer(&windows, lab.controller, host->pairing_code(), test::free_port_run(), std::nullopt));
    ASSERT_TRUE(reply) << reply.error().text();
    const std::string notice = "远程访问窗口未能自动打开：创建远程访问窗口失败: no display。可点击“打开远程页”重试。";
    auto status = lab.controller.current_status();
    EXPECT_EQ(status.phase, "connected");
    EXPECT_EQ(status.error, notice);
    EXPECT_EQ(status.detail.substr(status.detail.size() - notice.size() - 3), "；" + notice);
    EXPECT_EQ(viewer_status_to_json(reply.value()), viewer_status_to_json(status));
}

TEST(ConnectCommands, ANewHostTakesTheGivenName) {
    test::Lab lab;
    auto host = lab.start_host("host");
    auto status = lab.pool.run(run_connect_command(nullptr, lab.controller, host->pairing_code(), test::free_port_run(),
                                                   std::string("Lab scope"), false));
    ASSERT_TRUE(status) << status.error().text();
    auto prefs = store::load_viewer_preferences();
    ASSERT_EQ(prefs.recent_connections.size(), 1u);
    EXPECT_EQ(prefs.recent_connections[0].display_name, "Lab scope");
    // A known host keeps its name.
    ASSERT_TRUE(lab.pool.run(run_connect_command(nullptr, lab.controller, host->pairing_code(), test::free_port_run(),
                                                 std::string("Other"), false)));
    EXPECT_EQ(store::load_viewer_preferences().recent_connections[0].display_name, "Lab scope");
}

TEST(ConnectCommands, QuickConnectUsesTheLastPortAndAlwaysOpensTheWindow) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = node_key_hex(host->node_id());
    const auto port = test::free_port_run();
    ASSERT_TRUE(lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false)));
    lab.controller.disconnect_all();
    zerny::test::FakeWindowSystem windows;
    auto reply = lab.pool.run(connect_recent_viewer(&windows, lab.controller, id));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(test::log_has("connect_start attempt=2 preferred_port=Some(" + std::to_string(port) + ")"));
    EXPECT_EQ(openings(windows), std::vector<std::string>{"create remote " + remote_page_address(id, false)});
}

} // namespace
} // namespace zerny::session
