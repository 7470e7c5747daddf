#include "store/stored_config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "store/log.h"
#include "store/preferences.h"
#include "store/recent_connections.h"
#include "store/timing.h"
#include "held_lock.h"
#include "store_test_util.h"
#include "test_env.h"

using namespace zerny;
using namespace zerny::store;
using zerny::test::config_file;
using zerny::test::read_file;
using zerny::test::write_file;
using namespace std::chrono_literals;

namespace {

const std::string kRecord =
    R"({"hostNodeId":"h","displayName":"d","lastConnectedAt":5,"lastPort":8088,"lastTransportKind":"中继","encryptedPairingCode":"x"})";

StoredConfig with_port(std::uint16_t port, bool auto_open = true, bool ipv4 = false) {
    StoredConfig c;
    c.port = port;
    c.auto_open_remote = auto_open;
    c.ipv4_only = ipv4;
    return c;
}

StoredConfig with_records(std::vector<StoredRecentConnection> records) {
    StoredConfig c;
    c.recent_connections = std::move(records);
    return c;
}

} // namespace

TEST(StoredConfigReading, FollowsTheReadingRules) {
    struct Case {
        std::string text;
        std::optional<StoredConfig> expected;  // nothing: the text is invalid
    };
    StoredRecentConnection full{"h", "d", 5, 8088, "中继", "x"};
    StoredRecentConnection bare{"h", "d", 5, 8088, std::nullopt, std::nullopt};
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::string very_deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {R"({"port":9000})", with_port(9000)},
        {R"({})", StoredConfig{}},
        {R"({"port":0})", with_port(0)},
        {R"({"port":65535})", with_port(65535)},
        {R"({"port":9000,"extra":[1,{"x":null}],"Port":"not ours"})", with_port(9000)},
        {R"({"extra":)" + deep + "}", std::nullopt},            // nesting is capped, not a crash
        {R"({"extra":)" + very_deep + "}", std::nullopt},
        {R"({"port":1,"port":2})", std::nullopt},
        {R"({"ipv4Only":true,"ipv4Only":true})", std::nullopt},
        {R"({"port":null})", std::nullopt},
        {R"({"port":70000})", std::nullopt},
        {R"({"port":-1})", std::nullopt},
        {R"({"port":-0})", std::nullopt},
        {R"({"port":8088.0})", std::nullopt},
        {R"({"port":8.088e3})", std::nullopt},
        {R"({"port":99999999999999999999999})", std::nullopt},
        {R"({"port":"8088"})", std::nullopt},
        // A number too large for a double is still a number: skipped where the key is not ours.
        {R"({"port":9000,"note":1e400})", with_port(9000)},
        {R"({"note":-1E+999,"port":9000,"more":[1.5e99999,{"x":-0.5e400}],"s":"1e400"})", with_port(9000)},
        {R"({"port":9000,"note":1)" + std::string(400, '0') + "}", with_port(9000)},
        {R"({"recentConnections":[{"hostNodeId":"h","displayName":"d","lastConnectedAt":5,"lastPort":8088,"more":1e400}]})",
         with_records({bare})},
        {R"({"s":"\\","note":1e400,"t":"\"","u":-1e400,"port":9000})", with_port(9000)},  // escapes inside strings
        {R"({"port":1e400})", std::nullopt},
        {R"(1e400)", std::nullopt},
        {R"({"port":9000,"note":1e400x})", std::nullopt},
        {R"({"port":9000,"note":01e400})", std::nullopt},
        {R"([9000,false,true,[],1e400])", std::nullopt},
        {R"({"autoOpenRemote":null})", std::nullopt},
        {R"({"ipv4Only":1})", std::nullopt},
        {R"({"recentConnections":null})", std::nullopt},
        {R"({"recentConnections":{}})", std::nullopt},
        {R"([9000,false])", with_port(9000, false)},
        {R"([])", StoredConfig{}},
        {R"([9000,false,true,[]])", with_port(9000, false, true)},
        {R"([9000,false,true,[],1])", std::nullopt},
        {R"([null])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"(5)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(true)", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},                       // byte-order mark
        {"{} \n\t\r", StoredConfig{}},                          // trailing white space is fine
        {"{}{}", std::nullopt},
        {"{} x", std::nullopt},
        {"{/*c*/}", std::nullopt},
        {"{\"x\":\"\xFF\"}", std::nullopt},                      // invalid UTF-8 in a skipped value
        {"{\"x\":\"\xC3\x28\"}", std::nullopt},
        {"\xFF{}", std::nullopt},
        {"{\"x\":\"\xED\xA0\x80\"}", std::nullopt},                 // a surrogate written in UTF-8
        {"{\"x\":\"\xC0\xAF\"}", std::nullopt},                     // an overlong form
        {"{\"x\":\"\xF4\x90\x80\x80\"}", std::nullopt},             // beyond U+10FFFF
        {"{\"x\":\"\xE6\x98\xBE\"}", StoredConfig{}},                // 显, well formed
        {R"({"x":"\ud800"})", std::nullopt},                     // lone surrogate
        {std::string("{\"port\":9000}\0junk", 18), std::nullopt},  // a NUL does not end the text
        {std::string("{\"port\":9000}\0", 14), std::nullopt},
        {std::string("{\"port\":9000} \0 ", 16), std::nullopt},
        {std::string("{\"port\":90\0", 12), std::nullopt},
        {std::string("{\"x\":\"a\0b\"}", 12), std::nullopt},
        {R"({"x":"a\u0000b","port":9000})", with_port(9000)},     // an escaped NUL is an ordinary character
        {R"({"port":9000,"recentConnections":[["h","d",5,8088,null,null,{"deep":[1,2,[3]]}]]})", std::nullopt},
        {R"({"extra":{"port":1,"recentConnections":null},"port":9000})", with_port(9000)},  // nested keys are not ours
        {R"({"recentConnections":[)" + kRecord + "]}", with_records({full})},
        {R"({"recentConnections":[["h","d",5,8088,"中继","x"]]})", with_records({full})},
        {R"({"recentConnections":[["h","d",5,8088,null]]})", with_records({bare})},
        {R"({"recentConnections":[["h","d",5,8088]]})", std::nullopt},
        {R"({"recentConnections":[["h","d",5,8088,null,null,null]]})", std::nullopt},
        {R"({"recentConnections":[{"hostNodeId":"h","displayName":"d","lastConnectedAt":5,"lastPort":8088}]})",
         with_records({bare})},
        {R"({"recentConnections":[{"hostNodeId":"h","displayName":"d","lastConnectedAt":5,"lastPort":8088,"lastTransportKind":null,"encryptedPairingCode":null,"more":[]}]})",
         with_records({bare})},
        {R"({"recentConnections":[{"hostNodeId":"h","lastConnectedAt":5,"lastPort":8088}]})", std::nullopt},
        {R"({"recentConnections":[{"hostNodeId":null,"displayName":"d","lastConnectedAt":5,"lastPort":8088}]})", std::nullopt},
        {R"({"recentConnections":[{"hostNodeId":"h","hostNodeId":"h","displayName":"d","lastConnectedAt":5,"lastPort":8088}]})",
         std::nullopt},
        {R"({"recentConnections":[{"hostNodeId":"h","displayName":"d","lastConnectedAt":18446744073709551615,"lastPort":8088}]})",
         with_records({{"h", "d", UINT64_MAX, 8088, std::nullopt, std::nullopt}})},
        {R"({"recentConnections":[{"hostNodeId":"h","displayName":"d","lastConnectedAt":18446744073709551616,"lastPort":8088}]})",
         std::nullopt},
        {R"({"recentConnections":[{"hostNodeId":"h","displayName":"d","lastConnectedAt":5,"lastPort":65536}]})", std::nullopt},
        {R"({"recentConnections":[{"hostNodeId":"h","displayName":"d","lastConnectedAt":5,"lastPort":1,"lastTransportKind":7}]})",
         std::nullopt},
        {R"({"recentConnections":["h"]})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = stored_config_from_text(c.text);
        std::string shown = c.text.substr(0, 120);
        if (c.expected) {
            ASSERT_TRUE(parsed.ok()) << shown << ": " << parsed.error().text();
            EXPECT_EQ(*parsed, *c.expected) << shown;
        } else {
            EXPECT_FALSE(parsed.ok()) << shown;
        }
    }
}

