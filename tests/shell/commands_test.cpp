// The page commands through the dispatcher: names, argument decoding, every synchronous body's
// answer and effect, the asynchronous commands' refusals. A real controller and a real store in a
// temporary home; the shell's windows and events are recording fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_window_system.h"
#include "reply_probe.h"
#include "session_test_util.h"
#include "shell/commands/dispatcher.h"
#include "store/preferences.h"
#include "store/recent_connections.h"
#include "store/stored_config.h"
#include "test_env.h"

namespace zerny::shell {
namespace {

using nlohmann::json;
using reply_json = nlohmann::ordered_json;
using zerny::test::FakeWindowSystem;
using zerny::test::ReplyProbe;

// Two distinct 64-character host node ids. The recent-list tests seed entries under them and then
// tell those entries apart by id; host_b is defined further down.
const std::string host_a(64, 'a');

// An answer's keys in the order the page receives them.
std::vector<std::string> keys_of(const reply_json& object) {
    // Walking an ordered_json keeps insertion order. A plain json object would list its keys
    // alphabetically, so the key-order checks below depend on answers being read as reply_json.
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Differs from host_a only in its letter, so removing one entry leaves an entry that can be
// identified by id alone.
const std::string host_b(64, 'b');

// Members are built in declaration order and destroyed in reverse. home_ comes first, so the store
// paths point into the temporary home before the controller exists, and stay there until
// everything else is gone. pool_ must precede controller_, whose executor it supplies.
class CommandsTest : public ::testing::Test {
protected:
    // context_ is initialized with a null second field and empty others. The body points its
    // windows at the fake and its executor at the pool; the asynchronous commands run their tasks
    // on that executor.
    CommandsTest() {
        context_.windows = &windows_;
        context_.executor = pool_.executor();
    }

    // Calls a command and waits for its one answer; `known` is what the dispatcher returned.
    struct Outcome {
        // known is the dispatcher's return value, and answers counts every resolve or reject the
        // probe saw. At most one of resolved and rejected is expected to be set.
        bool known = false;
        int answers = 0;
        std::optional<reply_json> resolved;
        std::optional<std::string> rejected;
    };
    // The call waits only when the dispatcher took the name. An unknown name gets no answer, as
    // NamesAreComparedExactly shows, so waiting on it could not succeed.
    Outcome call(const std::string& label, const std::string& command, const json& args = json::object()) {
        auto probe = std::make_shared<ReplyProbe>(windows_);
        Outcome out;
        out.known = dispatch_viewer_command(context_, label, command, args, probe->reply());
        if (out.known) {
            EXPECT_TRUE(probe->wait()) << command << " was never answered";
        }
        out.answers = probe->answers();
        out.resolved = probe->resolved();
        out.rejected = probe->rejected();
        // The probe is kept alive after the call. An asynchronous task that answered again later
        // would still reach a live probe, and the test that sleeps and recounts would see it.
        probes_.push_back(probe);
        return out;
    }
    // Returns the rejection text, or an empty string if the call resolved. The EXPECT_EQ checks in
    // the tests then fail with a readable comparison instead of stopping.
    std::string rejection(const std::string& label, const std::string& command, const json& args) {
        auto out = call(label, command, args);
        EXPECT_TRUE(out.known);
        EXPECT_TRUE(out.rejected) << command << " " << args.dump() << " answered " << out.resolved->dump();
        return out.rejected.value_or("");
    }
    // Returns a null reply_json when the call was rejected, so a chained subscript such as
    // ["defaultPort"] still has an object to work on.
    reply_json resolved(const std::string& label, const std::string& command, const json& args = json::object()) {
        auto out = call(label, command, args);
        EXPECT_TRUE(out.known);
        EXPECT_TRUE(out.resolved) << command << " " << args.dump() << " rejected: " << out.rejected.value_or("");
        return out.resolved.value_or(reply_json());
    }
    // rfind(prefix, 0) can only match at position 0, so it acts as a prefix test. Only the lines
    // the fake records for events sent to the pages are kept.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& line : windows_.log())
            if (line.rfind("emit ", 0) == 0) out.push_back(line);
        return out;
    }
    // The log without the answers: what the commands did to the windows and pages.
    std::vector<std::string> operations() {
        std::vector<std::string> out;
        for (const auto& line : windows_.log())
            if (line.rfind("resolve ", 0) != 0 && line.rfind("reject ", 0) != 0) out.push_back(line);
        return out;
    }
    // Reads the whole configuration file. If the file does not exist the stream fails and the text
    // is empty, so before-and-after comparisons also work before anything has been saved.
    std::string config_text() {
        std::ifstream in(store::viewer_config_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    zerny::test::ScopedHome home_;
    // Two worker threads for the asynchronous command tasks and the controller.
    session::test::Pool pool_{2};
    session::ViewerController controller_{pool_.executor()};
    FakeWindowSystem windows_;
    ShellContext context_{controller_, nullptr, {}, {}};
    // Every probe made by call, kept so that late answers can still be counted.
    std::vector<std::shared_ptr<ReplyProbe>> probes_;
};

// The names the dispatcher must recognize. The first test asserts the count, so any edit to this
// list also has to change that number.
const std::vector<std::string> command_names = {
    "quit_app", "close_window", "minimize_window", "toggle_maximize_window", "connect_viewer",
    "connect_recent_viewer", "check_viewer_connection", "open_remote_window_for_host", "run_viewer_diagnostics",
    "get_viewer_status", "get_viewer_sessions", "get_viewer_app_info", "get_viewer_preferences",
    "save_viewer_preferences", "cancel_viewer_connection", "disconnect_viewer_host", "disconnect_all_viewer_hosts",
    "clear_recent_connections", "rename_recent_connection", "remove_recent_connection", "get_viewer_diagnostics",
    "export_viewer_diagnostics", "open_download_folder", "cancel_viewer_download"};

// Each command is called with an empty object. Commands that need arguments answer by rejecting,
// and that still counts as their one answer.
TEST_F(CommandsTest, EveryCommandIsAnsweredExactlyOnce) {
    ASSERT_EQ(command_names.size(), 24u);
    for (const auto& name : command_names) {
        auto out = call("main", name);
        EXPECT_TRUE(out.known) << name;
        EXPECT_EQ(out.answers, 1) << name;
    }
    // The asynchronous ones answer once too, also after a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& probe : probes_) EXPECT_EQ(probe->answers(), 1);
}

// Case changes, surrounding blanks, a trailing newline, the empty string, prefixes and extensions
// of real names all miss. No window operation or answer is logged for any of them.
TEST_F(CommandsTest, NamesAreComparedExactly) {
    for (std::string name : {"Quit_app", "quit_app ", " quit_app", "GET_VIEWER_STATUS", "get_viewer_status\n", "",
                             "connect_viewer2", "plugin:event|listen", "get_viewer_statu", "quit"}) {
        auto out = call("main", name);
        EXPECT_FALSE(out.known) << "'" << name << "'";
        EXPECT_EQ(out.answers, 0) << name;
    }
    EXPECT_TRUE(windows_.log().empty());
    // This is the caller's message for a name the dispatcher refused; the name appears as given.
    EXPECT_EQ(unknown_command_message("Quit_app"), "command Quit_app not found");
}

// The format is "invalid argument <key> of command <name>: expected ..., got <value as JSON>". A
// missing key is shown as "nothing (the key is missing)" instead of a value.
TEST_F(CommandsTest, ArgumentErrorNamesTheArgumentAndTheCommand) {
    EXPECT_EQ(rejection("main", "save_viewer_preferences", {{"defaultPort", "9000"}}),
              "invalid argument defaultPort of command save_viewer_preferences: expected an integer from 0 to "
              "65535 or null, got \"9000\"");
    EXPECT_EQ(rejection("main", "remove_recent_connection", json::object()),
              "invalid argument hostNodeId of command remove_recent_connection: expected a string, got nothing "
              "(the key is missing)");
    EXPECT_EQ(rejection("main", "save_viewer_preferences", {{"ipv4Only", 1}}),
              "invalid argument ipv4Only of command save_viewer_preferences: expected true, false or null, got 1");
    // A shown value is cut after 45 characters once it is longer than 48.
    const std::string port_expected =
        "invalid argument defaultPort of command save_viewer_preferences: expected an integer from 0 to 65535 or null, got ";
    // Worked example of the cut: 46 x's plus two quotes is 48 characters, so they are shown whole.
    // 47 x's gives 49 characters, so the shown text is the first 45 characters (the opening quote
    // and 44 x's) followed by "...".
    EXPECT_EQ(rejection("main", "save_viewer_preferences", {{"defaultPort", std::string(46, 'x')}}),
              port_expected + "\"" + std::string(46, 'x') + "\"");
    EXPECT_EQ(rejection("main", "save_viewer_preferences", {{"defaultPort", std::string(47, 'x')}}),
              port_expected + "\"" + std::string(44, 'x') + "...");
}

// One row of the decoding table. args is parsed with json::parse, so number types follow that
// parser: 65536 is unsigned, -1 is signed, and 9000.0 is a float.
struct ArgumentCase {
    const char* command;
    std::string args;   // JSON text, read as a page's arguments are: 65536 is an unsigned number there
    const char* named;  // the argument the rejection names; null: decoding passes
};

// Rows show that an integer-valued float (9000.0), a boolean, a string, an array, an object,
// negatives, 65536 and 2^64-1 are all refused as a port. Null, a missing key and 65535 pass.
// Booleans accept only true, false or null.
TEST_F(CommandsTest, ArgumentDecodingTable) {
    // host_a is wrapped in quotes so it can be spliced into the JSON text of a row.
    const std::string host = R"(")" + host_a + R"(")";
    const std::vector<ArgumentCase> cases = {
        // Optional port.
        {"save_viewer_preferences", R"({"defaultPort":"9000"})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":1.5})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":9000.0})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":65536})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":18446744073709551615})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":-1})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":-65536})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":true})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":[9000]})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":{}})", "defaultPort"},
        {"save_viewer_preferences", R"({"defaultPort":null})", nullptr},
        {"save_viewer_preferences", R"({"defaultPort":65535})", nullptr},
        {"save_viewer_preferences", R"({})", nullptr},
        // Optional booleans.
        {"save_viewer_preferences", R"({"ipv4Only":"true"})", "ipv4Only"},
        {"save_viewer_preferences", R"({"ipv4Only":0})", "ipv4Only"},
        {"save_viewer_preferences", R"({"autoOpenRemote":"false"})", "autoOpenRemote"},
        {"save_viewer_preferences", R"({"autoOpenRemote":null,"ipv4Only":null})", nullptr},
        // The first bad argument in decoding order is the one named.
        {"save_viewer_preferences", R"({"defaultPort":"x","ipv4Only":3})", "defaultPort"},
        {"save_viewer_preferences", R"({"autoOpenRemote":1,"ipv4Only":3})", "autoOpenRemote"},
        {"rename_recent_connection", R"({"hostNodeId":)" + host + "}", "displayName"},
        {"rename_recent_connection", R"({"hostNodeId":null,"displayName":5})", "hostNodeId"},
        // Required texts.
        {"remove_recent_connection", R"({"hostNodeId":7})", "hostNodeId"},
        {"remove_recent_connection", R"({"hostNodeId":null})", "hostNodeId"},
        {"disconnect_viewer_host", R"({})", "hostNodeId"},
        {"open_download_folder", R"({"path":[]})", "path"},
        {"cancel_viewer_download", R"({"id":12})", "id"},
        {"cancel_viewer_download", R"({"ID":"x"})", "id"},
        // Arguments that are not an object hold no keys.
        {"rename_recent_connection", "[" + host + R"(,"name"])", "hostNodeId"},
        {"remove_recent_connection", R"("text")", "hostNodeId"},
        {"save_viewer_preferences", R"([])", nullptr},
        {"save_viewer_preferences", R"(5)", nullptr},
        {"save_viewer_preferences", R"(null)", nullptr},
        // The asynchronous commands decode in their task, with the same rules.
        {"connect_viewer", R"({})", "pairingCode"},
        {"connect_viewer", R"({"pairingCode":1})", "pairingCode"},
        {"connect_viewer", R"({"pairingCode":"ZR1.x","preferredPort":"9000"})", "preferredPort"},
        {"connect_viewer", R"({"pairingCode":"ZR1.x","preferredPort":65536})", "preferredPort"},
        {"connect_viewer", R"({"pairingCode":"ZR1.x","preferredPort":70000,"autoOpenRemote":1})", "preferredPort"},
        {"connect_viewer", R"({"pairingCode":"ZR1.x","autoOpenRemote":"yes"})", "autoOpenRemote"},
        {"connect_viewer", R"(["ZR1.x"])", "pairingCode"},
        {"connect_recent_viewer", R"({"hostNodeId":false})", "hostNodeId"},
        {"check_viewer_connection", R"({})", "hostNodeId"},
        {"open_remote_window_for_host", R"({"hostNodeId":1.5})", "hostNodeId"},
        {"run_viewer_diagnostics", R"("x")", "hostNodeId"},
    };
    // For each row, the configuration text is taken before the call and the window log is cleared,
    // so the effects of that one call can be checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const std::string before = config_text();
        windows_.clear();
        auto out = call("main", c.command, json::parse(c.args));
        ASSERT_TRUE(out.known);
        // A row with no named argument only checks that decoding passed and the command resolved;
        // the body may have saved or emitted.
        if (!c.named) {
            EXPECT_TRUE(out.resolved) << out.rejected.value_or("");
            continue;
        }
        ASSERT_TRUE(out.rejected);
        // A prefix test, as in events(): only the start of the message is fixed here, and the part
        // after the colon is covered by ArgumentErrorNamesTheArgumentAndTheCommand.
        EXPECT_EQ(out.rejected->rfind("invalid argument " + std::string(c.named) + " of command " + c.command + ":",
                                      0),
                  0u)
            << *out.rejected;
        // No body ran: nothing saved, no event, no window touched.
        EXPECT_EQ(config_text(), before);
        // The one remaining log line is the reject itself.
        EXPECT_EQ(windows_.log().size(), 1u) << windows_.log().front();
    }
}

