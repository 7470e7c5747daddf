/*
 * Checks how recent connections are remembered, renamed, touched, removed, cleared and capped, and
 * how a saved pairing code is recovered for quick connect. The helpers write records straight into
 * the stored configuration under a scoped home and read them back through load_stored_config.
 * Pairing codes are stored sealed under the user's key and Base64url-encoded, and quick connect
 * has to undo both steps and validate the text. Failure tests check the start of each error
 * message and that the file stays unchanged.
 */
#include "store/recent_connections.h"

#include <gtest/gtest.h>

#include "common/base64url.h"
#include "common/ids.h"
#include "platform/system/data_protection.h"
#include "store/pairing_code.h"
#include "store_test_util.h"
#include "test_env.h"

using namespace zerny;
using namespace zerny::store;
using zerny::test::host_id;

namespace {

// A well-formed pairing code for a 64-character host id, used wherever a valid code is needed.
const std::string kCode = make_pairing_code({std::string(64, 'a'), {}, "credential"});

StoredRecentConnection record(std::string host, std::string name, std::optional<std::string> code = std::nullopt) {
    // Fixed time 100, port 8100 and a transport kind, so tests can tell untouched duplicates apart
    // from changed ones.
    return {std::move(host), std::move(name), 100, 8100, "中继", std::move(code)};
}

void store_records(std::vector<StoredRecentConnection> records) {
    StoredConfig config;
    config.recent_connections = std::move(records);
    ASSERT_TRUE(save_stored_config(config).ok());
}

// Reloads the stored list on every call into one static vector, so a later call overwrites what an
// earlier reference showed. Tests copy an element, as with auto r, before calling again.
const std::vector<StoredRecentConnection>& list() {
    static std::vector<StoredRecentConnection> current;
    current = load_stored_config().recent_connections;
    return current;
}

// Seals the text under the current home's key and encodes it in the same form the stored code
// field holds, so load_quick_connect_code can read it back.
std::string protect_text(std::string_view text) {
    auto blob = platform::protect_for_current_user({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    EXPECT_TRUE(blob.ok());
    return base64url_encode(*blob);
}

std::uint64_t now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

} // namespace

TEST(RecentConnections, FirstConnectThenPathChange) {
    test::ScopedHome home;
    const auto host = host_id('b');
    auto before = now();
    remember_recent_connection(host, kCode, 8088);
    ASSERT_EQ(list().size(), 1u);
    auto r = list()[0];
    EXPECT_EQ(r.host_node_id, host);
    // A first connection is named by the host's abbreviated id and has no transport kind yet.
    EXPECT_EQ(r.display_name, abbreviate_id(host));
    EXPECT_GE(r.last_connected_at, before);
    EXPECT_EQ(r.last_port, 8088);
    EXPECT_EQ(r.last_transport_kind, std::nullopt);
    ASSERT_TRUE(r.encrypted_pairing_code);
    // The file never holds the code itself, nor the credential inside it.
    auto text = *test::read_file(test::config_file());
    // Everything after the first four characters of the code, and the credential inside it, must
    // be absent from the file; only the sealed form is written.
    EXPECT_EQ(text.find(kCode.substr(4)), std::string::npos);
    EXPECT_EQ(text.find("credential"), std::string::npos);

    ASSERT_TRUE(touch_recent_connection(host, 8089, "P2P 直连").ok());
    r = list()[0];
    EXPECT_EQ(r.last_port, 8089);
    EXPECT_EQ(r.last_transport_kind, "P2P 直连");

    // Quick connect returns the stored code together with the port set by the latest touch, 8089,
    // rather than the one given when the host was remembered.
    auto quick = load_quick_connect_code(host);
    ASSERT_TRUE(quick.ok()) << quick.error().text();
    EXPECT_EQ(quick->pairing_code, kCode);
    EXPECT_EQ(quick->last_port, 8089);
}

TEST(RecentConnections, CodeWithBlanksIsStoredTrimmed) {
    test::ScopedHome home;
    // Blanks before and after the code are trimmed before sealing, including the ideographic space
    // U+3000.
    remember_recent_connection(host_id('b'), " \n" + kCode + "\u3000 ", 8088);
    auto quick = load_quick_connect_code(host_id('b'));
    ASSERT_TRUE(quick.ok()) << quick.error().text();
    EXPECT_EQ(quick->pairing_code, kCode);
}

TEST(RecentConnections, ReconnectKeepsNameMovesToFrontAndRenewsCode) {
    test::ScopedHome home;
    const auto a = host_id('a'), b = host_id('b');
    remember_recent_connection(a, kCode, 8088);
    ASSERT_TRUE(rename_stored_recent_connection(a, "显微镜一号").ok());
    ASSERT_TRUE(touch_recent_connection(a, 8090, "中继").ok());
    remember_recent_connection(b, kCode, 8091);
    // After b was remembered it sits in front, so a's record with its first code is at index 1.
    auto old_code = list()[1].encrypted_pairing_code;
    const std::string new_code = make_pairing_code({a, {}, "new credential"});
    remember_recent_connection(a, new_code, 8092);
    ASSERT_EQ(list().size(), 2u);
    auto r = list()[0];
    EXPECT_EQ(r.host_node_id, a);
    EXPECT_EQ(r.display_name, "显微镜一号");
    // Reconnecting keeps the user's name but clears the transport kind, stores the new port and
    // code, and moves a to the front.
    EXPECT_EQ(r.last_transport_kind, std::nullopt);
    EXPECT_EQ(r.last_port, 8092);
    EXPECT_NE(r.encrypted_pairing_code, old_code);
    EXPECT_EQ(load_quick_connect_code(a)->pairing_code, new_code);
    EXPECT_EQ(list()[1].host_node_id, b);
}

TEST(RecentConnections, ListIsCappedAtFifty) {
    test::ScopedHome home;
    std::vector<StoredRecentConnection> full;
    // Host ids are 62 'c' characters and a two-digit number, so all fifty differ; full[0] is the
    // newest.
    for (int i = 0; i < 50; ++i) full.push_back(record(std::string(62, 'c') + (i < 10 ? "0" : "") + std::to_string(i), "n"));
    store_records(full);

    remember_recent_connection(host_id('d'), kCode, 8088);  // a new host pushes the oldest out
    ASSERT_EQ(list().size(), 50u);
    EXPECT_EQ(list()[0].host_node_id, host_id('d'));
    // The new host dropped full[49], so the last record is now full[48].
    EXPECT_EQ(list()[49].host_node_id, full[48].host_node_id);

    // Remembering a host already in the list moves it to the front without dropping anyone.
    remember_recent_connection(full[30].host_node_id, kCode, 8088);  // a known host just moves
    ASSERT_EQ(list().size(), 50u);
    EXPECT_EQ(list()[0].host_node_id, full[30].host_node_id);
    EXPECT_EQ(list()[1].host_node_id, host_id('d'));
    EXPECT_EQ(list()[49].host_node_id, full[48].host_node_id);
}

TEST(RecentConnections, HandEditedDuplicates) {
    struct Case {
        std::string name;
        std::function<void()> act;
        std::function<void()> check;
    };
    const auto a = host_id('a'), b = host_id('b');
    auto setup = [&] {
        // The hand-edited file holds host a twice, at indexes 0 and 2, with different names and
        // codes, and b between them.
        store_records({record(a, "first", protect_text(kCode)), record(b, "other"),
                       record(a, "second", protect_text("ZR1.second"))});
    };
    const Case cases[] = {
        {"remember leaves one, with the first one's name", [&] { remember_recent_connection(a, kCode, 9000); },
         [&] {
             ASSERT_EQ(list().size(), 2u);
             EXPECT_EQ(list()[0].display_name, "first");
             EXPECT_EQ(list()[1].host_node_id, b);
         }},
        {"rename changes only the first", [&] { ASSERT_TRUE(rename_stored_recent_connection(a, "renamed").ok()); },
         [&] {
             EXPECT_EQ(list()[0].display_name, "renamed");
             EXPECT_EQ(list()[2].display_name, "second");
         }},
        {"touch changes only the first", [&] { ASSERT_TRUE(touch_recent_connection(a, 9001, "其他").ok()); },
         [&] {
             EXPECT_EQ(list()[0].last_port, 9001);
             EXPECT_EQ(list()[0].last_transport_kind, "其他");
             EXPECT_EQ(list()[2].last_port, 8100);
             EXPECT_EQ(list()[2].last_transport_kind, "中继");
         }},
        {"remove removes both", [&] { ASSERT_TRUE(remove_stored_recent_connection(a).ok()); },
         [&] {
             ASSERT_EQ(list().size(), 1u);
             EXPECT_EQ(list()[0].host_node_id, b);
         }},
        {"quick connect uses the first", [] {},
         [&] { EXPECT_EQ(load_quick_connect_code(a)->pairing_code, kCode); }},
    };
    // Each case gets a fresh home and setup, so no case sees what an earlier one changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        setup();
        c.act();
        c.check();
    }
}

TEST(RecentConnections, Rename) {
    std::string chinese64, chinese65;
    for (int i = 0; i < 64; ++i) chinese64 += "镜";
    chinese65 = chinese64 + "镜";
    struct Case {
        std::string host, name;
        std::optional<std::string> stored;  // nothing: refused with `error`
        std::string error;
    };
    const std::string a = host_id('a');
    // Names are trimmed of blanks, including U+3000 and newlines, and must hold 1 to 64
    // characters. Sixty-four CJK characters pass even though they take 192 bytes. The name is
    // checked before the host is looked up, and ids are compared exactly, so an uppercase id finds
    // nothing. A refusal leaves the file unchanged.
    const Case cases[] = {
        {a, chinese64, chinese64, ""},
        {a, "  x  ", "x", ""},
        {a, "\u3000名字\n", "名字", ""},
        {a, chinese65, std::nullopt, "设备名称长度必须为 1~64 个字符"},
        {a, "    ", std::nullopt, "设备名称长度必须为 1~64 个字符"},
        {a, "", std::nullopt, "设备名称长度必须为 1~64 个字符"},
        {host_id('f'), "", std::nullopt, "设备名称长度必须为 1~64 个字符"},  // the name is checked first
        {host_id('f'), "valid", std::nullopt, "未找到该连接记录"},
        {std::string(64, 'A'), "valid", std::nullopt, "未找到该连接记录"},    // identities are compared exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        store_records({record(a, "old")});
        auto before = test::read_file(test::config_file());
        auto view = rename_stored_recent_connection(c.host, c.name);
        if (c.stored) {
            ASSERT_TRUE(view.ok()) << view.error().text();
            EXPECT_EQ(list()[0].display_name, *c.stored);
            EXPECT_EQ(view->recent_connections[0].display_name, *c.stored);
        } else {
            ASSERT_FALSE(view.ok());
            EXPECT_EQ(view.error().text(), c.error);
            EXPECT_EQ(test::read_file(test::config_file()), before);
        }
    }
}

TEST(RecentConnections, RemoveAndClear) {
    test::ScopedHome home;
    // Removing an unknown host fails without creating the file.
    auto missing = remove_stored_recent_connection(host_id('a'));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "未找到该连接记录");
    EXPECT_FALSE(std::filesystem::exists(test::config_file()));  // nothing was written