TEST(StoredConfigReading, MessagesSayWhatIsWrong) {
    auto dup = stored_config_from_text("{\"port\":1,\n\"port\":2}");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().text().rfind("duplicate field `port` at line 2 column ", 0), 0u) << dup.error().text();
    auto missing = stored_config_from_text(R"({"recentConnections":[{"hostNodeId":"h"}]})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text().rfind("missing field `displayName` at line 1 column ", 0), 0u) << missing.error().text();
    // A file's own text is quoted capped and with its control characters escaped.
    auto forged = stored_config_from_text(R"({"port":"x\n[unix.1.000] connect_ready )" + std::string(5000, 'y') + R"("})");
    ASSERT_FALSE(forged.ok());
    const std::string text = forged.error().text();
    EXPECT_EQ(text.rfind("invalid type: string \"x\\u000a[unix.1.000] connect_ready y", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_LT(text.size(), 300u);
    // A skipped oversized number moves no position, and a kept one is named by its own text.
    auto after_oversized = stored_config_from_text("{\"note\":1e400,\n\"port\":\"x\"}");
    ASSERT_FALSE(after_oversized.ok());
    EXPECT_EQ(after_oversized.error().text(), "invalid type: string \"x\", expected u16 at line 2 column 10");
    auto oversized_port = stored_config_from_text(R"({"port":-1e400})");
    ASSERT_FALSE(oversized_port.ok());
    EXPECT_EQ(oversized_port.error().text(), "invalid type: floating point `-1e400`, expected u16 at line 1 column 15");
    auto syntax = stored_config_from_text("{\"port\":tru\n}");
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().text().find("last read"), std::string::npos) << syntax.error().text();
}

TEST(StoredConfigWriting, WritesTheExactLayout) {
    StoredConfig c = with_port(8090);
    c.recent_connections.push_back({"abc", "显微镜 \"A\"\\\n\x01\x7f/", 1700000000, 8088, std::nullopt, "xyz"});
    c.recent_connections.push_back({"def", "B", 0, 0, "P2P 直连", std::nullopt});
    const std::string expected =
        "{\n"
        "  \"port\": 8090,\n"
        "  \"autoOpenRemote\": true,\n"
        "  \"ipv4Only\": false,\n"
        "  \"recentConnections\": [\n"
        "    {\n"
        "      \"hostNodeId\": \"abc\",\n"
        "      \"displayName\": \"显微镜 \\\"A\\\"\\\\\\n\\u0001\x7f/\",\n"
        "      \"lastConnectedAt\": 1700000000,\n"
        "      \"lastPort\": 8088,\n"
        "      \"lastTransportKind\": null,\n"
        "      \"encryptedPairingCode\": \"xyz\"\n"
        "    },\n"
        "    {\n"
        "      \"hostNodeId\": \"def\",\n"
        "      \"displayName\": \"B\",\n"
        "      \"lastConnectedAt\": 0,\n"
        "      \"lastPort\": 0,\n"
        "      \"lastTransportKind\": \"P2P 直连\",\n"
        "      \"encryptedPairingCode\": null\n"
        "    }\n"
        "  ]\n"
        "}";
    auto text = stored_config_to_text(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, expected);
    auto back = stored_config_from_text(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
}

TEST(StoredConfigWriting, RefusesInvalidUtf8InsteadOfMangling) {
    StoredConfig c = with_records({{"h", "bad \xFF name", 1, 1, std::nullopt, std::nullopt}});
    EXPECT_FALSE(stored_config_to_text(c).ok());
    test::ScopedHome home;
    auto st = save_stored_config(c);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().outermost(), "序列化配置失败");
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST(ConfigStore, MissingFileGivesDefaultsAndCreatesOnlyTheFolder) {
    test::ScopedHome home;
    EXPECT_EQ(load_stored_config(), StoredConfig{});
    EXPECT_EQ(load_saved_port(), 8088);
    auto dir = home.root() / "config" / "Zerny Viewer";
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(test::file_mode(dir), 0700u);
    EXPECT_FALSE(std::filesystem::exists(dir / "viewer-config.json"));
}

TEST(ConfigStore, SaveDefaultPortOnMissingFileWritesTheWholeFile) {
    test::ScopedHome home;
    ASSERT_TRUE(save_default_port(8090).ok());
    EXPECT_EQ(read_file(config_file()),
              "{\n  \"port\": 8090,\n  \"autoOpenRemote\": true,\n  \"ipv4Only\": false,\n  \"recentConnections\": []\n}");
    EXPECT_EQ(test::file_mode(config_file()), 0600u);
    EXPECT_EQ(load_saved_port(), 8090);
    // Only the file itself is left in the folder, beside the lock file: no temporary files.
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(config_file().parent_path()))
        if (e.is_regular_file()) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"viewer-config.json", "viewer-config.json.lock"}));
}

