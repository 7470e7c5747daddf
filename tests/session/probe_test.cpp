// The session probe (`check_viewer_connection`), the diagnostics run and the remote window for a
// live session, over real QUIC against the host simulator through a loopback relay.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_window_system.h"
#include "session/connect_commands.h"
#include "session/diagnostics_checks.h"
#include "session/probe.h"
#include "session/remote_window.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;
using test::roomy_timing;
using test::host_id;

using host_sim::AuthMode;

using zerny::test::eventually;

// Turns the diagnostics JSON array into DiagnosticCheck values in their order, so whole checks can
// be compared; a missing name, status or detail makes at() throw.
std::vector<DiagnosticCheck> parse_checks(const std::string& json) {
    std::vector<DiagnosticCheck> out;
    for (const auto& item : nlohmann::json::parse(json))
        out.push_back({item.at("name"), item.at("status"), item.at("detail")});
    return out;
}

class Probe : public test::LiveSessionTest {
protected:
    // Runs the diagnostics for id on the lab's pool and returns its JSON text unchanged.
    std::string diagnostics(const std::string& id) {
        return lab_.pool.run(run_viewer_diagnostics(lab_.controller, id));
    }
};

// Ids that differ from the live one only in content, case or a leading space must each miss, so
// the session lookup matches the id exactly.
TEST_F(Probe, NoSession) {
    connect();
    std::string upper = id_;
    // Upper-casing the id gives a string that a lookup ignoring case would still accept.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto lines_before = test::log_messages().size();
    for (const std::string& id : {std::string(64, 'a'), upper, " " + id_}) {
        auto r = lab_.pool.run(check_viewer_connection(lab_.controller, id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "该主机当前没有活动连接");
        // A missing session gives a single failing check, where a live one gives five.
        EXPECT_EQ(diagnostics(id),
                  "[{\"name\":\"Viewer 会话\",\"status\":\"fail\",\"detail\":\"该主机当前没有活动连接\"}]");
    }
    // The log length is unchanged, so neither a failed probe nor a diagnostics run for an unknown
    // id writes a line.
    EXPECT_EQ(test::log_messages().size(), lines_before);
}

TEST_F(Probe, HealthyHost) {
    connect();
    // A notice set beforehand must be gone from error after a successful probe.
    lab_.controller.set_ready_notice("an old notice");
    const auto before = test::log_messages().size();
    auto r = lab_.pool.run(check_viewer_connection(lab_.controller, id_));
    ASSERT_TRUE(r) << r.error().text();
    auto status = lab_.controller.session_status(id_).value();
    // On success the probe's reply is exactly the status JSON as read after the probe.
    EXPECT_EQ(r.value(), viewer_status_to_json(status));
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_TRUE(status.lastHealthCheck.has_value());
    EXPECT_EQ(status.phase, "connected");
    // An admitted connection: no dial, no authentication, only the health line.
    auto lines = test::log_messages();
    // Only lines written after the probe began are looked at.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    std::vector<std::string> probe_lines;
    for (const auto& m : lines)
        for (const char* p : {"transport_connect", "auth_", "health_check_"})
            if (m.rfind(p, 0) == 0) probe_lines.push_back(m);
    // Exactly one line of these families: a dial or an authentication would add more.
    ASSERT_EQ(probe_lines.size(), 1u) << ::testing::PrintToString(probe_lines);
    EXPECT_EQ(probe_lines[0].rfind("health_check_succeeded host_node_id=" + id_ + " response_bytes=", 0), 0u);

    auto checks = parse_checks(diagnostics(id_));
    // Five checks in a fixed order: session, local proxy, remote host, transport path, gateway.
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[0], (DiagnosticCheck{"Viewer 会话", "ok", "已建立远程会话"}));
    EXPECT_EQ(checks[1], (DiagnosticCheck{"本地代理", "ok", "http://127.0.0.1:" + std::to_string(port_)}));
    EXPECT_EQ(checks[2], (DiagnosticCheck{"远程主机", "ok", "主机标识 " + abbreviate_id(id_)}));
    EXPECT_EQ(checks[3].name, "传输路径");  // "warn" until the path watcher's first look, then "ok"
    EXPECT_EQ(checks[4], (DiagnosticCheck{"远程网关", "ok", "访问凭据有效，远程显微镜响应正常"}));
}