// The arguments lack a pairing code, so decoding fails inside the task. The controller stays idle,
// the session log gains no line and no window is touched, so the refusal comes before any connect
// attempt.
TEST_F(CommandsTest, ConnectWithBadArgumentsBeginsNoAttempt) {
    const auto before = session::test::log_messages().size();
    EXPECT_NE(rejection("main", "connect_viewer", {{"preferredPort", 1}}), "");
    EXPECT_EQ(controller_.current_status().phase, "idle");
    EXPECT_EQ(session::test::log_messages().size(), before);
    EXPECT_TRUE(operations().empty());
}

// An empty object, an array, a string, an object with an unrelated key and null all give the same
// answer, so this command reads no arguments. Comparing dump() also fixes the key order: name,
// then version.
TEST_F(CommandsTest, AppInfoIsFixedWhateverTheArguments) {
    for (const json& args : {json::object(), json::array(), json("x"), json({{"name", "other"}}), json(nullptr)})
        EXPECT_EQ(resolved("main", "get_viewer_app_info", args).dump(), R"({"name":"Zerny Viewer","version":"0.1.8"})");
}

// The keys come back in the order defaultPort, ipv4Only, recentConnections, configPath.
// autoOpenRemote is absent from the call and is left as stored.
TEST_F(CommandsTest, PreferencesAreSavedAndAnnouncedBeforeTheAnswer) {
    auto prefs = resolved("main", "save_viewer_preferences", {{"defaultPort", 9100}, {"ipv4Only", true}});
    EXPECT_EQ(keys_of(prefs), (std::vector<std::string>{"defaultPort", "ipv4Only", "recentConnections", "configPath"}));
    EXPECT_EQ(prefs["defaultPort"], 9100);
    EXPECT_EQ(prefs["ipv4Only"], true);
    auto log = windows_.log();
    // Exactly two log lines, with the event before the resolve. A page listening for the event
    // therefore sees the change before the saving call returns.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "emit viewer-preferences-changed null");
    EXPECT_EQ(log[1].rfind("resolve ", 0), 0u);
    // A call from the "remote" label reads the same stored value, and loading the configuration
    // directly confirms the ipv4Only change reached the file.
    EXPECT_EQ(resolved("remote", "get_viewer_preferences")["defaultPort"], 9100);
    EXPECT_EQ(store::load_stored_config().ipv4_only, true);

    // All three absent: written back unchanged, still announced.
    windows_.clear();
    // Null arguments carry no keys. All three preferences are left as they were (9100 stays), and
    // the event is still emitted once.
    EXPECT_EQ(resolved("main", "save_viewer_preferences", nullptr)["defaultPort"], 9100);
    EXPECT_EQ(events(), std::vector<std::string>{"emit viewer-preferences-changed null"});
}