TEST(ConfigStore, SaveDefaultPortKeepsEverythingElse) {
    test::ScopedHome home;
    StoredConfig c = with_port(9000, false, true);
    c.recent_connections.push_back({"h", "d", 5, 8088, "中继", "x"});
    ASSERT_TRUE(save_stored_config(c).ok());
    ASSERT_TRUE(save_default_port(80).ok());  // no range check: the bound port is stored as it is
    c.port = 80;
    EXPECT_EQ(load_stored_config(), c);
}

TEST(ConfigStore, UnknownMembersAreGoneAfterTheNextSave) {
    test::ScopedHome home;
    write_file(config_file(), R"({"port":9000,"theme":"dark"})");
    EXPECT_EQ(load_saved_port(), 9000);
    ASSERT_TRUE(save_default_port(9001).ok());
    EXPECT_EQ(read_file(config_file())->find("theme"), std::string::npos);
}

TEST(ConfigStore, AChangeOverAnInvalidFileKeepsTheOldFileAside) {
    test::ScopedHome home;
    write_file(config_file(), "{\"port\": 9000,");  // a half-written hand edit
    EXPECT_EQ(load_stored_config(), StoredConfig{});
    ASSERT_TRUE(save_default_port(9100).ok());
    EXPECT_EQ(load_stored_config(), with_port(9100));
    auto aside = config_file().parent_path() / "viewer-config.json.invalid";
    EXPECT_EQ(read_file(aside), "{\"port\": 9000,");
    // Once the file is valid again, later saves leave the kept copy alone.
    ASSERT_TRUE(save_default_port(9200).ok());
    EXPECT_EQ(read_file(aside), "{\"port\": 9000,");
}

