// The status record: its JSON form, the idle record and the state changes the engine makes.
#include <gtest/gtest.h>

#include "session/viewer_status.h"
#include "store/stored_config.h"
#include "test_env.h"

namespace zerny::session {
namespace {

// Pins the idle record's JSON byte for byte: the fifteen keys in order, null for every absent
// optional, and 8088 in `port`, `proxyUrl` and `savedPort`.
TEST(ViewerStatus, IdleRecordJsonHasFifteenKeysInOrder) {
    zerny::test::ScopedHome home;
    EXPECT_EQ(viewer_status_to_json(initial_viewer_status()),
              R"({"phase":"idle","phaseLabel":"未连接","message":"等待用户输入配对码。","detail":"",)"
              R"("port":8088,"proxyUrl":"http://127.0.0.1:8088","transportKind":null,"transportDetail":null,)"
              R"("hostNodeId":null,"error":null,"savedPort":8088,"reconnectCount":0,"lastHealthCheck":null,)"
              R"("connectionStage":null,"connectionStartedAt":null})");
}

// A stored port of 9000 reaches only `savedPort`; `port` and `proxyUrl` keep 8088 until a session
// is ready.
TEST(ViewerStatus, IdleRecordFollowsStoredPortOnlyInSavedPort) {
    zerny::test::ScopedHome home;
    ASSERT_TRUE(store::save_default_port(9000).ok());
    auto s = initial_viewer_status();
    EXPECT_EQ(s.savedPort, 9000);
    EXPECT_EQ(s.port, 8088);
    EXPECT_EQ(s.proxyUrl, "http://127.0.0.1:8088");
}

// Runs `mark_connecting`, then `set_connect_stage`, then `mark_session_ready` on one shared
// status, checking a snapshot after each step.
TEST(ViewerStatus, ConnectSequenceRows) {
    zerny::test::ScopedHome home;
    auto status = make_shared_status(initial_viewer_status());
    mark_connecting(status);
    auto s = status->snapshot();
    EXPECT_EQ(s.phase, "connecting");
    EXPECT_EQ(s.phaseLabel, "正在连接");
    EXPECT_EQ(s.message, "正在验证连接码");
    EXPECT_EQ(s.detail, "正在读取显微镜地址和访问凭据。");
    EXPECT_EQ(s.connectionStage, "validating");
    ASSERT_TRUE(s.connectionStartedAt);
    // The start time must exceed 1700000000, so it is a clock reading and not zero.
    EXPECT_GT(*s.connectionStartedAt, 1700000000u);

    // Changing the stage rewrites the message and `connectionStage` but leaves the phase at
    // "connecting".
    set_connect_stage(status, "transport", "正在建立加密连接", "正在尝试 P2P 直连，必要时会自动使用中继。");
    s = status->snapshot();
    EXPECT_EQ(s.phase, "connecting");
    EXPECT_EQ(s.message, "正在建立加密连接");
    EXPECT_EQ(s.connectionStage, "transport");

    const std::string host(64, 'a');
    // Port 8090 is written to both `port` and `savedPort`, and the detail embeds the proxy URL and
    // the 131072 buffer size.
    mark_session_ready(status, "http://127.0.0.1:8090", 131072, 8090, host, 8090);
    s = status->snapshot();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.phaseLabel, "已连接");
    EXPECT_EQ(s.message, "远程访问已就绪。");
    EXPECT_EQ(s.detail, "本地代理已监听 http://127.0.0.1:8090，tcp_send_buffer=131072");
    EXPECT_EQ(s.port, 8090);
    EXPECT_EQ(s.savedPort, 8090);
    EXPECT_EQ(s.hostNodeId, host);
    EXPECT_EQ(s.connectionStage, "ready");
    EXPECT_TRUE(s.lastHealthCheck);
    EXPECT_FALSE(s.transportKind);  // until the path watcher's first look
}

// With an empty detail, the notice becomes the detail as it stands. With a detail present, the
// notice is appended after the full-width semicolon. Either way the notice also sets `error`, and
// the record turns to the connected phase.
TEST(ViewerStatus, ReadyNoticeJoinsDetailWithFullWidthSemicolon) {
    ViewerStatus s = initial_viewer_status();
    apply_ready_notice(s, "N");
    EXPECT_EQ(s.detail, "N");
    EXPECT_EQ(s.error, "N");
    s.detail = "D";
    apply_ready_notice(s, "N");
    EXPECT_EQ(s.detail, "D\xEF\xBC\x9BN");
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.message, "远程访问已就绪。");
}

// Cancelling returns the record to the idle phase with its own label, and clears both the stage
// and the error.
TEST(ViewerStatus, CancelledRowIsIdleWithItsOwnLabel) {
    ViewerStatus s = initial_viewer_status();
    s.connectionStage = "transport";
    s.error = "x";
    apply_cancelled(s);
    EXPECT_EQ(s.phase, "idle");
    EXPECT_EQ(s.phaseLabel, "已取消");
    EXPECT_EQ(s.message, "连接已取消。");
    EXPECT_EQ(s.detail, "可以重新输入连接码后再次连接。");
    EXPECT_FALSE(s.connectionStage);
    EXPECT_FALSE(s.error);
}

// The lone 0xff byte must appear in the JSON as the `\xEF\xBF\xBD` sequence rather than being
// copied raw.
TEST(ViewerStatus, InvalidUtf8InATextDoesNotBreakTheJson) {
    ViewerStatus s = initial_viewer_status();
    s.error = std::string("bad \xff byte");
    auto json = viewer_status_to_json(s);
    EXPECT_NE(json.find("\"error\":\"bad \xEF\xBF\xBD byte\""), std::string::npos);
}

// No description comes back for an empty snapshot, for one with no selected path id, or for one
// whose selected id 2 matches no entry. A selected relay gives its label with the relay URL, and a
// selected direct path gives its label with address:port.
TEST(DescribeTransportPath, Table) {
    using p2p::PathEntry;
    using p2p::PathSnapshot;
    asio::ip::udp::endpoint direct(asio::ip::make_address("192.168.1.20"), 8443);
    p2p::RelayUrl relay{"https://relay.example:443/"};
    struct Case {
        PathSnapshot snap;
        std::optional<std::pair<std::string, std::string>> want;
    } cases[] = {
        {PathSnapshot{}, std::nullopt},
        {PathSnapshot{{PathEntry{1, direct}}, std::nullopt}, std::nullopt},
        {PathSnapshot{{PathEntry{1, direct}}, 2}, std::nullopt},
        {PathSnapshot{{PathEntry{1, direct}, PathEntry{2, relay}}, 2}, std::pair<std::string, std::string>{"中继", relay.url}},
        {PathSnapshot{{PathEntry{1, direct}, PathEntry{2, relay}}, 1},
         std::pair<std::string, std::string>{"P2P 直连", "192.168.1.20:8443"}},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_transport_path(c.snap), c.want);
}

} // namespace
} // namespace zerny::session
