// The connect sequence end to end over real QUIC against the host simulator (through a loopback
// relay): the happy path through the proxy, every failing stage, cancellation, superseding, the same
// host twice, the port range, many browser connections at once, and the proxy's Host check.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "session/connect_commands.h"
#include "session/data_path.h"
#include "session_lab.h"
#include "common/base64url.h"
#include "store/pairing_code.h"
#include "store/preferences.h"
#include "store/stored_config.h"

namespace zerny::session {
namespace {

using host_sim::AuthMode;
using host_sim::HealthMode;
using namespace std::chrono_literals;
using test::host_id;


// Scans every log line captured so far for the credential as a plain substring, and prints any
// line that holds it. Tests call it last so it covers every line their connect wrote.
void expect_credential_never_logged(const std::string& credential) {
    for (const auto& m : test::log_messages()) EXPECT_EQ(m.find(credential), std::string::npos) << m;
}

TEST(ConnectIntegration, HappyPathThroughTheProxy) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = host_id(*host);
    // A result of 0 means no port was found, so the test stops before it connects with a
    // meaningless port.
    const std::uint16_t port = test::free_port_run();
    ASSERT_NE(port, 0);

    // lab.pool.run drives the connect coroutine to its end and hands back its Result, so every
    // check below sees the finished attempt.
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false));
    ASSERT_TRUE(reply) << reply.error().text();
    auto status = lab.controller.current_status();
    // Comparing the JSON forms checks every field of the reply against the controller's status,
    // not just the fields checked one by one below.
    EXPECT_EQ(viewer_status_to_json(reply.value()), viewer_status_to_json(status));
    EXPECT_EQ(status.phase, "connected");
    EXPECT_EQ(status.connectionStage, "ready");
    EXPECT_EQ(status.port, port);
    EXPECT_EQ(status.proxyUrl, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(status.hostNodeId, id);
    EXPECT_EQ(status.savedPort, port);
    EXPECT_EQ(lab.controller.active_host(), id);
    ASSERT_EQ(lab.controller.sessions().size(), 1u);

    // The connect's log lines, in order.
    auto lines = test::log_messages_starting({"connect_", "endpoint_build", "transport_", "auth_", "health_check_"});
    // These lines carry no variable text, so they can be matched exactly. The lines after them end
    // in values that vary and are matched by prefix further down.
    std::vector<std::string> want = {
        "connect_start attempt=1 preferred_port=Some(" + std::to_string(port) + ")",
        "connect_stage stage=initializing",
        "endpoint_build ipv4_only=false",
        "connect_target host_node_id=" + id,
        "connect_stage stage=discovering",
        "connect_stage stage=transport",
        "transport_connect_start host_node_id=" + id,
        "transport_connected host_node_id=" + id,
        "connect_stage stage=authenticating",
        "auth_succeeded host_node_id=" + id,
        "connect_stage stage=health_check",
    };
    // Three more lines must follow the fixed ones: health_check_succeeded, the local_proxy stage
    // and connect_ready. With 11 fixed lines, at least 14 are needed.
    ASSERT_GE(lines.size(), want.size() + 3);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
    // rfind(prefix, 0) == 0 is a starts-with test; the response_bytes value depends on the host's
    // reply.
    EXPECT_EQ(lines[want.size()].rfind("health_check_succeeded host_node_id=" + id + " response_bytes=", 0), 0u);
    EXPECT_EQ(lines[want.size() + 1], "connect_stage stage=local_proxy");
    // Each path of the dial, told as the dial ended: between its start and its end.
    auto dial = test::log_messages_starting({"transport_connect", "dial_attempt "});
    ASSERT_GE(dial.size(), 3u) << ::testing::PrintToString(dial);
    EXPECT_EQ(dial.front(), "transport_connect_start host_node_id=" + id);
    EXPECT_EQ(dial.back(), "transport_connected host_node_id=" + id);
    std::size_t won = 0;
    // Only the lines between the first and the last are checked. Each must be a dial_attempt for
    // this host, and exactly one of them may report the winning path.
    for (std::size_t i = 1; i + 1 < dial.size(); ++i) {
        EXPECT_EQ(dial[i].rfind("dial_attempt host_node_id=" + id + " path=", 0), 0u) << dial[i];
        if (dial[i].find(" state=won elapsed_ms=") != std::string::npos) ++won;
    }
    EXPECT_EQ(won, 1u) << ::testing::PrintToString(dial);
    // connect_ready comes last. It names the requested and the bound port, which are the same here
    // because the requested port was free, and ends in a buffer size that varies.
    EXPECT_EQ(lines[want.size() + 2].rfind("connect_ready host_node_id=" + id + " requested_port=" +
                                               std::to_string(port) + " port=" + std::to_string(port) +
                                               " tcp_send_buffer=",
                                           0),
              0u);

    // The host is remembered and its port is the new default.
    auto prefs = store::load_viewer_preferences();
    ASSERT_EQ(prefs.recent_connections.size(), 1u);
    EXPECT_EQ(prefs.recent_connections[0].host_node_id, id);
    EXPECT_EQ(prefs.recent_connections[0].last_port, port);
    EXPECT_TRUE(prefs.recent_connections[0].quick_connect_available);
    EXPECT_EQ(prefs.default_port, port);

    // Bytes through the proxy arrive as the host sent them.
    const std::size_t size = 3 * 1024 * 1024 + 17;
    auto exchange = test::tcp_exchange(port, test::get_request(port, "/downloads/tasks/1/file?size=" + std::to_string(size)));
    ASSERT_TRUE(exchange.connected);
    EXPECT_EQ(exchange.reply.rfind("HTTP/1.1 200", 0), 0u) << exchange.reply.substr(0, 200);
    auto body = test::reply_body(exchange.reply);
    ASSERT_TRUE(body);
    // The simulator fills the body with a pattern that depends on its length. A byte lost,
    // repeated or reordered anywhere in the proxy path makes this check fail.
    EXPECT_TRUE(test::is_download_pattern(*body, size));

    // Disconnecting closes the connection with code 1 and frees the port.
    lab.controller.disconnect_host(id);
    EXPECT_FALSE(lab.controller.active_host());
    EXPECT_EQ(lab.controller.current_status(), initial_viewer_status());
    // The close reaches the host asynchronously, so this polls for up to 1500 × 10 ms = 15 s
    // before checking what the host saw.
    for (int i = 0; i < 1500 && host->viewer_closes().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto closes = host->viewer_closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].info.code, 1u);
    EXPECT_EQ(closes[0].info.reason, "viewer disconnect");
    // Rebinding proves the listener let go of the port. Each try binds again and keeps the result
    // only if it succeeded on this exact port; up to 200 tries 10 ms apart allow about 2 s for the
    // release.
    std::optional<Result<LocalProxyListener>> rebound;
    for (int i = 0; i < 200; ++i) {
        rebound.emplace(bind_local_proxy(port));
        if (*rebound && (*rebound)->port == port) break;
        rebound.reset();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(rebound);

    expect_credential_never_logged(host->credential());
}