// Ports 80 and 0 are refused with the store's message naming the 1024 to 65535 range, although
// decoding accepts them. ipv4Only stays false, so nothing from the refused call was written, not
// even the valid field sent with the bad port.
TEST_F(CommandsTest, RefusedPreferencesSendNoEvent) {
    EXPECT_EQ(rejection("main", "save_viewer_preferences", {{"defaultPort", 80}, {"ipv4Only", true}}),
              "默认端口必须在 1024~65535 之间");
    EXPECT_EQ(rejection("main", "save_viewer_preferences", {{"defaultPort", 0}}), "默认端口必须在 1024~65535 之间");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(store::load_stored_config().ipv4_only, false);
}

TEST_F(CommandsTest, AFailedSaveAnswersTheWholeChain) {
    // A folder stands where the configuration file goes: nothing can be saved.
    std::filesystem::create_directories(store::viewer_config_path() / "in the way");
    auto text = rejection("main", "save_viewer_preferences", {{"defaultPort", 9100}});
    // The rejection carries a colon-joined chain of messages from the failed save, and no change
    // event is sent for it.
    EXPECT_NE(text.find(": "), std::string::npos) << text;
    EXPECT_TRUE(events().empty());
}

// Both entries are seeded through the store directly, so the commands find them without any
// connect having happened.
TEST_F(CommandsTest, RecentListCommands) {
    store::remember_recent_connection(host_a, "ZR1.code-a", 9000);
    store::remember_recent_connection(host_b, "ZR1.code-b", 9001);

    // 65 characters and a name of two blanks both get the name-length message. An unknown
    // 64-character id gets the not-found message from both rename and remove. None of these
    // refusals emits an event.
    EXPECT_EQ(rejection("main", "rename_recent_connection", {{"hostNodeId", host_a}, {"displayName", std::string(65, 'x')}}),
              "设备名称长度必须为 1~64 个字符");
    EXPECT_EQ(rejection("main", "rename_recent_connection", {{"hostNodeId", host_a}, {"displayName", "  "}}),
              "设备名称长度必须为 1~64 个字符");
    EXPECT_EQ(rejection("main", "rename_recent_connection", {{"hostNodeId", std::string(64, 'c')}, {"displayName", "x"}}),
              "未找到该连接记录");
    EXPECT_EQ(rejection("main", "remove_recent_connection", {{"hostNodeId", std::string(64, 'c')}}), "未找到该连接记录");
    EXPECT_TRUE(events().empty());

    // 64 characters is accepted, so the upper bound is inclusive. The call comes from "remote",
    // showing the recent-list commands are not limited to "main".
    auto renamed = resolved("remote", "rename_recent_connection",
                            {{"hostNodeId", host_a}, {"displayName", std::string(64, 'x')}});
    ASSERT_EQ(renamed["recentConnections"].size(), 2u);
    // Each entry's keys come in this fixed order; the entry order in the list is not relied on,
    // hence the search by id below.
    EXPECT_EQ(keys_of(renamed["recentConnections"][0]),
              (std::vector<std::string>{"hostNodeId", "displayName", "lastConnectedAt", "lastPort", "lastTransportKind",
                                        "quickConnectAvailable"}));
    for (const auto& entry : renamed["recentConnections"])
        if (entry["hostNodeId"] == host_a) {
            EXPECT_EQ(entry["displayName"], std::string(64, 'x'));
        }
    // Only the successful rename produced an event.
    EXPECT_EQ(events().size(), 1u);

    auto removed = resolved("main", "remove_recent_connection", {{"hostNodeId", host_b}});
    ASSERT_EQ(removed["recentConnections"].size(), 1u);
    EXPECT_EQ(removed["recentConnections"][0]["hostNodeId"], host_a);

    // A string argument is ignored, and the clear still succeeds.
    auto cleared = resolved("main", "clear_recent_connections", "not an object");
    EXPECT_TRUE(cleared["recentConnections"].empty());
    auto log = windows_.log();
    ASSERT_GE(log.size(), 2u);
    // The second-to-last line is the event and the last is the answer. Three events in all:
    // rename, remove, clear.
    EXPECT_EQ(log[log.size() - 2], "emit viewer-preferences-changed null");
    EXPECT_EQ(events().size(), 3u);
}