    // Clearing saves even an empty list, so the file now exists.
    auto cleared = clear_stored_recent_connections();  // an empty list is still saved
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(cleared->recent_connections.empty());
    EXPECT_TRUE(std::filesystem::exists(test::config_file()));

    store_records({record(host_id('a'), "a", protect_text(kCode)), record(host_id('b'), "b")});
    auto removed = remove_stored_recent_connection(host_id('a'));
    ASSERT_TRUE(removed.ok());
    ASSERT_EQ(removed->recent_connections.size(), 1u);
    EXPECT_EQ(removed->recent_connections[0].host_node_id, host_id('b'));
    cleared = clear_stored_recent_connections();
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE(list().empty());
}

TEST(RecentConnections, TouchOfAnUnknownHostWritesNothing) {
    test::ScopedHome home;
    // Touching a host that has no record succeeds but writes nothing.
    ASSERT_TRUE(touch_recent_connection(host_id('a'), 8088, "中继").ok());
    EXPECT_FALSE(std::filesystem::exists(test::config_file()));
}

TEST(QuickConnect, Failures) {
    const std::string unreadable = "无法读取已保存的快速连接凭据；请重新粘贴配对码";
    struct Case {
        std::string name;
        std::function<std::optional<std::string>()> stored_code;  // runs inside the test's home
        std::string text_start;
    };
    // Each row stores a code field and gives the start of the expected error. Plain text that is
    // not Base64 fails at decoding. Data too short, damaged or sealed under another key fails at
    // unsealing. Invalid UTF-8 fails at the text check. Text that is not a pairing code, or that
    // has a blank before the prefix, fails at format validation.
    const Case cases[] = {
        {"no protected code", [] { return std::nullopt; }, "此记录创建于快速连接功能启用前，请重新粘贴配对码连接一次"},
        {"not Base64", [] { return std::string("!!!!"); }, "保存的快速连接凭据无效: Invalid symbol 33, offset 0."},
        {"too short to be protected data", [] { return std::string("AAAA"); }, unreadable + ": Windows 凭据解密失败: "},
        {"damaged",
         [] {
             auto text = protect_text(kCode);
             // Changing one character of the encoded text to a different letter damages the
             // decoded blob.
             text[10] = text[10] == 'A' ? 'B' : 'A';
             return text;
         },
         unreadable + ": Windows 凭据解密失败: "},
        {"made under another key",
         [] {
             // The code is sealed under a key in a temporary data home that is gone by the time
             // the record is read, so the test home's own key cannot open it.
             test::TempDir other;
             test::ScopedEnv env("XDG_DATA_HOME", other.path().string());
             return protect_text(kCode);
         },
         unreadable + ": Windows 凭据解密失败: "},
        {"not UTF-8", [] { return protect_text("ZR1.\xFF"); },
         unreadable + ": 快速连接凭据文本无效: invalid utf-8 sequence of 1 bytes from index 4"},
        {"not a pairing code", [] { return protect_text("hello"); }, "保存的快速连接凭据格式无效"},
        {"blank before the prefix", [] { return protect_text(" " + kCode); }, "保存的快速连接凭据格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        // stored_code runs here, inside this row's ScopedHome, so protect_text uses that home's
        // key.
        store_records({record(host_id('a'), "a", c.stored_code())});
        auto before = test::read_file(test::config_file());
        auto r = load_quick_connect_code(host_id('a'));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text().rfind(c.text_start, 0), 0u) << r.error().text();
        EXPECT_EQ(test::read_file(test::config_file()), before);  // the record stays as it was
    }
    // With no record for the host, the message is the one for a missing recent connection.
    test::ScopedHome home;
    auto none = load_quick_connect_code(host_id('a'));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "未找到该最近连接记录");
}