// Makes the calling process user and group 54321 of a user namespace of its own, mapped to its
// own user and group outside: a user without a password entry, no root needed.
bool become_unlisted_user_in_a_namespace() {
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    auto write = [](const char* file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        out.close();
        return static_cast<bool>(out);
    };
    return write("/proc/self/setgroups", "deny") && write("/proc/self/uid_map", "54321 " + std::to_string(uid) + " 1") &&
           write("/proc/self/gid_map", "54321 " + std::to_string(gid) + " 1");
}

TEST(ConfigStore, WithoutHomeTheFolderComesFromThePasswordDatabase) {
    // Run apart: the child becomes a user that has no entry there, so nothing names a home. As
    // root it changes user; otherwise it takes a user namespace of its own.
    constexpr int kNoWayToChangeUser = 77;
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        if (::chdir(dir.path().c_str()) != 0) ::_exit(10);
        if (::geteuid() == 0) {
            if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(10);
        } else if (!become_unlisted_user_in_a_namespace()) {
            ::_exit(kNoWayToChangeUser);
        }
        auto folder = viewer_config_dir();
        if (folder.ok()) ::_exit(11);
        if (folder.error().text().find("no home folder") == std::string::npos) ::_exit(12);
        if (save_default_port(9001).ok()) ::_exit(13);
        append_log_line("nowhere to go");
        if (!viewer_config_path().empty()) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoWayToChangeUser)
        GTEST_SKIP() << "needs root or unprivileged user namespaces to become a user without a password entry";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing landed in the current folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 0);
}

TEST(ConfigStore, AnOpenFolderIsMadePrivate) {
    test::ScopedHome home;
    auto dir = home.root() / "config" / "Zerny Viewer";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    EXPECT_EQ(load_stored_config(), StoredConfig{});
    EXPECT_EQ(test::file_mode(dir), 0700u);
}

// What the hosts' pages store has folders of the program's own, only the user's.
TEST(WebsiteDataFolders, UnderTheProgramsDataAndCacheFolders) {
    test::ScopedHome home;
    test::ScopedEnv cache("XDG_CACHE_HOME", (home.root() / "cache").string());
    auto folders = website_data_folders();
    ASSERT_TRUE(folders) << folders.error().text();
    EXPECT_EQ(folders->data, home.root() / "data" / "Zerny Viewer" / "website-data");
    EXPECT_EQ(folders->cache, home.root() / "cache" / "Zerny Viewer" / "website-cache");
    for (const auto& dir : {folders->data, folders->data.parent_path(), folders->cache, folders->cache.parent_path()})
        EXPECT_EQ(test::file_mode(dir), 0700u) << dir;
    // A second start finds them as they are.
    EXPECT_TRUE(website_data_folders());
}

// A folder of the website data that is a link, or another user's, is refused whole (nothing is
// kept beyond the run then): whatever it leads to stays untouched.
TEST(WebsiteDataFolders, ALinkOrAnotherUsersFolderIsRefused) {
    namespace fs = std::filesystem;
    struct Case {
        std::string what;
        std::string at;         // under the home, the folder that is not the user's own
        bool foreign;           // another user's folder there, else a link to a folder elsewhere
        std::string expected;   // in the error's text
    };
    const Case cases[] = {
        {"the cache's program folder is a link", "cache/Zerny Viewer", false, "symbolic link"},
        {"the cache folder is a link", "cache/Zerny Viewer/website-cache", false, "symbolic link"},
        {"the data's program folder is a link", "data/Zerny Viewer", false, "symbolic link"},
        {"the data folder is a link", "data/Zerny Viewer/website-data", false, "symbolic link"},
        {"the cache's program folder is another user's", "cache/Zerny Viewer", true, "another user"},
        {"the cache folder is another user's", "cache/Zerny Viewer/website-cache", true, "another user"},
        {"the data's program folder is another user's", "data/Zerny Viewer", true, "another user"},
        {"the data folder is another user's", "data/Zerny Viewer/website-data", true, "another user"},
    };
    for (const auto& c : cases) {
        if (c.foreign && ::geteuid() != 0) continue;  // only root can give a folder away
        SCOPED_TRACE(c.what);
        test::ScopedHome home;
        test::ScopedEnv cache("XDG_CACHE_HOME", (home.root() / "cache").string());
        const fs::path at = home.root() / c.at;
        const fs::path elsewhere = home.root() / "elsewhere";
        fs::create_directories(at.parent_path());
        fs::create_directories(elsewhere);
        if (c.foreign) {
            fs::create_directories(at);
            fs::permissions(at, fs::perms::all);  // open to all, as one that lets this user write
            ASSERT_EQ(::chown(at.c_str(), 54321, 54321), 0);
        } else {
            fs::create_directory_symlink(elsewhere, at);
        }
        auto folders = website_data_folders();
        EXPECT_FALSE(folders) << "used " << folders->data << " and " << folders->cache;
        if (folders) continue;
        EXPECT_NE(folders.error().text().find(at.string()), std::string::npos) << folders.error().text();
        EXPECT_NE(folders.error().text().find(c.expected), std::string::npos) << folders.error().text();
        const fs::path reached = c.foreign ? at : elsewhere;
        EXPECT_TRUE(fs::is_empty(reached)) << "something was made in " << reached;
    }
}