TEST(ConnectIntegration, FailureStages) {
    struct Case {
        const char* name;
        AuthMode auth;
        HealthMode health;
        bool succeeds;
        const char* stage;  // of the connect_failed line
        std::string error;  // the whole reply text; empty: only checked not to be empty
        bool auth_failed_line;
    } cases[] = {
        {"refused credential", AuthMode::refuse, HealthMode::ok, false, "authentication",
         "主机拒绝了访问(配对码无效/已吊销/已过期)", true},
        {"one byte and end", AuthMode::one_byte, HealthMode::ok, false, "authentication", "", false},
        {"health 503", AuthMode::normal, HealthMode::unavailable, true, nullptr, "", false},
        {"health 70000 bytes", AuthMode::normal, HealthMode::endless_head, true, nullptr, "", false},
        {"health HTTP then end", AuthMode::normal, HealthMode::bare_http, false, "health_check",
         "远程显微镜暂时无法访问，请确认显微镜端已开启远程访问并保持在线，然后重试", false},
        {"health silent", AuthMode::normal, HealthMode::silent, false, "health_check", "远程网关健康检查超时", false},
    };
    // Each case builds its own Lab, so the log capture, the controller and the stored preferences
    // start empty. That is what lets each case expect exactly one connect_failed line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Lab lab;
        // The two modes set how the host simulator answers authentication and the health check.
        auto host = lab.start_host("host", c.auth, c.health);
        const std::string id = host_id(*host);
        const std::uint16_t port = test::free_port_run();
        auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false));
        // A 503 and a 70000-byte head both still count as a reachable host and end connected. Only
        // a bare HTTP reply or silence fails the health_check stage.
        if (c.succeeds) {
            ASSERT_TRUE(reply) << reply.error().text();
            EXPECT_EQ(lab.controller.current_status().phase, "connected");
            continue;
        }
        ASSERT_FALSE(reply);
        const std::string text = reply.error().text();
        // An empty expected error means the wording is not pinned. Such a reply is only required
        // to have some text.
        if (!c.error.empty()) {
            EXPECT_EQ(text, c.error);
        }
        EXPECT_FALSE(text.empty());
        auto failed = test::log_messages_starting({"connect_failed "});
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].rfind("connect_failed host_node_id=" + id + " stage=" + c.stage + " error=", 0), 0u)
            << failed[0];
        // The command layer logs the same text the caller receives, so the reply and the log
        // cannot drift apart.
        EXPECT_TRUE(test::log_has("connect_command_failed error=" + text));
        // Only a host that refuses the credential produces the auth_failed line. A host that sends
        // one byte and ends fails authentication without writing that line.
        EXPECT_EQ(test::log_has("auth_failed host_node_id=" + id + " reply=8101"), c.auth_failed_line);
        // A failed connect leaves nothing behind.
        EXPECT_EQ(lab.controller.current_status(), initial_viewer_status());
        EXPECT_TRUE(lab.controller.sessions().empty());
        EXPECT_TRUE(store::load_viewer_preferences().recent_connections.empty());
        // The saved port still reads 8088, so a failed attempt saved nothing.
        EXPECT_EQ(store::load_saved_port(), 8088);
        expect_credential_never_logged(host->credential());
    }
}

