// The connect commands around the connect sequence: opening the remote window (through a recording
// opener), the recent-list prompt, the notice when the window fails, naming a new host, quick connect.
#include <gtest/gtest.h>

#include <mutex>

#include "session/connect_commands.h"
#include "session_lab.h"
#include "store/preferences.h"
#include "store/recent_connections.h"

namespace zerny::session {
namespace {

class RecordingOpener : public RemoteWindowOpener {
public:
    asio::awaitable<Status> open_remote_window(ViewerController& controller, bool prompt_recent) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({controller.active_host().value_or(""), prompt_recent});
        if (failure_) co_return *failure_;
        co_return Ok{};
    }
    struct Call {
        std::string active_host;
        bool prompt_recent;
    };
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::optional<Error> failure_;

private:
    std::mutex mutex_;
    std::vector<Call> calls_;
};

TEST(ConnectCommands, OpensTheWindowAndPromptsOnlyForANewHost) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = node_key_hex(host->node_id());
    RecordingOpener opener;
    const auto port = test::free_port_run();
    ASSERT_TRUE(lab.pool.run(connect_viewer(&opener, lab.controller, host->pairing_code(), port, std::nullopt)));
    ASSERT_TRUE(lab.pool.run(connect_viewer(&opener, lab.controller, host->pairing_code(), port, true)));
    auto calls = opener.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].active_host, id);
    EXPECT_TRUE(calls[0].prompt_recent);
    EXPECT_FALSE(calls[1].prompt_recent);

    // autoOpenRemote false: no window, and the reply still shows the connected session.
    auto quiet = lab.pool.run(connect_viewer(&opener, lab.controller, host->pairing_code(), port, false));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(opener.calls().size(), 2u);
    EXPECT_NE(quiet.value().find("\"phase\":\"connected\""), std::string::npos);
}

TEST(ConnectCommands, AWindowThatFailsToOpenBecomesANotice) {
    test::Lab lab;
    auto host = lab.start_host("host");
    RecordingOpener opener;
    opener.failure_ = Error("no display").context("创建远程访问窗口失败");
    auto reply = lab.pool.run(connect_viewer(&opener, lab.controller, host->pairing_code(), test::free_port_run(), std::nullopt));
    ASSERT_TRUE(reply) << reply.error().text();
    const std::string notice = "远程访问窗口未能自动打开：创建远程访问窗口失败: no display。可点击“打开远程页”重试。";
    auto status = lab.controller.current_status();
    EXPECT_EQ(status.phase, "connected");
    EXPECT_EQ(status.error, notice);
    EXPECT_EQ(status.detail.substr(status.detail.size() - notice.size() - 3), "；" + notice);
    EXPECT_EQ(reply.value(), viewer_status_to_json(status));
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
    RecordingOpener opener;
    auto reply = lab.pool.run(connect_recent_viewer(&opener, lab.controller, id));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(test::log_has("connect_start attempt=2 preferred_port=Some(" + std::to_string(port) + ")"));
    auto calls = opener.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].prompt_recent);
}

} // namespace
} // namespace zerny::session