namespace {

// A whole SQLite database of `rows` cookies, as the web view's cookie jar keeps them.
void make_cookie_database(const std::filesystem::path& file, int rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, expiry INTEGER);";
    for (int i = 0; i < rows; ++i)
        sql += "INSERT INTO moz_cookies (name, value, expiry) VALUES ('sid" + std::to_string(i) + "', '" +
               std::string(60, 'v') + "', 4102444800);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Overwrites `bytes` at `offset` of `file`.
void overwrite(const std::filesystem::path& file, std::size_t offset, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A cookie database that SQLite finds damaged is set aside, whole, before the web view opens it
// (which would keep no cookie in it), with a log line; every other one stays as it is.
TEST(WebsiteDataFolders, ADamagedCookieDatabaseIsSetAsideWithALogLine) {
    namespace fs = std::filesystem;
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        bool set_aside;
    };
    const Case cases[] = {
        {"no database yet", [](const fs::path&) {}, false},
        {"an empty file", [](const fs::path& f) { test::write_file(f, ""); }, false},
        {"a whole database", [](const fs::path& f) { make_cookie_database(f, 200); }, false},
        {"text", [](const fs::path& f) { test::write_file(f, "these are not the cookies\n"); }, true},
        {"the header alone", [](const fs::path& f) { test::write_file(f, std::string("SQLite format 3\0", 16)); }, true},
        {"a database cut short",
         [](const fs::path& f) {
             make_cookie_database(f, 200);
             fs::resize_file(f, 4096 + 100);
         },
         true},
        {"a database whose table pages were overwritten",
         [](const fs::path& f) {
             make_cookie_database(f, 200);
             overwrite(f, 4096, std::string(3 * 4096, '\xa5'));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedHome home;
        test::ScopedEnv cache("XDG_CACHE_HOME", (home.root() / "cache").string());
        auto folders = website_data_folders();
        ASSERT_TRUE(folders) << folders.error().text();
        EXPECT_EQ(folders->cookies, folders->data / "cookies.sqlite");
        c.make(folders->cookies);
        const auto before = test::read_file(folders->cookies);
        const auto entries = names_in(folders->data);

        EXPECT_EQ(set_aside_damaged_cookie_store(*folders), c.set_aside);
        const auto log = test::read_file(home.root() / "config" / "Zerny Viewer" / "logs" / "viewer-ui.log");
        if (c.set_aside) {
            EXPECT_EQ(names_in(folders->data), std::vector<std::string>{kInvalidCookieFileName});
            EXPECT_EQ(test::read_file(folders->data / kInvalidCookieFileName), before) << "the damaged file was not kept whole";
            ASSERT_TRUE(log);
            EXPECT_NE(log->find("cookie_store_set_aside file=" + folders->cookies.string() + " kept=" +
                                (folders->data / kInvalidCookieFileName).string() + " error="),
                      std::string::npos)
                << *log;
        } else {
            EXPECT_EQ(names_in(folders->data), entries);
            EXPECT_EQ(test::read_file(folders->cookies), before);
            EXPECT_FALSE(log && log->find("cookie_store") != std::string::npos) << *log;
        }
    }
}

// A whole database that another process is writing is left to it, and so is one whose damage
// returns: each damaged file is kept under a name of its own.
TEST(WebsiteDataFolders, ACookieDatabaseInUseStaysAndEveryDamagedOneIsKept) {
    test::ScopedHome home;
    test::ScopedEnv cache("XDG_CACHE_HOME", (home.root() / "cache").string());
    auto folders = website_data_folders();
    ASSERT_TRUE(folders) << folders.error().text();
    make_cookie_database(folders->cookies, 10);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(folders->cookies.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; DELETE FROM moz_cookies;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(set_aside_damaged_cookie_store(*folders));
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    EXPECT_EQ(names_in(folders->data), std::vector<std::string>{"cookies.sqlite"});
    const auto log = test::read_file(home.root() / "config" / "Zerny Viewer" / "logs" / "viewer-ui.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("cookie_store_unchecked error="), std::string::npos) << *log;

    for (const std::string damage : {"first damage", "second damage", "first damage"}) {
        test::write_file(folders->cookies, damage);
        EXPECT_TRUE(set_aside_damaged_cookie_store(*folders)) << damage;
    }
    const std::string kept = kInvalidCookieFileName;
    EXPECT_EQ(names_in(folders->data), (std::vector<std::string>{kept, kept + ".1"}));
    EXPECT_EQ(test::read_file(folders->data / kept), "first damage");
    EXPECT_EQ(test::read_file(folders->data / (kept + ".1")), "second damage");
}

TEST(ConfigStore, EveryDifferentInvalidFileIsKeptOnce) {
    test::ScopedHome home;
    auto dir = config_file().parent_path();
    struct Step {
        std::string hand_edit;
        std::vector<std::string> kept;  // the kept copies afterwards, in name order
    };
    const Step steps[] = {
        {"{\"port\": 9000,", {"{\"port\": 9000,"}},
        {"{\"port\": 9001,", {"{\"port\": 9000,", "{\"port\": 9001,"}},
        {"{\"port\": 9000,", {"{\"port\": 9000,", "{\"port\": 9001,"}},  // kept already
        {"[1,2,3,4,5]", {"{\"port\": 9000,", "{\"port\": 9001,", "[1,2,3,4,5]"}},
        // Whatever follows a NUL byte is the user's too, and is kept with the rest.
        {std::string("{\"port\":9000}\0notes", 19),
         {"{\"port\": 9000,", "{\"port\": 9001,", "[1,2,3,4,5]", std::string("{\"port\":9000}\0notes", 19)}},
    };
    for (const auto& step : steps) {
        write_file(config_file(), step.hand_edit);
        ASSERT_TRUE(save_default_port(9100).ok());
        EXPECT_EQ(load_stored_config(), with_port(9100));
        std::vector<std::string> kept;
        for (std::string name : {"viewer-config.json.invalid", "viewer-config.json.invalid.1", "viewer-config.json.invalid.2",
                                 "viewer-config.json.invalid.3"})
            if (auto content = read_file(dir / name)) kept.push_back(*content);
        EXPECT_EQ(kept, step.kept) << step.hand_edit;
    }
}

TEST(ConfigStore, AFileOverTheLimitIsInvalidAndKeptWhole) {
    test::ScopedHome home;
    auto padded = [](std::size_t size) {
        std::string head = "{\"port\":9000,\"pad\":\"", tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    write_file(config_file(), padded(kMaxConfigFileBytes));
    EXPECT_EQ(load_saved_port(), 9000);
    const std::string big = padded(kMaxConfigFileBytes + 1);
    write_file(config_file(), big);
    EXPECT_EQ(load_stored_config(), StoredConfig{});
    ASSERT_TRUE(save_default_port(9100).ok());
    EXPECT_EQ(load_saved_port(), 9100);
    EXPECT_EQ(read_file(config_file().parent_path() / "viewer-config.json.invalid"), big);
}

TEST(ConfigStore, SpecialFilesAtThePathAreNeitherReadNorReplaced) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"dangling link", [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.string() + ".gone", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        c.make(config_file());
        // Apart, so that a read that blocks or never ends fails the test instead of hanging it.
        auto loaded = std::async(std::launch::async, [] { return load_stored_config(); });
        ASSERT_EQ(loaded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(loaded.get(), StoredConfig{});
        auto saved = std::async(std::launch::async, [] { return save_default_port(9100); });
        ASSERT_EQ(saved.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto st = saved.get();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().outermost(), "保存配置失败");
        EXPECT_NE(st.error().text().find("viewer-config.json"), std::string::npos) << st.error().text();
        auto kind = std::filesystem::symlink_status(config_file()).type();
        EXPECT_TRUE(kind == std::filesystem::file_type::fifo || kind == std::filesystem::file_type::symlink);
    }
}

TEST(ConfigStore, ALinkedFileStaysALink) {
    test::ScopedHome home;
    auto real = home.root() / "dotfiles" / "zerny.json";
    write_file(real, R"({"port":9000,"ipv4Only":true})");
    std::filesystem::create_directories(config_file().parent_path());
    std::filesystem::create_symlink(real, config_file());
    EXPECT_EQ(load_stored_config(), with_port(9000, true, true));
    ASSERT_TRUE(save_default_port(9100).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
    EXPECT_EQ(load_stored_config(), with_port(9100, true, true));
    EXPECT_EQ(read_file(real)->find("\"port\": 9100"), 4u);
    // An invalid target is kept aside in the configuration folder before it is rewritten.
    write_file(real, "{broken");
    ASSERT_TRUE(save_default_port(9200).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
    EXPECT_EQ(load_saved_port(), 9200);
    EXPECT_EQ(read_file(config_file().parent_path() / "viewer-config.json.invalid"), "{broken");
    // A link to a folder, or to a file of another user, is refused rather than replaced.
    std::filesystem::remove(config_file());
    std::filesystem::create_symlink(home.root(), config_file());
    auto st = save_default_port(9300);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().outermost(), "保存配置失败");
    EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
}

TEST(ConfigStore, SaveErrorsCarryTheirSentence) {
    test::TempDir dir;
    // The configuration home is a file, so the folder cannot be made.
    write_file(dir.path() / "blocked", "x");
    {
        test::ScopedEnv env("XDG_CONFIG_HOME", (dir.path() / "blocked").string());
        auto st = save_stored_config(StoredConfig{});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().outermost(), "创建配置目录失败");
        EXPECT_GT(st.error().messages().size(), 1u);
    }
    // The file's place is taken by a folder, so it cannot be written.
    {
        test::ScopedEnv env("XDG_CONFIG_HOME", (dir.path() / "home").string());
        std::filesystem::create_directories(dir.path() / "home" / "Zerny Viewer" / "viewer-config.json");
        auto st = save_stored_config(StoredConfig{});
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text().rfind("保存配置失败: ", 0), 0u) << st.error().text();
    }
}

TEST(ConfigStore, ConcurrentChangesAllSurvive) {
    test::ScopedHome home;
    const std::string renamed = test::host_id('0');
    remember_recent_connection(renamed, "ZR1.x", 8088);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                std::string host = std::string(63, 'a') + std::to_string(t) + std::to_string(i);
                remember_recent_connection(host, "ZR1.x", static_cast<std::uint16_t>(9000 + t * 10 + i));
            }
        });
    }
    threads.emplace_back([&] { EXPECT_TRUE(rename_stored_recent_connection(renamed, "kept").ok()); });
    threads.emplace_back([] { EXPECT_TRUE(update_viewer_preferences(12345, std::nullopt, true).ok()); });
    for (auto& t : threads) t.join();
    auto config = load_stored_config();
    EXPECT_EQ(config.recent_connections.size(), 31u);
    EXPECT_EQ(config.port, 12345);
    EXPECT_TRUE(config.ipv4_only);
    auto it = std::find_if(config.recent_connections.begin(), config.recent_connections.end(),
                           [&](const auto& r) { return r.host_node_id == renamed; });
    ASSERT_NE(it, config.recent_connections.end());
    EXPECT_EQ(it->display_name, "kept");
}

// Two copies of the program (the desktop program and a CLI viewer, or two CLI viewers) remembering
// hosts at the same moment: each process's changes wait for the other's, so no record is lost.
TEST(ConfigStore, TwoProcessesChangingAtOnceKeepEveryRecord) {
    test::ScopedHome home;
    constexpr int kRounds = 6;
    constexpr int kChangesPerProcess = 15;  // two processes: 30 records a round, under the list's limit
    auto host = [](char process, int round, int change) {
        char tail[5];
        std::snprintf(tail, sizeof tail, "%02d%02d", round, change);
        return std::string(60, process) + tail;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(clear_stored_recent_connections().ok());
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<pid_t> children;
        for (char process : {'a', 'b'}) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(start[1]);
                char go;
                (void)!::read(start[0], &go, 1);  // both begin when the parent closes its end
                for (int change = 0; change < kChangesPerProcess; ++change)
                    if (!remember_recent_connection(host(process, round, change), "ZR1.x", 9000).saved.ok()) ::_exit(1);
                ::_exit(0);
            }
            children.push_back(child);
        }
        ::close(start[0]);
        ::close(start[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::set<std::string> kept;
        for (const auto& r : load_stored_config().recent_connections) kept.insert(r.host_node_id);
        std::vector<std::string> lost;
        for (char process : {'a', 'b'})
            for (int change = 0; change < kChangesPerProcess; ++change)
                if (!kept.contains(host(process, round, change))) lost.push_back(host(process, round, change).substr(58));
        EXPECT_EQ(lost, std::vector<std::string>{}) << "records lost by one process's save over the other's";
    }
}

TEST(ConfigStore, EveryChangeTakesTheLockFileBesideTheConfiguration) {
    test::ScopedHome home;
    ASSERT_TRUE(save_default_port(9100).ok());
    const auto lock = config_file().parent_path() / "viewer-config.json.lock";
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // It stays for the next change, which takes it again.
    ASSERT_TRUE(update_viewer_preferences(9200, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(load_saved_port(), 9200);
}

// Whatever stands in the lock file's place is neither followed nor replaced, and no change is made
// without the lock: the change fails and says why.
TEST(ConfigStore, ALockFileThatCannotBeTakenFailsTheChangeAloud) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& lock, const std::filesystem::path& outside)> make;
    };
    const Case cases[] = {
        {"link to a file", [](const auto& lock, const auto& outside) {
             write_file(outside, "theirs");
             std::filesystem::create_symlink(outside, lock);
         }},
        {"dangling link", [](const auto& lock, const auto& outside) { std::filesystem::create_symlink(outside, lock); }},
        {"folder", [](const auto& lock, const auto&) { std::filesystem::create_directories(lock); }},
        {"FIFO", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        write_file(config_file(), R"({"port":9000})");
        const auto lock = config_file().parent_path() / "viewer-config.json.lock";
        const auto outside = home.root() / "outside";
        c.make(lock, outside);
        const auto before = std::filesystem::exists(outside) ? read_file(outside) : std::nullopt;

        auto st = save_default_port(9100);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().outermost(), "保存配置失败");
        EXPECT_NE(st.error().text().find("viewer-config.json.lock"), std::string::npos) << st.error().text();
        EXPECT_EQ(read_file(config_file()), R"({"port":9000})");
        EXPECT_EQ(std::filesystem::exists(outside) ? read_file(outside) : std::nullopt, before);
        // A change's own checks still come first; reading is not held up.
        auto renamed = rename_stored_recent_connection(test::host_id('a'), " ");
        ASSERT_FALSE(renamed.ok());
        EXPECT_EQ(renamed.error().text(), "设备名称长度必须为 1~64 个字符");
        EXPECT_EQ(load_saved_port(), 9000);
    }
}