TEST(ConnectIntegration, WrongCredentialInTheCodeIsRefused) {
    test::Lab lab;
    auto host = lab.start_host("host");
    // The code carries the real host id and relay, so the dial and the transport succeed and only
    // the credential is wrong.
    auto code = store::make_pairing_code({host_id(*host), {lab.relay_url}, "not-the-credential"});
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, code, test::free_port_run(), false));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "主机拒绝了访问(配对码无效/已吊销/已过期)");
    EXPECT_TRUE(test::log_has("auth_failed host_node_id=" + host_id(*host) + " reply=8101"));
    // The wrong credential from the code must not show up in the log either, whether or not the
    // host accepted it.
    expect_credential_never_logged("not-the-credential");
}

TEST(ConnectIntegration, WritesThatFailAfterAConnectAreLogged) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = host_id(*host);
    // The configuration file cannot be replaced and the protection key is damaged.
    std::filesystem::create_directories(store::viewer_config_path());
    std::filesystem::create_directories(lab.home.root() / "data" / "Zerny Viewer");
    // A five-byte key file makes protecting the pairing code fail.
    std::ofstream(lab.home.root() / "data" / "Zerny Viewer" / "user-protection.key") << "short";
    const std::uint16_t port = test::free_port_run();
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false));
    // All three writes fail after the connect succeeds. The attempt still counts as connected, and
    // each failure is only logged.
    ASSERT_TRUE(reply) << reply.error().text();  // the connect stands
    EXPECT_EQ(lab.controller.current_status().phase, "connected");
    EXPECT_TRUE(test::log_has_prefix("default_port_save_failed port=" + std::to_string(port) + " error=保存配置失败: "));
    EXPECT_TRUE(test::log_has_prefix("recent_connection_save_failed host_node_id=" + id + " error=保存配置失败: "));
    EXPECT_TRUE(test::log_has_prefix("pairing_code_protect_failed host_node_id=" + id +
                                     " error=Windows 凭据保护失败: the protection key "));
    lab.controller.disconnect_host(id);
    expect_credential_never_logged(host->credential());
}

