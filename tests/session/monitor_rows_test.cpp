// The status rows the connection monitor writes, and the path watcher's path text.
#include <gtest/gtest.h>

#include <limits>

#include "session/path_watcher.h"
#include "session/viewer_status.h"

namespace zerny::session {
namespace {

// Builds a status as a connected session would hold it, with every field set and a stale error, so
// each row's effect shows as a change from known values.
ViewerStatus connected_record() {
    ViewerStatus s;
    s.phase = "connected";
    s.phaseLabel = "已连接";
    s.message = "远程访问已就绪。";
    s.detail = "本地代理已监听 http://127.0.0.1:8088，tcp_send_buffer=65536";
    s.port = 8088;
    s.proxyUrl = "http://127.0.0.1:8088";
    s.transportKind = "P2P 直连";
    s.transportDetail = "127.0.0.1:4433";
    s.connectionStage = "ready";
    s.error = "an earlier notice";
    return s;
}

// One loss is walked through a failed attempt to a restoration on the same record, so each step's
// expectations rest on what the step before left.
TEST(MonitorRows, LostThenFailedThenRestored) {
    auto s = connected_record();
    apply_connection_lost(s);
    EXPECT_EQ(s.phase, "reconnecting");
    EXPECT_EQ(s.phaseLabel, "正在恢复连接");
    EXPECT_EQ(s.message, "远程连接已中断，正在自动恢复。");
    EXPECT_EQ(s.detail, "正在重新连接远程显微镜，请稍候。");
    EXPECT_EQ(s.error, std::nullopt);

    // A failed reconnect keeps the phase and message of the loss row, and puts the failure text
    // both inside the detail sentence and in error.
    apply_reconnect_failed(s, "远程网关健康检查超时");
    EXPECT_EQ(s.phase, "reconnecting");
    EXPECT_EQ(s.message, "远程连接已中断，正在自动恢复。");
    EXPECT_EQ(s.detail, "恢复连接失败：远程网关健康检查超时，将继续重试。");
    EXPECT_EQ(s.error, "远程网关健康检查超时");

    // Restoring clears the error the failure set and counts itself: reconnectCount reads 1 after
    // this single restoration.
    apply_connection_restored(s);
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.phaseLabel, "已连接");
    EXPECT_EQ(s.message, "远程访问已恢复。");
    EXPECT_EQ(s.detail, "远程连接已自动恢复，可以继续使用。");
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.reconnectCount, 1u);
    EXPECT_TRUE(s.lastHealthCheck.has_value());
    // Untouched by every row.
    EXPECT_EQ(s.connectionStage, "ready");
    EXPECT_EQ(s.port, 8088);
    EXPECT_EQ(s.proxyUrl, "http://127.0.0.1:8088");
    EXPECT_EQ(s.transportKind, "P2P 直连");
    EXPECT_EQ(s.transportDetail, "127.0.0.1:4433");
}

// At the uint32 maximum a restoration must leave the count there instead of wrapping it round to
// 0.
TEST(MonitorRows, ReconnectCountStaysAtItsMaximum) {
    auto s = connected_record();
    s.reconnectCount = std::numeric_limits<std::uint32_t>::max();
    apply_connection_restored(s);
    EXPECT_EQ(s.reconnectCount, std::numeric_limits<std::uint32_t>::max());
}

// The path text is the kind followed by the detail in parentheses, even when the detail is empty;
// no path at all gives a fixed placeholder.
TEST(PathText, KindAndDetailOrUnknown) {
    EXPECT_EQ(transport_path_text(std::pair<std::string, std::string>{"中继", "http://10.0.0.1:3340/"}),
              "中继 (http://10.0.0.1:3340/)");
    EXPECT_EQ(transport_path_text(std::pair<std::string, std::string>{"P2P 直连", "127.0.0.1:4433"}),
              "P2P 直连 (127.0.0.1:4433)");
    EXPECT_EQ(transport_path_text(std::pair<std::string, std::string>{"其他", ""}), "其他 ()");
    EXPECT_EQ(transport_path_text(std::nullopt), "未知(路径尚未建立)");
}

}  // namespace
}  // namespace zerny::session