// With no session the status phase is idle and the keys come in this fixed order. The session list
// is an empty array, and cancel answers false because there is nothing to stop.
TEST_F(CommandsTest, StatusSessionsAndCancelWithNothingRunning) {
    auto status = resolved("main", "get_viewer_status");
    EXPECT_EQ(status["phase"], "idle");
    EXPECT_EQ(keys_of(status),
              (std::vector<std::string>{"phase", "phaseLabel", "message", "detail", "port", "proxyUrl", "transportKind",
                                        "transportDetail", "hostNodeId", "error", "savedPort", "reconnectCount",
                                        "lastHealthCheck", "connectionStage", "connectionStartedAt"}));
    EXPECT_EQ(resolved("main", "get_viewer_sessions"), reply_json::array());
    EXPECT_EQ(resolved("main", "cancel_viewer_connection"), false);
}

// Each command acts on the window named by the calling label. Toggling twice goes maximize then
// unmaximize, because the fake's maximized state is queried and flipped.
TEST_F(CommandsTest, WindowCommandsActOnTheCallingWindow) {
    windows_.add_window("remote");
    EXPECT_EQ(resolved("main", "minimize_window"), nullptr);
    EXPECT_EQ(resolved("remote", "toggle_maximize_window"), nullptr);
    EXPECT_EQ(resolved("remote", "toggle_maximize_window"), nullptr);
    EXPECT_EQ(resolved("main", "close_window"), nullptr);
    // Without sessions "remote" closes by hiding, like "main".
    EXPECT_EQ(resolved("remote", "close_window"), nullptr);
    EXPECT_EQ(operations(), (std::vector<std::string>{"minimize main", "maximize remote", "unmaximize remote", "hide main",
                                             "hide remote"}));
}