TEST(ConnectIntegration, ADamagedCodeCannotWriteLogLines) {
    test::Lab lab;
    // Each payload places a newline followed by text shaped like a log line inside a field, or
    // puts a value of the wrong JSON type where text would go.
    const std::string payloads[] = {
        R"({"n":")" + std::string(64, 'a') + R"(","r":"x\n[unix.1.000] connect_ready host_node_id=forged"})",
        R"({"n":"x","r":[],"t":["s3cret\n[unix.1.000] connect_ready host_node_id=forged"]})",
        R"({"n":["s3cret"],"r":[]})",
    };
    for (const auto& json : payloads) {
        // The code is the prefix followed by the base64url of the raw JSON, so the payload reaches
        // the pairing-code parser byte for byte.
        auto code = "ZR1." + base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
        // std::nullopt requests no particular port, so nothing here depends on a free port.
        auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, code, std::nullopt, false));
        ASSERT_FALSE(reply);
        // An error text without a newline cannot begin a second log line when it is logged.
        EXPECT_EQ(reply.error().text().find('\n'), std::string::npos) << reply.error().text();
    }
    // No logged line may start with connect_ready or carry the planted words, which shows the
    // payload's text never reached the log.
    for (const auto& m : test::log_messages()) {
        EXPECT_EQ(m.rfind("connect_ready", 0), std::string::npos) << m;
        EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
        EXPECT_EQ(m.find("forged"), std::string::npos) << m;
    }
}

TEST(ConnectIntegration, RefusedProtocolFailsTheTransport) {
    test::Lab lab;
    // A node that accepts only another protocol.
    p2p::EndpointOptions options;
    // A fresh key gives the node an id that the pairing code can name below.
    options.secret_key = p2p::SecretKey::generate();
    // The node accepts only this protocol, so the viewer's dial fails at the protocol check and
    // never reaches authentication.
    options.accept_protocols = {"other-protocol/1"};
    options.home_relays = {p2p::RelayUrl{lab.relay_url}};
    // Binding the loopback address on port 0 lets the system pick a free port, so the node is
    // reachable through the relay without clashing with other tests.
    options.bindings = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    const std::string id = node_key_hex(options.secret_key->public_key());
    auto other = lab.pool.run(p2p::Endpoint::bind(lab.pool.executor(), options));
    ASSERT_TRUE(other) << other.error().text();

    auto code = store::make_pairing_code({id, {lab.relay_url}, "secret"});
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, code, test::free_port_run(), false));
    ASSERT_FALSE(reply);
    // The reply carries the whole chain: the program's sentence over the refusal.
    EXPECT_EQ(reply.error().text().rfind("连接主机失败: ", 0), 0u) << reply.error().text();
    EXPECT_TRUE(test::log_has("connect_failed host_node_id=" + id + " stage=transport error=连接主机失败"));
    // The log says why the path lost, and nothing of the code.
    const std::string refused = "dial_attempt host_node_id=" + id + " path=" + lab.relay_url + " state=failed elapsed_ms=";
    auto told = test::log_messages_starting({refused});
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(test::log_messages());
    // TLS alert 120 is no_application_protocol, which is the alert sent when no offered ALPN
    // protocol is accepted.
    EXPECT_NE(told[0].find(" error=the peer refused the handshake: TLS alert 120"), std::string::npos) << told[0];
    expect_credential_never_logged("secret");
    expect_credential_never_logged(code);
    // The node is closed by hand because nothing else owns it.
    other.value()->close();
}

TEST(ConnectIntegration, UnreachableHostHitsTheDialLimit) {
    auto timing = test::quick_timing();
    // With a 1 s dial limit, the dial to a key that no node holds fails quickly instead of waiting
    // out the default limit.
    timing.dial_limit = 1s;
    test::Lab lab(timing);
    auto nobody = p2p::SecretKey::generate().public_key();
    auto code = store::make_pairing_code({node_key_hex(nobody), {lab.relay_url}, "secret"});
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, code, test::free_port_run(), false));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "连接超时(主机可能离线或网络受限)");
    EXPECT_TRUE(test::log_has("connect_failed host_node_id=" + node_key_hex(nobody) +
                              " stage=transport error=连接超时(主机可能离线或网络受限)"));
    // The limit cut the dial short; the log still says how its path stood then.
    EXPECT_TRUE(test::log_has_prefix("dial_attempt host_node_id=" + node_key_hex(nobody) + " path=" + lab.relay_url +
                                     " state="))
        << ::testing::PrintToString(test::log_messages());
}

