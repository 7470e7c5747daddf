// The items of a diagnostics run that come from the session's status snapshot, and the reply's JSON.
#include <gtest/gtest.h>

#include "session/diagnostics_checks.h"

namespace zerny::session {
namespace {

// Shown in the host item as its first 8 and last 6 digits: 01234567...abcdef.
const std::string host = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A healthy relay-connected status; each case below changes one field of it.
ViewerStatus connected() {
    ViewerStatus s;
    s.phase = "connected";
    s.port = 8088;
    s.proxyUrl = "http://127.0.0.1:8088";
    s.hostNodeId = host;
    s.transportKind = "中继";
    s.transportDetail = "http://10.0.0.1:3340/";
    return s;
}

TEST(DiagnosticsChecks, SnapshotItemsTable) {
    struct Case {
        const char* what;
        std::function<void(ViewerStatus&)> change;
        std::string requested;
        std::vector<DiagnosticCheck> items;
    };
    // The four snapshot items in their fixed order: session, proxy, host, path.
    const std::vector<DiagnosticCheck> healthy = {
        {"Viewer 会话", "ok", "已建立远程会话"},
        {"本地代理", "ok", "http://127.0.0.1:8088"},
        {"远程主机", "ok", "主机标识 01234567...abcdef"},
        {"传输路径", "ok", "中继 (http://10.0.0.1:3340/)"},
    };
    // The healthy list with item i replaced.
    auto with = [&](std::size_t i, DiagnosticCheck c) {
        auto items = healthy;
        items[i] = std::move(c);
        return items;
    };
    // The proxy item fails only without a port. The path item only warns when no kind is known
    // yet. A record without an identity shows the requested id as given, not abbreviated.
    const std::vector<Case> cases = {
        {"relay path", [](ViewerStatus&) {}, host, healthy},
        {"direct path", [](ViewerStatus& s) { s.transportKind = "P2P 直连"; s.transportDetail = "127.0.0.1:4433"; }, host,
         with(3, {"传输路径", "ok", "P2P 直连 (127.0.0.1:4433)"})},
        {"no path yet", [](ViewerStatus& s) { s.transportKind.reset(); s.transportDetail.reset(); }, host,
         with(3, {"传输路径", "warn", "等待 P2P 或中继路径建立"})},
        {"kind without detail", [](ViewerStatus& s) { s.transportDetail.reset(); }, host,
         with(3, {"传输路径", "ok", "中继 (路径尚未稳定)"})},
        {"port without address", [](ViewerStatus& s) { s.proxyUrl.reset(); }, host,
         with(1, {"本地代理", "ok", "没有可用的本地访问地址"})},
        {"address without port", [](ViewerStatus& s) { s.port.reset(); }, host,
         with(1, {"本地代理", "fail", "http://127.0.0.1:8088"})},
        {"no identity in the record: the requested one", [](ViewerStatus& s) { s.hostNodeId.reset(); }, "short-id",
         with(2, {"远程主机", "ok", "主机标识 short-id"})},
    };
    for (const auto& c : cases) {
        auto s = connected();
        c.change(s);
        EXPECT_EQ(session_snapshot_checks(s, c.requested), c.items) << c.what;
    }
}

TEST(DiagnosticsChecks, GatewayItemShowsOnlyTheOutermostMessage) {
    // An empty Status passes. On an error only the outermost context is shown, not its cause.
    EXPECT_EQ(gateway_check(Status{}), (DiagnosticCheck{"远程网关", "ok", "访问凭据有效，远程显微镜响应正常"}));
    EXPECT_EQ(gateway_check(Error("connection refused").context("连接主机失败")),
              (DiagnosticCheck{"远程网关", "fail", "连接主机失败"}));
}

TEST(DiagnosticsChecks, CompactJsonInOrder) {
    // Compact output with keys in name, status, detail order and the text unescaped; an empty list
    // is "[]".
    EXPECT_EQ(diagnostic_checks_to_json({{"Viewer 会话", "fail", "该主机当前没有活动连接"}}),
              "[{\"name\":\"Viewer 会话\",\"status\":\"fail\",\"detail\":\"该主机当前没有活动连接\"}]");
    EXPECT_EQ(diagnostic_checks_to_json({}), "[]");
}

}  // namespace
}  // namespace zerny::session