TEST(QuickConnect, ProtectionFailureLeavesARecordWithoutCode) {
    test::ScopedHome home;
    // A five-byte key file makes sealing fail. The record is still saved, just without a code, and
    // quick connect then reports it like a record made before quick connect existed.
    test::write_file(home.root() / "data" / "Zerny Viewer" / "user-protection.key", "short");
    remember_recent_connection(host_id('a'), kCode, 8088);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].encrypted_pairing_code, std::nullopt);
    auto r = load_quick_connect_code(host_id('a'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "此记录创建于快速连接功能启用前，请重新粘贴配对码连接一次");
}

TEST(RecentConnections, WritesAfterAConnectAnswerWhatWentWrong) {
    struct Case {
        std::string name;
        std::function<void(const test::ScopedHome&)> damage;
        std::string protection_start;  // empty: protected
        std::string save_start;        // empty: saved
    };
    // protection_start and save_start give the expected start of each failure message. A folder in
    // the configuration file's place makes every save fail. The touch still succeeds because the
    // record was never saved, so there is nothing to touch and nothing to write.
    const Case cases[] = {
        {"all well", [](const test::ScopedHome&) {}, "", ""},
        {"damaged key file",
         [](const test::ScopedHome& home) {
             test::write_file(home.root() / "data" / "Zerny Viewer" / "user-protection.key", "short");
         },
         "Windows 凭据保护失败: the protection key ", ""},
        {"configuration file's place taken by a folder",
         [](const test::ScopedHome&) { std::filesystem::create_directories(test::config_file()); }, "", "保存配置失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        c.damage(home);
        // remember_recent_connection reports sealing and saving separately, so a code that could
        // not be protected does not hide a record that was saved.
        auto outcome = remember_recent_connection(host_id('a'), kCode, 8088);
        auto saved_port = save_default_port(8089);
        auto touched = touch_recent_connection(host_id('a'), 8089, "中继");
        if (c.protection_start.empty()) {
            EXPECT_TRUE(outcome.protection.ok()) << outcome.protection.error().text();
        } else {
            ASSERT_FALSE(outcome.protection.ok());
            EXPECT_EQ(outcome.protection.error().text().rfind(c.protection_start, 0), 0u) << outcome.protection.error().text();
        }
        if (c.save_start.empty()) {
            EXPECT_TRUE(outcome.saved.ok());
            EXPECT_TRUE(saved_port.ok());
            EXPECT_TRUE(touched.ok());
        } else {
            for (const Status* st : {&outcome.saved, &saved_port}) {
                ASSERT_FALSE(st->ok());
                EXPECT_EQ(st->error().text().rfind(c.save_start, 0), 0u) << st->error().text();
            }
            EXPECT_TRUE(touched.ok());  // no record to touch: nothing to save
        }
    }
}