// A path that went silent is tried afresh; when the dial's limit ends it mid-try, its line names that
// limit, with the earlier silence after it.
TEST(ConnectIntegration, ThePathCutShortByTheDialLimitNamesTheLimit) {
    auto timing = test::quick_timing();
    // With a 1 s idle timeout and a 4 s limit, a try with no answer ends after 1 s and the path is
    // tried again. The 4 s limit then ends a later try, and the line reports both figures.
    timing.transport_idle_timeout = 1s;
    timing.dial_limit = 4s;
    test::Lab lab(timing);
    auto nobody = p2p::SecretKey::generate().public_key();
    auto code = store::make_pairing_code({node_key_hex(nobody), {lab.relay_url}, "secret"});
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, code, test::free_port_run(), false));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "连接超时(主机可能离线或网络受限)");
    auto told = test::log_messages_starting({"dial_attempt host_node_id=" + node_key_hex(nobody) + " path=" +
                                             lab.relay_url + " state="});
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(test::log_messages());
    // The line names the limit that ended the try and keeps the earlier silence as its cause, so
    // neither of the two reasons is lost.
    const std::string cut = " error=no answer within the dial's limit of 4 s (an earlier try: no answer from ";
    EXPECT_NE(told[0].find(cut), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(" within 1 s)"), std::string::npos) << told[0];
}

TEST(ConnectIntegration, SilentHostHitsTheAttemptDeadline) {
    auto timing = test::quick_timing();
    // A 2 s deadline on the whole attempt ends it while a silent host keeps authentication
    // waiting.
    timing.attempt_deadline = 2s;
    test::Lab lab(timing);
    auto host = lab.start_host("host", AuthMode::silent);
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), test::free_port_run(), false));
    ASSERT_FALSE(reply);
    // The reply text stays the same whatever attempt_deadline the timing sets.
    EXPECT_EQ(reply.error().text(), "连接总耗时超过 55 秒，请检查双方网络后重试");
    EXPECT_TRUE(test::log_has("connect_failed host_node_id=" + host_id(*host) +
                              " stage=authentication error=连接总耗时超过 55 秒，请检查双方网络后重试"));
}

TEST(ConnectIntegration, CancelInEachStage) {
    struct Case {
        const char* stage;       // shown when the cancel comes
        const char* failed;      // connect_failed stage, or none
        AuthMode auth;
        HealthMode health;
        // A random key that no node holds keeps the dial in the transport stage until it is
        // cancelled.
        bool unknown_host;
    } cases[] = {
        {"discovering", nullptr, AuthMode::normal, HealthMode::ok, false},
        {"transport", "transport", AuthMode::normal, HealthMode::ok, true},
        {"authenticating", "authentication", AuthMode::silent, HealthMode::ok, false},
        {"health_check", "health_check", AuthMode::normal, HealthMode::silent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        auto timing = test::quick_timing();
        // A 30 s health limit keeps a silent health check from timing out before the cancel
        // arrives.
        timing.health_reply_limit = 30s;
        // Only the cancel can cut the pause short.
        if (std::string(c.stage) == "discovering") timing.discovering_pause = 30s;
        test::Lab lab(timing);
        auto host = lab.start_host("host", c.auth, c.health);
        std::string code = c.unknown_host
                               ? store::make_pairing_code({node_key_hex(p2p::SecretKey::generate().public_key()),
                                                           {lab.relay_url}, "secret"})
                               : host->pairing_code();
        // Running the attempt on a strand of its own lets the Hold below block that strand, which
        // pauses the attempt while the test reads its status.
        auto on = lab.pool.strand();
        auto pending = lab.pool.start(on, connect_viewer(nullptr, lab.controller, code, test::free_port_run(), false));
        ASSERT_TRUE(lab.wait_for_stage(c.stage));
        {
            // The cancelled record shows until the attempt ends; hold the attempt where it is to read it.
            test::Pool::Hold hold(on);
            // The first cancel returns true because an attempt is running.
            EXPECT_TRUE(lab.controller.cancel_connect());
            auto shown = lab.controller.current_status();
            EXPECT_EQ(shown.phase, "idle");
            EXPECT_EQ(shown.phaseLabel, "已取消");
        }
        // Ten seconds bounds the wait, so an attempt that ignores the cancel fails the test
        // instead of hanging it.
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        auto reply = *pending.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), "连接已取消");
        EXPECT_TRUE(test::log_has_prefix("connect_cancel_requested attempt=1"));
        auto failed = test::log_messages_starting({"connect_failed "});
        // A cancel during discovering writes no connect_failed line. A cancel in the three later
        // stages writes one that names that stage.
        if (c.failed) {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_NE(failed[0].find(std::string(" stage=") + c.failed + " error=连接已取消"), std::string::npos);
        } else {
            EXPECT_TRUE(failed.empty());
        }
        EXPECT_TRUE(test::log_has("connect_command_failed error=连接已取消"));
        EXPECT_EQ(lab.controller.current_status(), initial_viewer_status());
        // A second cancel returns false because no attempt is left to cancel.
        EXPECT_FALSE(lab.controller.cancel_connect());
    }
}

