// The controller without a host: start state, cancel and disconnect without sessions, the decoding
// failures of a connect, and the diagnostics report and its export.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/base64url.h"
#include "common/ids.h"
#include "session/connect_commands.h"
#include "session/connect_sequence.h"
#include "session/controller.h"
#include "session/local_proxy.h"
#include "platform/p2p/endpoint.h"
#include "session_test_util.h"
#include "store/pairing_code.h"
#include "store/recent_connections.h"
#include "store/stored_config.h"
#include "test_env.h"
#include "wait.h"

namespace zerny::session {
namespace {

// A 64-hex-digit id with no host behind it, so every lookup by it finds no session; as a pairing
// code's device identity it passes the length check that "abc" fails below.
const std::string kHost = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets its own home, pool and controller. Members are destroyed in reverse order, so the
// controller goes first and the home, declared first, outlives it; config, recent connections and
// exported reports written during a test stay in that test's home.
class ControllerTest : public ::testing::Test {
protected:
    zerny::test::ScopedHome home;
    test::Pool pool;
    ViewerController controller{pool.executor()};
};

// Building the controller is enough to log viewer_start, and the expected line pins the buffer
// sizes: 256 KiB per QUIC stream, 2 MiB per QUIC connection, 64 KiB for a browser TCP send.
TEST_F(ControllerTest, StartState) {
    EXPECT_TRUE(test::log_has("viewer_start version=0.1.8 quic_stream_recv=262144 quic_connection_recv=2097152 "
                              "browser_tcp_send=65536"));
    EXPECT_EQ(controller.current_status(), initial_viewer_status());
    EXPECT_TRUE(controller.sessions().empty());
    EXPECT_FALSE(controller.active_host());
    EXPECT_FALSE(controller.active_session());
}

// With no attempt in progress, cancel reports false and writes nothing, not even the request line.
TEST_F(ControllerTest, CancelWithoutAttemptIsFalseAndSilent) {
    EXPECT_FALSE(controller.cancel_connect());
    EXPECT_FALSE(test::log_has_prefix("connect_cancel_requested"));
}

// Both disconnects log even when nothing is connected, and disconnect_all reports how many
// sessions it ended, here 0.
TEST_F(ControllerTest, DisconnectWithoutSessions) {
    controller.disconnect_host(kHost);
    EXPECT_TRUE(test::log_has("disconnect host_node_id=" + kHost));
    controller.disconnect_all();
    EXPECT_TRUE(test::log_has("disconnect_all count=0"));
    EXPECT_FALSE(controller.active_host());
}

// An unknown host yields an error result, not a default status, so callers must check it before
// reading a status.
TEST_F(ControllerTest, SessionStatusOfAnUnknownHost) {
    auto s = controller.session_status(kHost);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "该主机当前没有活动连接");
}

// With no active session the notice lands nowhere, and the shown status stays exactly the initial
// one.
TEST_F(ControllerTest, ReadyNoticeWithoutActiveSessionReachesNobody) {
    controller.set_ready_notice("x");
    EXPECT_EQ(controller.current_status(), initial_viewer_status());
}

// 32 bytes that are not an Ed25519 point.
std::string invalid_key_hex() {
    // Tries the 256 keys made of one repeated byte and returns the hex of the first that libsodium
    // does not accept as a point; any result other than 1 counts as invalid.
    NodeKey key{};
    for (int i = 0; i < 256; ++i) {
        key.fill(static_cast<std::uint8_t>(i));
        if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return node_key_hex(key);
    }
    return {};
}

TEST_F(ControllerTest, DecodingFailures) {
    // libsodium must be set up before invalid_key_hex runs while the cases array is built; 1 means
    // it was already set up, so only a negative result fails.
    ASSERT_GE(sodium_init(), 0);
    // rejected_line says whether the failure also writes a connect_rejected pairing_code_invalid
    // line; only the missing ZR1. prefix does, the later decoding errors log
    // connect_command_failed alone.
    struct Case {
        std::string code;
        std::string error;
        bool rejected_line;
    } cases[] = {
        {"hello", "配对码格式错误(应以 ZR1. 开头)", true},
        {store::make_pairing_code({kHost, {}, ""}), "配对码缺少访问凭据段", false},
        {store::make_pairing_code({"abc", {}, "secret"}), "配对码设备标识长度错误", false},
        {store::make_pairing_code({invalid_key_hex(), {}, "secret"}), "配对码设备标识无效: Cannot decompress Edwards point", false},
    };
    for (const auto& c : cases) {
        // No preferred port is passed, which the connect_start lines below show as None.
        auto reply = pool.run(connect_viewer(nullptr, controller, c.code, std::nullopt, std::nullopt));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), c.error);
        EXPECT_TRUE(test::log_has("connect_command_failed error=" + c.error));
        EXPECT_EQ(test::log_has("connect_rejected reason=pairing_code_invalid error=" + c.error), c.rejected_line);
        // Nothing of the attempt remains.
        EXPECT_EQ(controller.current_status(), initial_viewer_status());
        // False here means the failed attempt was unregistered, not left behind for a later
        // cancel.
        EXPECT_FALSE(controller.cancel_connect());
    }
    // The first attempt of the run has number 1; the port is written in its debug form.
    EXPECT_TRUE(test::log_has("connect_start attempt=1 preferred_port=None"));
    EXPECT_TRUE(test::log_has("connect_start attempt=4 preferred_port=None"));
    // No log line carries the credential.
    for (const auto& m : test::log_messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST_F(ControllerTest, DamagedCodeNeverEchoesItsCredential) {
    // Each payload breaks the JSON differently (unterminated string, text after the object,
    // trailing comma), and each holds the credential text.
    const char* payloads[] = {R"({"n":"abc","t":"secret-cred)", R"({"n":"abc","t":"secret-cred"} x)",
                              R"({"n":"abc","t":"secret-cred",)"};
    for (const char* json : payloads) {
        std::string text(json);
        // Encoding behind the ZR1. prefix gets each payload past the prefix check, so it fails
        // only while its content is parsed.
        std::string code = "ZR1." + base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        auto reply = pool.run(connect_viewer(nullptr, controller, code, std::nullopt, std::nullopt));
        ASSERT_FALSE(reply);
        // rfind at position 0 is a starts-with test: the message opens with the invalid-content
        // prefix.
        EXPECT_EQ(reply.error().text().rfind("配对码内容无效: ", 0), 0u) << reply.error().text();
        EXPECT_EQ(reply.error().text().find("secret"), std::string::npos) << reply.error().text();
    }
    for (const auto& m : test::log_messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

// Unlike connect_viewer, connect_host hands back the attempt's status record with the result.
// After the failure, the shown status keeps the attempt's connecting/validating stage until the
// caller clears it with that record.
TEST_F(ControllerTest, FailedAttemptKeepsItsRecordUntilTheCallerClearsIt) {
    auto outcome = pool.run(connect_host(controller, store::make_pairing_code({kHost, {}, ""}), 8088));
    ASSERT_FALSE(outcome.result);
    // The preferred port is logged in its debug form, Some(8088).
    EXPECT_TRUE(test::log_has("connect_start attempt=1 preferred_port=Some(8088)"));
    auto shown = controller.current_status();
    EXPECT_EQ(shown.phase, "connecting");
    EXPECT_EQ(shown.connectionStage, "validating");
    // Clearing with another record leaves it; with its own record it goes.
    controller.clear_attempt_status(make_shared_status(initial_viewer_status()));
    EXPECT_EQ(controller.current_status().connectionStage, "validating");
    controller.clear_attempt_status(outcome.attempt_status);
    EXPECT_EQ(controller.current_status(), initial_viewer_status());
}

// With no stored recent connection for the host, the lookup fails before any attempt is started.
// So neither connect_start nor connect_command_failed is logged.
TEST_F(ControllerTest, QuickConnectWithoutRecordStartsNothing) {
    auto reply = pool.run(connect_recent_viewer(nullptr, controller, kHost));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "未找到该最近连接记录");
    EXPECT_FALSE(test::log_has_prefix("connect_start"));
    EXPECT_FALSE(test::log_has_prefix("connect_command_failed"));
}

// Replaces the generatedAt value with T so reports compare exactly. The report must contain the
// field; otherwise substr at npos throws std::out_of_range.
std::string report_without_time(std::string report) {
    auto at = report.find("generatedAt: ");
    auto eol = report.find('\n', at);
    return report.substr(0, at) + "generatedAt: T" + report.substr(eol);
}

// A fresh home has no connection: absent fields print '-', the port is the default 8088, and an
// empty recent list is a single '-' with no newline after it.
TEST_F(ControllerTest, DiagnosticsReportOfAFreshProgram) {
    auto report = controller.diagnostics_report("0.1.8");
    EXPECT_EQ(report_without_time(report),
              "Zerny Viewer diagnostics\nversion: 0.1.8\ngeneratedAt: T\nphase: idle\nphaseLabel: 未连接\n"
              "message: 等待用户输入配对码。\ndetail: \nport: 8088\nproxyUrl: http://127.0.0.1:8088\n"
              "transportKind: -\ntransportDetail: -\nhostNodeId: -\nerror: -\nconfigPath: " +
                  store::viewer_config_path().string() +
                  "\ndefaultPort: 8088\nipv4Only: false\nrecentConnections:\n-");
}

TEST_F(ControllerTest, DiagnosticsReportListsRecentConnections) {
    std::string other(64, 'b');
    // Recent connections list newest first: other, remembered second, heads the list.
    store::remember_recent_connection(kHost, "ZR1.code-a", 8090);
    store::remember_recent_connection(other, "ZR1.code-b", 8091, std::string("中继"));
    auto report = controller.diagnostics_report("0.1.8");
    // 19 is the length of "recentConnections:\n".
    auto list = report.substr(report.find("recentConnections:\n") + 19);
    auto line = [](const std::string& id, int port) {
        return "- " + abbreviate_id(id) + " | port=" + std::to_string(port) + " | connectedAt=";
    };
    EXPECT_EQ(list.rfind(line(other, 8091), 0), 0u) << list;
    // Each entry is one line of abbreviated id, port, connect time and transport, and the next
    // entry follows the transport given for other.
    EXPECT_NE(list.find(" | transport=中继\n" + line(kHost, 8090)), std::string::npos) << list;
    // 14 is the length of " | transport=-": the entry remembered without a transport ends the
    // report with '-'.
    EXPECT_TRUE(list.size() > 14 && list.substr(list.size() - 14) == " | transport=-") << list;
    // The stored pairing codes are never written into the report.
    for (const auto& secret : {"code-a", "code-b"}) EXPECT_EQ(report.find(secret), std::string::npos);
}

TEST_F(ControllerTest, ExportWritesTheReport) {
    // The result is the written file's path, or an error when the folder or file cannot be made.
    auto path = controller.export_diagnostics("0.1.8");
    ASSERT_TRUE(path) << path.error().text();
    std::filesystem::path file(*path);
    EXPECT_EQ(file.parent_path(), *store::viewer_config_dir() / "diagnostics");
    EXPECT_EQ(file.filename().string().rfind("zerny-viewer-diagnostics-", 0), 0u);
    EXPECT_EQ(file.extension(), ".txt");
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.rfind("Zerny Viewer diagnostics\nversion: 0.1.8\n", 0), 0u);
    // The file ends with the '-' of the empty recent list, so nothing is added after the report.
    EXPECT_EQ(text.back(), '-');
}