TEST_F(Probe, RefusedCredential) {
    connect();
    host_->set_auth_mode(AuthMode::refuse);
    // Waiting for connection_lost makes sure the probe below cannot reuse the old, already
    // admitted connection and must authenticate under the refusing mode.
    host_->drop_all_connections();  // the next connection must authenticate again
    ASSERT_TRUE(eventually([&] { return test::log_has_prefix("connection_lost host_node_id=" + id_); }));
    auto r = lab_.pool.run(check_viewer_connection(lab_.controller, id_));
    ASSERT_FALSE(r);
    // The refusal reaches the probe as its error text, and the fifth check as a failure with the
    // same sentence.
    EXPECT_EQ(r.error().text(), "主机拒绝了访问(配对码无效/已吊销/已过期)");
    EXPECT_TRUE(test::log_has("auth_failed host_node_id=" + id_ + " reply=8101"));
    auto checks = parse_checks(diagnostics(id_));
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[4], (DiagnosticCheck{"远程网关", "fail", "主机拒绝了访问(配对码无效/已吊销/已过期)"}));
}

TEST_F(Probe, RefusedDialShowsTheWholeChainHereAndOnlyTheSentenceInDiagnostics) {
    connect();
    // The host's key is now served by an impostor at a direct address, while the real host is gone:
    // the dial reaches only a peer that cannot prove the key.
    auto impostor_config = host_sim::HostSimConfig{};
    impostor_config.key_file = lab_.home.root() / "impostor.key";
    impostor_config.ipv4_only = true;
    impostor_config.beacon_target = std::nullopt;
    auto impostor = lab_.pool.run(host_sim::HostSim::start(lab_.pool.executor(), impostor_config));
    ASSERT_TRUE(impostor) << impostor.error().text();
    auto refs = lab_.controller.session_refs(id_);
    ASSERT_TRUE(refs);
    // The tunnel's address is edited in place; clearing it first leaves the impostor's loopback
    // port as the only place left to dial.
    refs->tunnel->update_host_address([&](HostAddress& a) {
        a.addresses.clear();
        a.add(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), impostor.value()->port()));
    });
    // Stopping the real host only after the address change means every redial goes to the
    // impostor.
    host_->stop();
    ASSERT_TRUE(eventually([&] { return test::log_has_prefix("connection_lost host_node_id=" + id_); }, 60s));

    auto r = lab_.pool.run(check_viewer_connection(lab_.controller, id_));
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    // The probe's error starts with a fixed sentence and carries more after it, while the fifth
    // check below shows the sentence alone without that tail.
    EXPECT_EQ(text.rfind("连接主机失败: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("连接主机失败: ").size());
    auto checks = parse_checks(diagnostics(id_));
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[4], (DiagnosticCheck{"远程网关", "fail", "连接主机失败"}));
    impostor.value()->stop();
}

TEST_F(Probe, RemoteWindowOpensForTheLiveSession) {
    connect();
    zerny::test::FakeWindowSystem windows;
    // Passing true asks for the recent-list prompt, which appears as promptRecent=1 in the page.
    ASSERT_TRUE(open_remote_window_for_active_host(lab_.controller, windows, true));
    auto w = windows.window("remote");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options().page, "remote.html?hostNodeId=" + id_ + "&promptRecent=1");
    EXPECT_EQ(w->options().title, "Zerny Viewer - " + abbreviate_id(id_));
    // The page command never offers the recent-list prompt, and reuses the window.
    ASSERT_TRUE(open_remote_window_for_host(lab_.controller, windows, id_));
    // Entry 2 of the fake's log is a navigate of the window named remote, so the open for the host
    // reused that window instead of creating another.
    EXPECT_EQ(windows.log().at(2), "navigate remote remote.html?hostNodeId=" + id_ + "&promptRecent=0");
}

TEST_F(Probe, ConnectCommandOpensTheWindowAndAFailureBecomesANotice) {
    // The session is set up here without connect() so that the fake window system, whose create is
    // made to fail, can be passed to the connect.
    host_ = lab_.start_host("host");
    id_ = host_id(*host_);
    zerny::test::FakeWindowSystem windows;
    windows.fail("create");
    auto reply = lab_.pool.run(connect_viewer(&windows, lab_.controller, host_->pairing_code(), test::free_port_run(), std::nullopt));
    // A window failure does not fail the connect: the reply succeeds and the failure lands in
    // error as a notice.
    ASSERT_TRUE(reply) << reply.error().text();
    auto s = lab_.controller.session_status(id_).value();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.error, "远程访问窗口未能自动打开：创建远程访问窗口失败: fake create failed。可点击“打开远程页”重试。");
    // The first window call was the create attempt with the prompt asked for; it failed, but its
    // log entry remains.
    EXPECT_EQ(windows.log().at(0).rfind("create remote remote.html?hostNodeId=" + id_ + "&promptRecent=1", 0), 0u);
}

}  // namespace
}  // namespace zerny::session