TEST(ConnectIntegration, SecondConnectCancelsTheFirst) {
    test::Lab lab;
    auto silent = lab.start_host("silent", AuthMode::silent);
    auto good = lab.start_host("good");
    // The first attempt targets a host that stays silent during authentication, so it is still
    // running when the second connect starts.
    auto first = lab.pool.start(connect_viewer(nullptr, lab.controller, silent->pairing_code(), test::free_port_run(), false));
    ASSERT_TRUE(lab.wait_for_stage("authenticating"));
    auto second = lab.pool.start(connect_viewer(nullptr, lab.controller, good->pairing_code(), test::free_port_run(), false));
    auto first_reply = *first.get();
    ASSERT_FALSE(first_reply);
    EXPECT_EQ(first_reply.error().text(), "连接已取消");
    auto second_reply = *second.get();
    ASSERT_TRUE(second_reply) << second_reply.error().text();
    EXPECT_EQ(lab.controller.active_host(), host_id(*good));
    EXPECT_EQ(lab.controller.sessions().size(), 1u);
    // The second attempt is numbered 2, and its preferred port is the port the controller ended up
    // showing.
    EXPECT_TRUE(test::log_has("connect_start attempt=2 preferred_port=" +
                              std::string("Some(") + std::to_string(*lab.controller.current_status().port) + ")"));
}

TEST(ConnectIntegration, SameHostTwiceReplacesTheSession) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = host_id(*host);
    auto first = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), test::free_port_run(), false));
    ASSERT_TRUE(first) << first.error().text();
    const auto first_port = *lab.controller.current_status().port;
    auto second = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), test::free_port_run(), false));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(lab.controller.sessions().size(), 1u);
    EXPECT_EQ(lab.controller.active_host(), id);
    // Each run asks free_port_run for a port, and the second session is shown on a port other than
    // the first.
    EXPECT_NE(*lab.controller.current_status().port, first_port);
    // Replacing the session closes the first connection to the host the same way a disconnect
    // does.
    for (int i = 0; i < 1500 && host->viewer_closes().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto closes = host->viewer_closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].info.code, 1u);
    EXPECT_EQ(closes[0].info.reason, "viewer disconnect");
    // The two attempts came from two different viewer identities.
    EXPECT_EQ(test::count_messages("endpoint_build"), 2u);
}