TEST_F(ControllerTest, ExportFailsWhenTheFolderIsAFile) {
    // A regular file named diagnostics stands where the folder must be created.
    std::ofstream(*store::viewer_config_dir() / "diagnostics") << "x";
    auto path = controller.export_diagnostics("0.1.8");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().outermost(), "创建诊断目录失败");
    // Two messages: the outer context above and one underlying cause.
    EXPECT_EQ(path.error().messages().size(), 2u);
}

// The end of a run may find an attempt still waiting; its frame, destroyed with the pool after the
// controller has gone, is then the last holder of the controller's slots, and its own clean-up must
// not outlive them.
// A registration is one step: whoever reads meanwhile sees the host's old session or its new one,
// active either way, never the host without a session, a session not yet active or two of them.
TEST_F(ControllerTest, ARegistrationIsSeenWholeOrNotAtAll) {
    // Each round's status carries its round number as reconnectCount, so the last registration can
    // be told apart.
    auto session_for = [](std::uint32_t round) {
        ViewerSession session;
        auto status = initial_viewer_status();
        status.hostNodeId = kHost;
        status.reconnectCount = round;
        session.status_handle = make_shared_status(status);
        return session;
    };
    std::atomic<bool> done{false};
    std::atomic<int> half_seen{0}, reads{0};
    // Polls three separate reads while the main thread registers, and counts any read where the
    // host is not active, has no status, or has other than one session.
    std::thread reader([&] {
        while (!done.load()) {
            const auto all = controller.sessions();
            if (all.empty()) continue;  // before the first registration
            const auto active = controller.active_host();
            const auto status = controller.session_status(kHost);
            if (active != std::optional<std::string>(kHost) || !status || all.size() != 1) ++half_seen;
            ++reads;
        }
    });
    // Each round puts a new session of the host in place of its last one (a reconnect).
    constexpr std::uint32_t kRounds = 20000;
    // Each registration replaces the host's previous session, as a reconnect does.
    for (std::uint32_t round = 1; round <= kRounds; ++round) controller.register_session(kHost, session_for(round));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(half_seen.load(), 0) << "of " << reads.load() << " reads";
    // Both the shown status and the host's session status end on the last round, so the shown
    // status follows the latest registration.
    EXPECT_EQ(controller.current_status().reconnectCount, kRounds);
    EXPECT_EQ(controller.session_status(kHost)->reconnectCount, kRounds);
}