// The failing window step's own message becomes the rejection. toggle fails at the is_maximized
// query, before it could maximize or unmaximize.
TEST_F(CommandsTest, WindowCommandsAnswerTheShellsFailure) {
    windows_.fail("minimize");
    windows_.fail("hide");
    windows_.fail("is_maximized");
    EXPECT_EQ(rejection("main", "minimize_window", {}), "fake minimize failed");
    EXPECT_EQ(rejection("main", "close_window", {}), "fake hide failed");
    EXPECT_EQ(rejection("main", "toggle_maximize_window", {}), "fake is_maximized failed");
}

// From "main" the command is refused before the controller is asked. From "remote" the controller
// logs count=0 and "remote" is hidden. The hide is awaited because it may be logged after the
// answer. A failed hide turns the answer into a rejection with the hide's message.
TEST_F(CommandsTest, DisconnectAllOnlyFromTheRemoteWindow) {
    windows_.add_window("remote");
    EXPECT_EQ(rejection("main", "disconnect_all_viewer_hosts", {}), "只能从远程窗口断开全部连接");
    EXPECT_FALSE(session::test::log_has_prefix("disconnect_all"));
    EXPECT_EQ(resolved("remote", "disconnect_all_viewer_hosts"), nullptr);
    EXPECT_TRUE(session::test::log_has("disconnect_all count=0"));
    EXPECT_TRUE(windows_.wait_for("hide remote"));
    windows_.fail("hide");
    EXPECT_EQ(rejection("remote", "disconnect_all_viewer_hosts", {}), "fake hide failed");
}