// A copy killed between writing its temporary file and renaming it leaves that file; the next save
// of any copy, which holds the lock every writer takes, removes it, and nothing else.
TEST(ConfigStore, ASaveRemovesTheTemporaryFilesOfAKilledWrite) {
    test::ScopedHome home;
    const auto dir = config_file().parent_path();
    std::filesystem::create_directories(dir);
    write_file(dir / "viewer-config.json.tmp-Ab12Cd", R"({"port":9000})");
    write_file(dir / "viewer-config.json.tmp-short", "not ours");
    write_file(home.root() / "outside", "theirs");
    std::filesystem::create_symlink(home.root() / "outside", dir / "viewer-config.json.tmp-Zz99Yy");
    ASSERT_TRUE(save_default_port(9100).ok());
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"viewer-config.json", "viewer-config.json.lock", "viewer-config.json.tmp-short",
                                            "viewer-config.json.tmp-Zz99Yy"}));
    EXPECT_EQ(read_file(home.root() / "outside"), "theirs");
    EXPECT_EQ(load_saved_port(), 9100);
}

// Another copy of the program (or anything else) holding the lock file for long never holds a
// change up for longer than the store's bounded wait: each kind of change fails with "保存配置失败"
// and the lock's path, writes nothing and loses nothing, and the next change once the lock is free
// goes through.
TEST(ConfigStore, ALockHeldByAnotherProcessFailsTheChangeAfterABoundedWait) {
    test::ScopedHome home;
    ASSERT_TRUE(remember_recent_connection(test::host_id('a'), "ZR1.x", 9000).saved.ok());
    const auto lock = config_file().parent_path() / kConfigLockFileName;
    const auto before = read_file(config_file());
    test::HeldLock holder(lock, 40s);
    ASSERT_TRUE(holder.held());
    auto status_of = [](const auto& result) -> Status {
        if (result.ok()) return {};
        return result.error();
    };
    const std::pair<const char*, std::function<Status()>> changes[] = {
        {"default port", [] { return save_default_port(9100); }},
        {"preferences", [&] { return status_of(update_viewer_preferences(9200, std::nullopt, true)); }},
        {"remember", [] { return remember_recent_connection(test::host_id('b'), "ZR1.x", 9300).saved; }},
        {"rename", [&] { return status_of(rename_stored_recent_connection(test::host_id('a'), "kept")); }},
        {"clear", [&] { return status_of(clear_stored_recent_connections()); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Apart, so that a change that waits for the holder fails the test instead of hanging it.
        const auto started = std::chrono::steady_clock::now();
        auto done = std::async(std::launch::async, change);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready)
            << "the change still waited 20 s into another process's 40 s hold of the lock";
        auto st = done.get();
        // It waited the whole bound, and not much longer: a wait of half as long again fails.
        const auto waited = std::chrono::steady_clock::now() - started;
        const auto bound = StoreTiming{}.config_lock_wait;
        EXPECT_GE(waited, bound);
        EXPECT_LT(waited, bound + bound / 4) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().outermost(), "保存配置失败");
        EXPECT_NE(st.error().text().find(lock.string()), std::string::npos) << st.error().text();
        EXPECT_EQ(read_file(config_file()), before);
    }
    // Reading never waits for the lock file.
    EXPECT_EQ(load_stored_config().recent_connections.size(), 1u);
    holder.release();
    ASSERT_TRUE(save_default_port(9100).ok());
    EXPECT_EQ(load_saved_port(), 9100);
    EXPECT_EQ(load_stored_config().recent_connections.size(), 1u);
}

// The ordinary cases beside it: with nobody holding the lock a change never runs into the wait,
// and another copy's change that ends within the wait is waited for.
TEST(ConfigStore, AChangeWaitsForAnotherProcessThatLetsTheLockGoSoon) {
    test::ScopedHome home;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_default_port(9000).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, StoreTiming{}.config_lock_wait);
    const auto lock = config_file().parent_path() / kConfigLockFileName;
    test::HeldLock holder(lock, 1s);  // the child lets go on its own after a second
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(save_default_port(9100).ok());
    EXPECT_EQ(load_saved_port(), 9100);
}