// The hour-long discovering pause keeps the spawned connect waiting. The block then ends the
// controller while the pool, declared before it, lives until the test's end with the detached
// frame still in it.
TEST(ControllerEnd, AnAttemptStillWaitingWhenTheRunEnds) {
    zerny::test::ScopedHome home;
    // Switches the LAN beacon off for this test only.
    zerny::test::ScopedEnv no_beacon("TUNNEL_LAN_BEACON", std::string("0"));
    SessionTiming timing;
    timing.discovering_pause = std::chrono::hours(1);
    test::Pool pool;
    {
        ViewerController controller(pool.executor(), timing);
        auto host = node_key_hex(p2p::SecretKey::generate().public_key());
        asio::co_spawn(pool.executor(),
                       connect_host(controller, store::make_pairing_code({host, {}, "secret"}), std::nullopt),
                       asio::detached);
        // The controller goes only once the attempt is in its discovering pause.
        ASSERT_TRUE(zerny::test::eventually([&] { return controller.current_status().connectionStage == "discovering"; }));
    }
}

} // namespace
} // namespace zerny::session

namespace zerny::session {
namespace {

// Whether someone else could take `port` on 127.0.0.1 now.
bool port_free(std::uint16_t port) {
    // Binds a fresh loopback socket to the port and closes it at once. Success means nothing held
    // the port; if socket fails, bind on -1 fails and the port counts as taken.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A session with nothing but its proxy's ports, held as the connect holds them; the listener
// itself goes at once, as the aborted listener task's does.
ViewerSession session_on_a_port(std::uint16_t& port) {
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back before the
    // probe is closed and the proxy binds it.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    auto listener = bind_local_proxy(ntohs(address.sin_port));
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function.
    EXPECT_TRUE(listener) << listener.error().text();
    ViewerSession session;
    auto status = initial_viewer_status();
    status.hostNodeId = kHost;
    session.status_handle = make_shared_status(status);
    // The chosen port goes back through the out-parameter for the caller's checks.
    port = listener->port;
    session.proxy_port = port;
    // The session owns the ports through proxy_ports; the listener is destroyed when this function
    // returns.
    session.proxy_ports = hold_proxy_ports(*listener);
    return session;
}

}  // namespace

// The watcher hears of every change with the proxies served then, and an ended session's port
// stays taken (nobody else can bind it) until the watcher says no view reaches it any more.
TEST_F(ControllerTest, AnEndedSessionsPortIsLetGoOnceTheViewsSaySo) {
    // told keeps every served list the watcher hears. While hold is false in_force runs at once;
    // while true it waits in pending until the test calls it.
    std::vector<std::vector<ServedProxy>> told;
    std::function<void()> pending;
    bool hold = false;
    controller.watch_sessions([&](std::vector<ServedProxy> served, std::function<void()> in_force) {
        told.push_back(std::move(served));
        if (hold) pending = std::move(in_force);
        else in_force();
    });
    // Installing the watcher calls it once at once with the current, empty, list.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].empty());

    std::uint16_t port = 0;
    controller.register_session(kHost, session_on_a_port(port));
    ASSERT_EQ(told.size(), 2u);
    ASSERT_EQ(told[1].size(), 1u);
    EXPECT_EQ(told[1][0].host_node_id, kHost);
    EXPECT_EQ(told[1][0].port, port);
    EXPECT_FALSE(port_free(port));

    hold = true;
    // Ending the session tells the watcher an empty list, but its port stays held until the held
    // in_force runs.
    controller.disconnect_host(kHost);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_TRUE(told[2].empty());
    EXPECT_FALSE(port_free(port)) << "the port went before the views let it go";
    ASSERT_TRUE(pending);
    pending();
    EXPECT_TRUE(port_free(port)) << "the port stayed taken after the views let it go";
}

// Without a watcher (the command-line viewer) an ended session's port goes with it.
TEST_F(ControllerTest, WithoutAWatcherAnEndedSessionsPortGoesAtOnce) {
    // disconnect_all alone frees the port, since no watcher holds it.
    std::uint16_t port = 0;
    controller.register_session(kHost, session_on_a_port(port));
    EXPECT_FALSE(port_free(port));
    controller.disconnect_all();
    EXPECT_TRUE(port_free(port));
}

}  // namespace zerny::session