TEST(ConnectIntegration, PortFallbackAndAllTaken) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = host_id(*host);
    const std::uint16_t base = test::free_port_run();
    ASSERT_NE(base, 0);
    std::vector<Result<LocalProxyListener>> held;
    // Holding all ten ports from base to base + 9 leaves the connect no port in its range.
    for (int i = 0; i < 10; ++i) held.push_back(bind_local_proxy(static_cast<std::uint16_t>(base + i)));

    auto refused = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), base, false));
    ASSERT_FALSE(refused);
    const std::string range = "端口 " + std::to_string(base) + "~" + std::to_string(base + 9) + " 均被占用";
    EXPECT_EQ(refused.error().text(), range);
    // The failure is reported at stage bind_listener, after the host was reached, yet nothing is
    // saved.
    EXPECT_TRUE(test::log_has("connect_failed host_node_id=" + id + " stage=bind_listener error=" + range));
    EXPECT_EQ(store::load_saved_port(), 8088);
    EXPECT_TRUE(store::load_viewer_preferences().recent_connections.empty());

    // Dropping the held listeners releases their ports, so the next connect falls back past the
    // two ports still taken to base + 2.
    held.erase(held.begin() + 2, held.end());  // base and base+1 stay taken
    auto bound = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), base, false));
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ(lab.controller.current_status().port, base + 2);
    EXPECT_TRUE(test::log_has_prefix("connect_ready host_node_id=" + id + " requested_port=" + std::to_string(base) +
                                     " port=" + std::to_string(base + 2) + " "));
    // The port that was actually bound becomes the saved default, not the one requested.
    EXPECT_EQ(store::load_saved_port(), base + 2);
}

TEST(ConnectIntegration, FiftyBrowserConnectionsShareOneAuthentication) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::uint16_t port = test::free_port_run();
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false));
    ASSERT_TRUE(reply) << reply.error().text();
    // Exactly one authentication happened for the connect itself.
    ASSERT_EQ(test::count_messages("auth_succeeded"), 1u);

    // Take the connection away so the burst must dial and authenticate again.
    auto refs = lab.controller.session_refs(host_id(*host));
    ASSERT_TRUE(refs);
    // Taking the connection out of the tunnel forces the next browser request to dial and
    // authenticate again.
    auto old = refs->tunnel->take_connection();
    ASSERT_TRUE(old);

    std::vector<std::future<test::HttpExchange>> all;
    for (int i = 0; i < 50; ++i)
        all.push_back(std::async(std::launch::async, [port, i] {
            return test::tcp_exchange(port, test::get_request(port, "/downloads/tasks/" + std::to_string(i) +
                                                                       "/file?size=65536"));
        }));
    for (auto& f : all) {
        auto x = f.get();
        auto body = test::reply_body(x.reply);
        ASSERT_TRUE(body) << x.reply;
        EXPECT_TRUE(test::is_download_pattern(*body, 65536));
    }
    // Every authentication was one per new connection, never one per stream.
    const auto auths = test::count_messages("auth_succeeded");
    // At least one new authentication comes from the burst, and each one matches a
    // transport_connected line. Allowing at most three in all shows the 50 streams shared
    // connections instead of authenticating once per stream.
    EXPECT_GE(auths, 2u);
    EXPECT_EQ(auths, test::count_messages("transport_connected"));
    EXPECT_LE(auths, 3u);
}

