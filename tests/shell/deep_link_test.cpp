// Invitation links: the strict check of the link, what the pages are told at once, and the link's
// connect against the host simulator (new and known hosts, a rejected credential, a newer link).
// Also the close rule and the one-host disconnect while a session is live.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_window_system.h"
#include "reply_probe.h"
#include "session_lab.h"
#include "shell/commands/deep_link.h"
#include "session/remote_window.h"
#include "shell/commands/dispatcher.h"
#include "shell/commands/window_rules.h"
#include "wait.h"
#include "store/preferences.h"
#include "store/stored_config.h"

namespace zerny::shell {
namespace {

using nlohmann::json;

// The three refusals the link check gives. As the table below assigns them, they are for a
// malformed link, a link with no pairing code, and a pairing code of the wrong shape.
const std::string malformed = "邀请链接格式无效，请从 Zerny 邀请页面重新打开。";
const std::string missing = "邀请链接缺少连接信息。";
const std::string invalid = "邀请链接中的连接信息无效，请更新 Zerny Viewer 后重试。";

// size() counts UTF-8 bytes, not characters, so these numbers pin the exact bytes of each message.
TEST(DeepLinkCheck, MessagesHaveTheirLengths) {
    EXPECT_EQ(malformed.size(), 67u);
    EXPECT_EQ(missing.size(), 33u);
    EXPECT_EQ(invalid.size(), 74u);
}

struct LinkCase {
    std::string url;
    // Empty means the link is accepted; code and name are then the expected decoded values.
    std::string refusal;  // empty: accepted
    std::string code;
    std::optional<std::string> name;
};

// Accepted rows show the following. The scheme is case-insensitive, but the host must be exactly
// "connect". "+" decodes to a space, and the name is percent-decoded and trimmed of blanks and
// tabs. A 70-character name is cut to 64. A name that trims to empty counts as absent and a later
// one replaces it. User info, port, path, fragment and empty pairs are ignored. The code is "ZR1."
// plus 4092 characters at most: 4096 passes, one more fails.
TEST(DeepLinkCheck, Table) {
    const std::string code = "ZR1.abc";
    const std::string long_code = "ZR1." + std::string(4092, 'x');
    const std::string seventy(70, 'n');
    // Refused rows show the following. Unknown keys, an upper-case C, an empty key, an undecodable
    // key, a repeated c (even when the first is empty) and two non-empty names are malformed. A
    // code without the exact "ZR1." prefix, with a leading "+" (a space once decoded), or too long
    // is invalid.
    const std::vector<LinkCase> cases = {
        {"zerny-viewer://connect?c=ZR1.abc", "", code, std::nullopt},
        {"ZERNY-VIEWER://connect?c=ZR1.abc", "", code, std::nullopt},
        {"zerny-viewer://connect?n=Lab&c=ZR1.abc", "", code, "Lab"},
        {"zerny-viewer://connect?c=ZR1.abc&n=Lab+Scope", "", code, "Lab Scope"},
        {"zerny-viewer://connect?c=ZR1.abc&n=%E6%98%BE%E5%BE%AE%E9%95%9C", "", code, "显微镜"},
        {"zerny-viewer://connect?c=ZR1.abc&n=+%20Lab%09", "", code, "Lab"},
        {"zerny-viewer://connect?c=ZR1.abc&n=" + seventy, "", code, std::string(64, 'n')},
        {"zerny-viewer://connect?c=ZR1.abc&n=++&n=Second", "", code, "Second"},
        {"zerny-viewer://connect?c=ZR1.abc&n=", "", code, std::nullopt},
        {"zerny-viewer://user:pw@connect:99/path?c=ZR1.abc#frag", "", code, std::nullopt},
        {"zerny-viewer://connect/?c=ZR1.abc&&", "", code, std::nullopt},
        {"zerny-viewer://connect?c=ZR1.", "", "ZR1.", std::nullopt},
        {"zerny-viewer://connect?c=ZR1.a%2Bb%3D", "", "ZR1.a+b=", std::nullopt},
        {"zerny-viewer://connect?c=" + long_code, "", long_code, std::nullopt},
        // Scheme and host.
        {"zerny-viewer://CONNECT?c=ZR1.abc", malformed, "", std::nullopt},
        {"zerny-viewer://other?c=ZR1.abc", malformed, "", std::nullopt},
        {"https://connect?c=ZR1.abc", malformed, "", std::nullopt},
        {"zerny-viewer:connect?c=ZR1.abc", malformed, "", std::nullopt},
        {"not a url", malformed, "", std::nullopt},
        // Keys.
        {"zerny-viewer://connect?c=ZR1.abc&x=1", malformed, "", std::nullopt},
        {"zerny-viewer://connect?cc=ZR1.abc", malformed, "", std::nullopt},
        {"zerny-viewer://connect?C=ZR1.abc", malformed, "", std::nullopt},
        {"zerny-viewer://connect?c=ZR1.abc&=1", malformed, "", std::nullopt},
        {"zerny-viewer://connect?c=&c=ZR1.abc", malformed, "", std::nullopt},
        {"zerny-viewer://connect?c=ZR1.abc&n=A&n=B", malformed, "", std::nullopt},
        {"zerny-viewer://connect?%FF=1&c=ZR1.abc", malformed, "", std::nullopt},
        // A bad pair ends the walk: the later pairs are not looked at.
        {"zerny-viewer://connect?x=1", malformed, "", std::nullopt},
        // No pairing code.
        {"zerny-viewer://connect?n=Lab", missing, "", std::nullopt},
        {"zerny-viewer://connect", missing, "", std::nullopt},
        {"zerny-viewer://connect?", missing, "", std::nullopt},
        // A pairing code of the wrong shape.
        {"zerny-viewer://connect?c=ZR1", invalid, "", std::nullopt},
        {"zerny-viewer://connect?c=zr1.abc", invalid, "", std::nullopt},
        {"zerny-viewer://connect?c=+ZR1.abc", invalid, "", std::nullopt},
        {"zerny-viewer://connect?c=" + long_code + "x", invalid, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace is cut to 100 characters because the long-code rows are over 4096 characters.
        SCOPED_TRACE(c.url.substr(0, 100));
        auto checked = check_deep_link(c.url);
        if (c.refusal.empty()) {
            ASSERT_TRUE(checked.request) << checked.refusal;
            EXPECT_EQ(checked.request->pairing_code, c.code);
            EXPECT_EQ(checked.request->display_name, c.name);
        } else {
            EXPECT_FALSE(checked.request);
            EXPECT_EQ(checked.refusal, c.refusal);
        }
    }
}

// Any scheme counts, not just the viewer's own. Blanks around the argument are ignored, while a
// blank-only argument, an option flag and a file path are not links.
TEST(DeepLinkCheck, ArgumentsThatAreLinks) {
    EXPECT_TRUE(looks_like_url("zerny-viewer://connect?c=x"));
    EXPECT_TRUE(looks_like_url("https://example.org"));
    // Pasted with blanks or a line break around it: the link check drops them, so it is a link.
    EXPECT_TRUE(looks_like_url(" zerny-viewer://connect?c=x"));
    EXPECT_TRUE(looks_like_url("\t\nzerny-viewer://connect?c=x "));
    EXPECT_FALSE(looks_like_url(" "));
    EXPECT_FALSE(looks_like_url("--automation"));
    EXPECT_FALSE(looks_like_url("/usr/bin/zerny-viewer"));
    EXPECT_FALSE(looks_like_url(""));
}

// The lab supplies the host simulator, the pool and the controller; roomy timing leaves slow
// connects time to finish. lab_ is declared first, so the controller exists before context_ refers
// to it.
class LinkTest : public ::testing::Test {
protected:
    LinkTest() {
        context_.windows = &windows_;
        context_.executor = lab_.pool.executor();
    }
    ~LinkTest() override {
        // Link tasks still running end with their cancelled attempt before the lab goes.
        lab_.controller.cancel_connect();
        // The pause lets tasks answer their cancelled attempt while the pool and the controller
        // still exist.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::string link(const zerny::host_sim::HostSim& host, const std::string& name = "") {
        // The code is form-encoded, so "+" or "=" in a pairing code reaches the link check as
        // written.
        std::string url = "zerny-viewer://connect?c=" + session::form_urlencode(host.pairing_code());
        if (!name.empty()) url += "&n=" + session::form_urlencode(name);
        return url;
    }
    bool wait_connected() {
        // Connects run against a real host simulator, so the waits allow up to 90 seconds.
        return zerny::test::eventually([&] { return lab_.controller.current_status().phase == "connected"; },
                                       std::chrono::seconds(90));
    }
    bool wait_remote_window() {
        return zerny::test::eventually([&] { return windows_.window("remote") != nullptr; }, std::chrono::seconds(90));
    }
    // Read from the stored preferences; an empty result means the host has no recent entry.
    std::string display_name_of(const std::string& host_node_id) {
        for (const auto& entry : store::load_viewer_preferences().recent_connections)
            if (entry.host_node_id == host_node_id) return entry.display_name;
        return "";
    }

    session::test::Lab lab_{session::test::roomy_timing()};
    zerny::test::FakeWindowSystem windows_;
    ShellContext context_{lab_.controller, nullptr, {}, {}};
};

// A refused link only emits the error event with the message as JSON text. Main is not shown, and
// the controller is not asked to connect.
TEST_F(LinkTest, RefusedLinkOnlySendsItsMessage) {
    handle_deep_link(context_, "zerny-viewer://CONNECT?c=ZR1.abc");
    handle_deep_link(context_, "zerny-viewer://connect?n=x");
    EXPECT_EQ(windows_.log(), (std::vector<std::string>{"emit viewer-deep-link-error " + json(malformed).dump(),
                                                     "emit viewer-deep-link-error " + json(missing).dump()}));
    EXPECT_EQ(lab_.controller.current_status().phase, "idle");
}

TEST_F(LinkTest, ArgumentsOtherThanUrlsArePassedOver) {
    // "--automation" is passed over as not a link. The second argument is checked and refused as a
    // code of the wrong shape: "ZR1" has no dot.
    handle_deep_link_arguments(context_, {"--automation", "zerny-viewer://connect?c=ZR1"});
    EXPECT_EQ(windows_.log(), (std::vector<std::string>{"emit viewer-deep-link-error " + json(invalid).dump()}));
}

// A second start always unminimizes, shows and focuses main, in that order. Only then are its link
// arguments handled; the executable path is not one.
TEST_F(LinkTest, SecondStartShowsMainAndHandlesItsLink) {
    handle_second_instance(context_, {"/usr/bin/zerny-viewer"});
    EXPECT_EQ(windows_.log(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
    windows_.clear();
    handle_second_instance(context_, {"/usr/bin/zerny-viewer", "zerny-viewer://x"});
    EXPECT_EQ(windows_.log(), (std::vector<std::string>{"unminimize main", "show main", "focus main",
                                                        "emit viewer-deep-link-error " + json(malformed).dump()}));
}

TEST_F(LinkTest, NewHostConnectsWithTheLinksName) {
    auto host = lab_.start_host("scope");
    const std::string id = session::test::host_id(*host);
    // The name has blanks on both sides, and it is stored trimmed.
    handle_deep_link(context_, link(*host, "  Lab scope  "));
    auto log = windows_.log();
    ASSERT_GE(log.size(), 4u);
    // An accepted link first brings main forward, then sends the start event with a null payload,
    // before any connect result.
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
              (std::vector<std::string>{"unminimize main", "show main", "focus main", "emit viewer-deep-link-start null"}));

    ASSERT_TRUE(wait_remote_window());
    // The second argument of the page address is true for a host the viewer had not stored before.
    EXPECT_EQ(windows_.window("remote")->options().page, session::remote_page_address(id, true));
    EXPECT_EQ(lab_.controller.current_status().phase, "connected");
    EXPECT_EQ(display_name_of(id), "Lab scope");
    // The connect used the stored default port.
    EXPECT_EQ(lab_.controller.current_status().port, store::load_stored_config().port);
    // Nothing more reaches the pages, and the credential is nowhere in the log.
    for (const auto& line : windows_.log()) EXPECT_EQ(line.find("deep-link-error"), std::string::npos);
    std::ifstream in(store::viewer_log_path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The pairing code must never appear in the viewer's log file.
    EXPECT_EQ(text.find(host->pairing_code()), std::string::npos);
}

TEST_F(LinkTest, KnownHostIsNotRenamed) {
    auto host = lab_.start_host("scope");
    const std::string id = session::test::host_id(*host);
    // A direct connect with no name and no auto-open stores the host under its default name first,
    // so the link below is for a known host.
    auto first = lab_.pool.run(session::connect_viewer(nullptr, lab_.controller, host->pairing_code(), std::nullopt, false));
    ASSERT_TRUE(first) << first.error().text();
    const std::string name = display_name_of(id);
    ASSERT_FALSE(name.empty());

    handle_deep_link(context_, link(*host, "Another name"));
    ASSERT_TRUE(wait_remote_window());
    // For a stored host the page address flag is false, and the link's name does not replace the
    // stored one.
    EXPECT_EQ(windows_.window("remote")->options().page, session::remote_page_address(id, false));
    EXPECT_EQ(display_name_of(id), name);
}

TEST_F(LinkTest, RejectedCredentialSendsThePairingCodeSentence) {
    auto host = lab_.start_host("scope", zerny::host_sim::AuthMode::refuse);
    handle_deep_link(context_, link(*host));
    // A refused credential gives the error sentence that asks for a new invitation link. The
    // controller logs connect_command_failed, goes back to idle, and no remote window is created.
    ASSERT_TRUE(windows_.wait_for("emit viewer-deep-link-error " +
                               json("邀请链接格式无效，请向设备方重新索取邀请链接。").dump()));
    EXPECT_TRUE(session::test::log_has_prefix("connect_command_failed"));
    EXPECT_EQ(lab_.controller.current_status().phase, "idle");
    EXPECT_EQ(windows_.window("remote"), nullptr);
}

TEST_F(LinkTest, BareCodeIsAcceptedAndFailsInTheConnect) {
    handle_deep_link(context_, "zerny-viewer://connect?c=ZR1.");
    ASSERT_TRUE(windows_.wait_for("emit viewer-deep-link-error " +
                               json("邀请链接格式无效，请向设备方重新索取邀请链接。").dump()));
    EXPECT_EQ(windows_.log().at(3), "emit viewer-deep-link-start null");
}

TEST_F(LinkTest, UnreachableHostSendsTheOtherSentence) {
    // A host whose health reply is broken fails the check: not a matter of the pairing code.
    auto host = lab_.start_host("scope", zerny::host_sim::AuthMode::normal,
                                zerny::host_sim::HealthMode::bare_http);
    handle_deep_link(context_, link(*host));
    ASSERT_TRUE(windows_.wait_for("emit viewer-deep-link-error " +
                               json("无法建立远程访问，请确认邀请尚未过期或被停止，并向设备方重新索取邀请链接。").dump()))
        << ::testing::PrintToString(windows_.log()) << ::testing::PrintToString(session::test::log_messages());
}

TEST_F(LinkTest, NewerLinkCancelsTheEarlierOne) {
    // The silent host stalls in authentication. Waiting for that stage makes sure the second link
    // arrives while the first attempt is still running.
    auto slow = lab_.start_host("slow", zerny::host_sim::AuthMode::silent);
    auto scope = lab_.start_host("scope");
    handle_deep_link(context_, link(*slow));
    ASSERT_TRUE(lab_.wait_for_stage("authenticating"));
    handle_deep_link(context_, link(*scope, "Second"));
    ASSERT_TRUE(wait_remote_window());
    EXPECT_TRUE(wait_connected());
    // The newer link's host ends up active and the earlier attempt is logged as failed. The pause
    // then lets any late error reach the log: cancelling an earlier link sends no error event to
    // the pages.
    EXPECT_EQ(*lab_.controller.active_host(), session::test::host_id(*scope));
    EXPECT_TRUE(zerny::test::eventually([] { return session::test::log_has_prefix("connect_command_failed"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& line : windows_.log()) EXPECT_EQ(line.find("deep-link-error"), std::string::npos) << line;
}

TEST_F(LinkTest, CloseRuleAndDisconnectWithASession) {
    auto host = lab_.start_host("scope");
    const std::string id = session::test::host_id(*host);
    auto probe = std::make_shared<zerny::test::ReplyProbe>(windows_);
    ASSERT_TRUE(dispatch_viewer_command(context_, "main", "connect_viewer",
                                        {{"pairingCode", host->pairing_code()}, {"autoOpenRemote", nullptr}},
                                        probe->reply()));
    ASSERT_TRUE(probe->wait());
    ASSERT_TRUE(probe->resolved()) << probe->rejected().value_or("");
    EXPECT_EQ((*probe->resolved())["phase"], "connected");
    ASSERT_TRUE(windows_.window("remote"));

    windows_.clear();
    auto call = [&](const std::string& label, const std::string& command, json args = json::object()) {
        auto p = std::make_shared<zerny::test::ReplyProbe>(windows_);
        EXPECT_TRUE(dispatch_viewer_command(context_, label, command, args, p->reply()));
        EXPECT_TRUE(p->wait());
        return p;
    };
    // With a session live, closing "remote" asks its page through an event instead of hiding,
    // while closing "main" still hides main. The direct close_window call reports success as well.
    call("remote", "close_window");
    call("main", "close_window");
    EXPECT_EQ(windows_.log(), (std::vector<std::string>{"emit viewer-remote-close-requested null", "resolve null",
                                                     "hide main", "resolve null"}));
    EXPECT_EQ(close_window(windows_, lab_.controller, "remote").ok(), true);

    auto checked = call("main", "check_viewer_connection", {{"hostNodeId", id}});
    ASSERT_TRUE(checked->resolved()) << checked->rejected().value_or("");
    EXPECT_EQ((*checked->resolved())["hostNodeId"], id);
    auto sessions = call("remote", "get_viewer_sessions");
    EXPECT_EQ(sessions->resolved()->size(), 1u);

    windows_.clear();
    // Disconnecting the only host answers an empty list and hides "remote" as its first window
    // operation.
    auto left = call("remote", "disconnect_viewer_host", {{"hostNodeId", id}});
    EXPECT_EQ(*left->resolved(), nlohmann::ordered_json::array());
    EXPECT_EQ(windows_.log().front(), "hide remote");
    // With no session left the close request hides "remote" instead.
    windows_.clear();
    EXPECT_TRUE(close_window(windows_, lab_.controller, "remote").ok());
    EXPECT_EQ(windows_.log(), std::vector<std::string>{"hide remote"});
}

// What a page gets from a connect command is the status record in its JSON form, keys in their order.
TEST_F(LinkTest, ConnectCommandsAnswerWithTheStatusRecord) {
    auto host = lab_.start_host("scope");
    const std::string id = session::test::host_id(*host);
    struct Case {
        std::string command;
        json args;
    } cases[] = {
        {"connect_viewer", {{"pairingCode", host->pairing_code()}, {"autoOpenRemote", false}}},
        {"connect_recent_viewer", {{"hostNodeId", id}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto probe = std::make_shared<zerny::test::ReplyProbe>(windows_);
        ASSERT_TRUE(dispatch_viewer_command(context_, "main", c.command, c.args, probe->reply()));
        ASSERT_TRUE(probe->wait());
        ASSERT_TRUE(probe->resolved()) << probe->rejected().value_or("");
        EXPECT_EQ((*probe->resolved())["hostNodeId"], id);
        // Both connect paths answer with the controller's status serialized, compared through
        // dump() so the key order counts too. connect_recent_viewer reuses the entry the first
        // connect stored.
        EXPECT_EQ(probe->resolved()->dump(), session::serialize_viewer_status(lab_.controller.current_status()).dump());
    }
}

// A body that throws (here: the window system, as a broken invariant would) still answers its call,
// once, with "命令执行失败" over the exception's text, logs it, and leaves the program serving.
TEST_F(LinkTest, AThrowingAsynchronousCommandIsRejected) {
    auto host = lab_.start_host("scope");
    const std::string id = session::test::host_id(*host);
    // A zero port would mean none was found, so the test stops there.
    const std::uint16_t port = session::test::free_port_run();
    ASSERT_NE(port, 0);
    // Every window creation now throws, so each command below fails when it goes to open the
    // remote window.
    windows_.throw_on("create", "fake create threw");
    struct Case {
        std::string command;
        json args;
    } cases[] = {
        // The connect succeeds; opening the remote window for it throws.
        {"connect_viewer", {{"pairingCode", host->pairing_code()}, {"preferredPort", port}}},
        {"connect_recent_viewer", {{"hostNodeId", id}}},
        {"open_remote_window_for_host", {{"hostNodeId", id}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto probe = std::make_shared<zerny::test::ReplyProbe>(windows_);
        ASSERT_TRUE(dispatch_viewer_command(context_, "main", c.command, c.args, probe->reply()));
        ASSERT_TRUE(probe->wait());
        // The rejection is the fixed prefix, a colon and the exception's text. The task_failed log
        // line names the command, and the probe counts exactly one answer.
        EXPECT_EQ(probe->rejected(), "命令执行失败: fake create threw");
        EXPECT_TRUE(zerny::test::eventually([&] {
            return session::test::log_has("task_failed task=" + c.command + " error=fake create threw");
        }));
        EXPECT_EQ(probe->answers(), 1);
    }
    // The same call with a window system that works.
    windows_.throw_on("create", "");
    auto probe = std::make_shared<zerny::test::ReplyProbe>(windows_);
    ASSERT_TRUE(dispatch_viewer_command(context_, "main", "open_remote_window_for_host", {{"hostNodeId", id}},
                                        probe->reply()));
    ASSERT_TRUE(probe->wait());
    EXPECT_EQ(probe->resolved(), nlohmann::ordered_json(nullptr)) << probe->rejected().value_or("");
    EXPECT_TRUE(windows_.window("remote"));
}

}  // namespace
}  // namespace zerny::shell