TEST_F(CommandsTest, DisconnectOneWithoutSessionsHidesRemote) {
    // "remote" never opened: the hide fails and the command still answers the (empty) list.
    EXPECT_EQ(resolved("main", "disconnect_viewer_host", {{"hostNodeId", host_a}}), reply_json::array());
    // The hide is awaited because it may come after the answer.
    EXPECT_TRUE(windows_.wait_for("hide remote"));
}

// The argument is ignored. The controller disconnects all hosts first, then the log shows exit 0
// followed by the answer. The fake only records the exit, so the test goes on running.
TEST_F(CommandsTest, QuitDisconnectsAndExits) {
    EXPECT_EQ(resolved("main", "quit_app", "whatever"), nullptr);
    EXPECT_TRUE(session::test::log_has("disconnect_all count=0"));
    auto log = windows_.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "exit 0");
}

// The text report includes the version string that get_viewer_app_info also gives. The export
// writes a regular file under the configuration directory's diagnostics folder and answers with
// its path.
TEST_F(CommandsTest, DiagnosticsTextAndExport) {
    auto report = resolved("main", "get_viewer_diagnostics");
    ASSERT_TRUE(report.is_string());
    EXPECT_NE(report.get<std::string>().find("0.1.8"), std::string::npos);
    auto path = resolved("main", "export_viewer_diagnostics");
    ASSERT_TRUE(path.is_string());
    std::filesystem::path file(path.get<std::string>());
    EXPECT_EQ(file.parent_path(), store::viewer_config_dir().value() / "diagnostics");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(CommandsTest, ExportFailureAnswersItsChain) {
    std::filesystem::create_directories(store::viewer_config_dir().value());
    // A regular file takes the diagnostics folder's place, so the export cannot write its file
    // there.
    std::ofstream(store::viewer_config_dir().value() / "diagnostics") << "a file in the folder's place";
    EXPECT_NE(rejection("main", "export_viewer_diagnostics", {}), "");
}

// Relative paths, the empty string, a tilde path, a drive-letter path and a UNC path all get the
// same message, so only an absolute path of the local form is accepted.
TEST_F(CommandsTest, DownloadFolderNeedsAnAbsolutePath) {
    for (const char* path : {"report.txt", "", "./report.txt", "~/Downloads/x", "Downloads/x", "C:\\x",
                             "\\\\server\\share\\x"})
        EXPECT_EQ(rejection("remote", "open_download_folder", {{"path", path}}), "下载文件路径无效") << path;
    // The length argument keeps the embedded NUL and the "b". Without it, the literal would end at
    // "/tmp/a", which is an absolute path.
    EXPECT_EQ(rejection("remote", "open_download_folder", {{"path", std::string("/tmp/a\0b", 8)}}), "下载文件路径无效");
}

TEST_F(CommandsTest, CancelDownloadAsksTheRegistry) {
    // The fixture leaves cancel_download unset, and the command then answers as if no task had
    // that id.
    EXPECT_EQ(rejection("remote", "cancel_viewer_download", {{"id", "viewer_dl_1_1"}}),
              "download task not found or already finished");
    std::vector<std::string> asked;
    context_.cancel_download = [&](std::string id) -> Status {
        asked.push_back(id);
        if (id == "gone") return Error("download task not found or already finished");
        return {};
    };
    // An extra key next to id is ignored.
    EXPECT_EQ(resolved("remote", "cancel_viewer_download", {{"id", "viewer_dl_2_2"}, {"other", 1}}), nullptr);
    EXPECT_EQ(rejection("remote", "cancel_viewer_download", {{"id", "gone"}}),
              "download task not found or already finished");
    // A missing id fails decoding, so the registry is never asked: asked ends with exactly two
    // ids.
    EXPECT_NE(rejection("remote", "cancel_viewer_download", json::object()), "");
    EXPECT_EQ(asked, (std::vector<std::string>{"viewer_dl_2_2", "gone"}));
}

// With no session for host_a, the connection check and the recent connect each refuse with their
// own message, and opening the window refuses too, with no window touched. The diagnostics run
// still resolves with a non-empty array of checks, each keyed name, status, detail in that order.
TEST_F(CommandsTest, AsynchronousCommandsForAnUnknownHost) {
    EXPECT_EQ(rejection("main", "check_viewer_connection", {{"hostNodeId", host_a}}), "该主机当前没有活动连接");
    EXPECT_EQ(rejection("main", "connect_recent_viewer", {{"hostNodeId", host_a}}), "未找到该最近连接记录");
    EXPECT_NE(rejection("main", "open_remote_window_for_host", {{"hostNodeId", host_a}}), "");
    EXPECT_TRUE(operations().empty());
    auto checks = resolved("main", "run_viewer_diagnostics", {{"hostNodeId", host_a}});
    ASSERT_TRUE(checks.is_array());
    EXPECT_FALSE(checks.empty());
    for (const auto& check : checks)
        EXPECT_EQ(keys_of(check), (std::vector<std::string>{"name", "status", "detail"})) << check.dump();
}

}  // namespace
}  // namespace zerny::shell