// As the programs run it: the endpoint and the proxy's copy loops on a thread of their own, the
// session's other tasks on the pool.
TEST(ConnectIntegration, DataPathOnAThreadOfItsOwn) {
    test::Lab lab;
    auto host = lab.start_host("host");
    DataPathThread data_path;
    // The third argument puts the endpoint and the proxy's copy loops on the data-path thread,
    // while the controller's own work stays on the pool.
    ViewerController controller(lab.pool.executor(), test::quick_timing(), data_path.executor());
    const std::uint16_t port = test::free_port_run();
    auto reply = lab.pool.run(connect_viewer(nullptr, controller, host->pairing_code(), port, false));
    ASSERT_TRUE(reply) << reply.error().text();

    std::vector<std::future<test::HttpExchange>> all;
    // These sizes mix a large body, a single byte, an exact 64 KiB, and 8193 bytes, which is one
    // byte past 8 KiB.
    for (std::size_t size : {std::size_t{3 * 1024 * 1024 + 17}, std::size_t{1}, std::size_t{65536}, std::size_t{8193}})
        all.push_back(std::async(std::launch::async, [port, size] {
            return test::tcp_exchange(port, test::get_request(port, "/downloads/tasks/1/file?size=" + std::to_string(size)));
        }));
    // Results are taken from the front in the order the requests were started, so each body is
    // checked against the size it asked for.
    for (std::size_t size : {std::size_t{3 * 1024 * 1024 + 17}, std::size_t{1}, std::size_t{65536}, std::size_t{8193}}) {
        auto x = all.front().get();
        all.erase(all.begin());
        auto body = test::reply_body(x.reply);
        ASSERT_TRUE(body) << x.reply.substr(0, 200);
        EXPECT_TRUE(test::is_download_pattern(*body, size)) << size;
    }

    // disconnect_all closes the only session, so the host must see exactly one close.
    controller.disconnect_all();
    for (int i = 0; i < 1500 && host->viewer_closes().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(host->viewer_closes().size(), 1u);
    EXPECT_EQ(host->viewer_closes()[0].info.code, 1u);
}

TEST(ConnectIntegration, ProxyServesOnlyLoopbackHostNames) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::uint16_t port = test::free_port_run();
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false));
    ASSERT_TRUE(reply) << reply.error().text();
    const std::string p = std::to_string(port);
    struct Case {
        std::string host_header;  // empty: none (HTTP/1.0)
        bool served;
    } cases[] = {{"127.0.0.1:" + p, true}, {"localhost:" + p, true},
                 // Browsers send a Host with every request; one without leaves the host to guess.
                 {"", false},
                 {"evil.example:" + p, false}, {"127.0.0.1:1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_header);
        std::string request = c.host_header.empty()
                                  ? "GET /host/health HTTP/1.0\r\n\r\n"
                                  : "GET /host/health HTTP/1.1\r\nHost: " + c.host_header + "\r\nConnection: close\r\n\r\n";
        auto x = test::tcp_exchange(port, request);
        ASSERT_TRUE(x.connected);
        if (c.served) {
            EXPECT_EQ(x.reply.rfind("HTTP/1.1 200", 0), 0u) << x.reply;
        } else {
            // A refused request gets no reply at all; the connection closes empty.
            EXPECT_TRUE(x.reply.empty()) << x.reply;
        }
    }
}

TEST(ConnectIntegration, ClosedSessionNeverDialsAgain) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string id = host_id(*host);
    const std::uint16_t port = test::free_port_run();
    auto reply = lab.pool.run(connect_viewer(nullptr, lab.controller, host->pairing_code(), port, false));
    ASSERT_TRUE(reply) << reply.error().text();
    auto refs = lab.controller.session_refs(id);
    ASSERT_TRUE(refs);
    // Removing the connection means the next browser request would have to dial.
    refs->tunnel->take_connection();

    // Hold the tunnel's connect lock so a browser connection waits for it, close the session, then
    // let go: the waiting connection must end without a dial.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> held;
    // The coroutine takes the tunnel's connect lock, signals that it holds it, and keeps it until
    // the test releases it. It checks every 5 ms so it never blocks a pool thread.
    auto holder = lab.pool.start([](SharedTunnel tunnel, std::shared_future<void> until,
                                    std::promise<void>* locked) -> asio::awaitable<bool> {
        auto guard = co_await tunnel->connect_lock().lock();
        locked->set_value();
        while (until.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
        co_return true;
    }(refs->tunnel, released, &held));
    // Waiting here makes sure the lock is held before the browser connection starts.
    held.get_future().wait();
    const auto dials_before = test::count_messages("transport_connect_start");
    auto browser = std::async(std::launch::async, [port] { return test::tcp_exchange(port, test::get_request(port, "/host/health")); });
    // The 200 ms pause gives the browser connection time to reach the lock and start waiting on
    // it.
    std::this_thread::sleep_for(200ms);
    // The session is closed while the browser connection waits, and only then is the lock
    // released.
    lab.controller.disconnect_host(id);
    release.set_value();
    EXPECT_TRUE(*holder.get());
    auto x = browser.get();
    EXPECT_TRUE(x.reply.empty());
    // No new transport_connect_start line was written, so the waiting connection gave up without
    // dialing.
    EXPECT_EQ(test::count_messages("transport_connect_start"), dials_before);
    EXPECT_TRUE(test::log_has("proxy_tunnel_error host_node_id=" + id + " error=会话已关闭"));
}

} // namespace
} // namespace zerny::session
