/*
 * Exercises the platform layer that the store relies on. It covers how the config, data and
 * downloads folders are resolved from environment variables, the password database and
 * user-dirs.dirs, and how private folders and files are created, replaced, copied, read, appended
 * to and tightened. It also covers how a lock file waits for its holder and how bytes are sealed
 * under a per-user key. Each test works in a temporary folder or under scoped environment
 * variables from the test helpers, so every case starts from a known state and the process
 * environment is restored afterwards. Most tests are driven by a table of cases, and the failing
 * case is printed beside each expectation.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/system/data_protection.h"
#include "platform/system/known_folders.h"
#include "platform/system/private_files.h"
#include "store_test_util.h"
#include "test_env.h"

using namespace zerny;
using namespace zerny::platform;
namespace fs = std::filesystem;

namespace {

// Looks up the effective user in the password database and returns its home only when the entry
// and its home exist and the home is absolute. The XDG cases without a usable HOME expect folders
// under this home.
std::optional<fs::path> password_database_home() {
    const struct passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') return std::nullopt;
    return fs::path(entry->pw_dir);
}

// Joins sub onto base when there is a base and keeps the empty optional otherwise, so expected
// paths built from a missing password-database home stay comparable.
std::optional<fs::path> under(const std::optional<fs::path>& base, const char* sub) {
    return base ? std::optional<fs::path>(*base / sub) : std::nullopt;
}

} // namespace

TEST(KnownFolders, FollowTheXdgRules) {
    const auto passwd_home = password_database_home();
    // The fallback rows need this home to have an expected value, so the test stops here instead
    // of comparing against nothing.
    ASSERT_TRUE(passwd_home) << "the test user needs a home in the password database";
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<fs::path> config, data;
    };
    // Each row sets XDG_CONFIG_HOME and HOME, where nothing means unset, and gives the expected
    // config_home and data_home. A relative or empty XDG value is treated like an unset one, so
    // "relative/conf" with HOME /home/u gives /home/u/.config. A relative HOME is treated like a
    // missing one, so both folders then sit under the password-database home.
    const Case cases[] = {
        {"/x/conf", "/home/u", fs::path("/x/conf"), fs::path("/home/u/.local/share")},
        {"relative/conf", "/home/u", fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        {std::nullopt, "/home/u", fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        {"", "/home/u", fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        // Without HOME the password database names the home.
        {std::nullopt, std::nullopt, under(passwd_home, ".config"), under(passwd_home, ".local/share")},
        {std::nullopt, "relative/home", under(passwd_home, ".config"), under(passwd_home, ".local/share")},
        {"/x/conf", std::nullopt, fs::path("/x/conf"), under(passwd_home, ".local/share")},
    };
    for (const auto& c : cases) {
        // XDG_DATA_HOME is cleared in every row, so data_home always shows the fallback to
        // .local/share under the home. All three variables are restored when the iteration ends.
        test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), data("XDG_DATA_HOME", std::nullopt), home("HOME", c.home);
        EXPECT_EQ(config_home(), c.config) << c.xdg.value_or("-") << " " << c.home.value_or("-");
        EXPECT_EQ(data_home(), c.data);
    }
}

TEST(KnownFolders, DownloadsFolder) {
    test::TempDir dir;
    auto conf = dir.path() / "conf";
    test::ScopedEnv home("HOME", "/home/u"), xdg("XDG_CONFIG_HOME", conf.string());
    {
        // The XDG_DOWNLOAD_DIR variable wins over both the file and the default. The inner scope
        // restores it before the file-based checks.
        test::ScopedEnv env("XDG_DOWNLOAD_DIR", "/data/dl");
        EXPECT_EQ(downloads_dir(), fs::path("/data/dl"));
    }
    test::ScopedEnv env("XDG_DOWNLOAD_DIR", std::nullopt);
    // No user-dirs.dirs exists in conf yet, so the result is Downloads under HOME.
    EXPECT_EQ(downloads_dir(), fs::path("/home/u/Downloads"));
    // The comment line and the desktop entry are passed over, and only the XDG_DOWNLOAD_DIR line
    // is used. Its leading $HOME is replaced by the HOME value, and the non-ASCII folder name is
    // kept byte for byte.
    test::write_file(conf / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(downloads_dir(), fs::path("/home/u/Téléchargements"));
    test::write_file(conf / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
    // An absolute value in the file is taken as written, with no HOME involved.
    EXPECT_EQ(downloads_dir(), fs::path("/srv/incoming"));
    // "$HOME" only as a whole first component; any other line is not ours and the default stays.
    test::write_file(conf / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOMEx/Downloads\"\n");
    EXPECT_EQ(downloads_dir(), fs::path("/home/u/Downloads"));
    // A bare $HOME counts as a whole first component, so the downloads folder is HOME itself.
    test::write_file(conf / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME\"\n");
    EXPECT_EQ(downloads_dir(), fs::path("/home/u"));
}

TEST(PrivateFiles, FoldersAndFilesAreTheUsersOnly) {
    test::TempDir dir;
    auto nested = dir.path() / "a" / "b" / "c";
    // Every missing level is created, and each one, not only the leaf, ends with mode 0700.
    ASSERT_TRUE(create_private_dirs(nested).ok());
    EXPECT_EQ(test::file_mode(dir.path() / "a"), 0700u);
    EXPECT_EQ(test::file_mode(nested), 0700u);
    // Calling again on folders that already exist still reports success.
    ASSERT_TRUE(create_private_dirs(nested).ok());  // already there

    // The second write replaces the first. The single entry counted afterwards shows that no
    // temporary or leftover file stays beside the target.
    ASSERT_TRUE(write_file_atomically(nested / "f", "one").ok());
    ASSERT_TRUE(write_file_atomically(nested / "f", "two").ok());
    EXPECT_EQ(test::read_file(nested / "f"), "two");
    EXPECT_EQ(test::file_mode(nested / "f"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);

    test::write_file(dir.path() / "file", "x");
    // A regular file in the middle of the path makes the call fail, and the system's error text is
    // carried into the message. Writing into a folder that does not exist likewise fails instead
    // of creating it.
    auto blocked = create_private_dirs(dir.path() / "file" / "sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().text().find("Not a directory"), std::string::npos) << blocked.error().text();
    auto missing = write_file_atomically(dir.path() / "nowhere" / "f", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
}

TEST(PrivateFiles, KeptCopiesAreNumberedAndNeverReplaced) {
    test::TempDir dir;
    auto target = dir.path() / "f", keep = dir.path() / "f.kept";
    struct Step {
        std::string content;      // what the target holds when a copy is asked for
        std::size_t copies_after; // kept copies then in the folder
    };
    // Each step writes content to the target, asks for a kept copy, then replaces the target.
    // copies_after counts every entry except f. Bytes that a kept copy already holds add no new
    // one: steps three and four repeat the first and second copies, so only "third" adds f.kept.2.
    const Step steps[] = {
        {"first damage", 1},       // f.kept
        {"second damage", 2},      // f.kept.1: the first is not replaced
        {"first damage", 2},       // the same bytes are kept already
        {"second damage", 2},
        {"third", 3},              // f.kept.2
    };
    for (const auto& step : steps) {
        test::write_file(target, step.content);
        ASSERT_TRUE(keep_numbered_copy(target, keep).ok());
        ASSERT_TRUE(write_file_atomically(target, "fresh").ok());  // the copies outlive the replacement
        std::size_t copies = 0;
        // The bool adds one for each entry whose name is not f, which here means each kept copy.
        for (const auto& e : fs::directory_iterator(dir.path())) copies += e.path().filename() != "f";
        EXPECT_EQ(copies, step.copies_after) << step.content;
    }
    EXPECT_EQ(test::read_file(keep), "first damage");
    EXPECT_EQ(test::read_file(dir.path() / "f.kept.1"), "second damage");
    EXPECT_EQ(test::read_file(dir.path() / "f.kept.2"), "third");
    EXPECT_EQ(test::read_file(target), "fresh");
    // A name taken by something that is no file is passed over, not replaced.
    fs::create_directory(dir.path() / "f.kept.3");
    test::write_file(target, "fourth");
    ASSERT_TRUE(keep_numbered_copy(target, keep).ok());
    EXPECT_EQ(test::read_file(dir.path() / "f.kept.4"), "fourth");
}

TEST(PrivateFiles, ReadsOnlyRegularFilesOfTheUser) {
    test::TempDir dir;
    const auto d = dir.path();
    test::write_file(d / "plain", "content");
    test::write_file(d / "big", std::string(101, 'x'));
    fs::create_symlink(d / "plain", d / "link");
    fs::create_symlink("/dev/zero", d / "zero");
    fs::create_symlink(d / "nowhere", d / "dangling");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_directory(d / "folder");
    struct Case {
        std::string name;
        bool follow;
        std::optional<std::string> content;  // nothing: refused
        bool not_found = false, too_large = false;
    };
    // A row with content must be read whole. not_found expects success with Found::missing,
    // too_large expects success with Found::too_large, and every other row expects an error. "big"
    // holds 101 bytes against the limit of 100. The third argument decides whether a final
    // symbolic link is followed, so "link" is refused without it. A followed dangling link counts
    // as missing, not as an error.
    const Case cases[] = {
        {"plain", false, "content"},
        {"plain", true, "content"},
        {"link", true, "content"},
        {"link", false, std::nullopt},
        {"missing", false, std::nullopt, true},
        {"dangling", true, std::nullopt, true},
        {"big", false, std::nullopt, false, true},
        {"zero", true, std::nullopt},    // never read, so it cannot grow without end
        {"fifo", true, std::nullopt},    // never waited on
        {"folder", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The read runs apart so that a FIFO read that blocks fails the test instead of hanging it.
        auto read = std::async(std::launch::async, [&] { return read_private_file(d / c.name, 100, c.follow); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
        auto result = read.get();
        if (c.content) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().text();
            EXPECT_EQ(result->found, FileContent::Found::whole) << c.name;
            EXPECT_EQ(result->bytes, *c.content);
            continue;
        }
        if (c.not_found || c.too_large) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().text();
            EXPECT_EQ(result->found, c.not_found ? FileContent::Found::missing : FileContent::Found::too_large) << c.name;
            EXPECT_TRUE(result->bytes.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_FALSE(result.error().text().empty()) << c.name;
    }
    // Another user's file is not ours to read, whatever its mode says.
    if (::geteuid() == 0) {
        test::write_file(d / "foreign", "x");
        ASSERT_EQ(::chown((d / "foreign").c_str(), 54321, 54321), 0);
        auto foreign = read_private_file(d / "foreign", 100, false);
        ASSERT_FALSE(foreign);
        EXPECT_NE(foreign.error().text().find("another user"), std::string::npos);
        EXPECT_FALSE(append_to_private_file(d / "foreign", "x").ok());
    }
    // Exactly at the limit is still read.
    auto exact = read_private_file(d / "big", 101, false);
    ASSERT_TRUE(exact && exact->found == FileContent::Found::whole);
    EXPECT_EQ(exact->bytes.size(), 101u);
}

TEST(PrivateFiles, AppendsOnlyToARegularFileOfItsOwn) {
    test::TempDir dir;
    const auto d = dir.path();
    test::write_file(d / "target", "kept");
    fs::create_symlink(d / "target", d / "link");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    // Appending creates a missing file with mode 0600, and a later append adds after what is
    // already there.
    EXPECT_TRUE(append_to_private_file(d / "new", "line\n").ok());
    EXPECT_TRUE(append_to_private_file(d / "new", "line\n").ok());
    EXPECT_EQ(test::read_file(d / "new"), "line\nline\n");
    EXPECT_EQ(test::file_mode(d / "new"), 0600u);
    // Refused before a byte is written, each saying why.
    const std::pair<const char*, const char*> refused[] = {
        {"link", "it is a symbolic link"},
        {"fifo", "No such device or address"},  // a FIFO without a reader opens for no writer
    };
    // Each refusal's message is compared exactly, not just checked for presence.
    for (const auto& [name, why] : refused) {
        auto appended = append_to_private_file(d / name, "line\n");
        ASSERT_FALSE(appended.ok()) << name;
        EXPECT_EQ(appended.error().text(), why) << name;
    }
    EXPECT_EQ(test::read_file(d / "target"), "kept");  // nothing went through the link
}

TEST(PrivateFiles, ReplacementGoesThroughALinkAndSparesSpecialFiles) {
    test::TempDir dir;
    const auto d = dir.path();
    fs::create_directory(d / "elsewhere");
    test::write_file(d / "elsewhere" / "real", "x");
    test::write_file(d / "plain", "x");
    fs::create_symlink(d / "elsewhere" / "real", d / "link");
    fs::create_symlink("link", d / "chain");
    fs::create_symlink("/dev/zero", d / "zero");
    fs::create_symlink(d / "nowhere", d / "dangling");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_directory(d / "folder");
    struct Case {
        std::string name;
        std::optional<fs::path> target;  // nothing: refused
    };
    // Plain and missing names resolve to themselves. A link, and a chain of links (chain to link
    // to elsewhere/real), resolve to the canonical final file, so a replacement rewrites the real
    // file and keeps the link. Links to a device, dangling links, FIFOs and folders are refused,
    // and each message names the path it was given.
    const Case cases[] = {
        {"plain", d / "plain"},
        {"missing", d / "missing"},
        {"link", fs::canonical(d / "elsewhere" / "real")},
        {"chain", fs::canonical(d / "elsewhere" / "real")},
        {"zero", std::nullopt},
        {"dangling", std::nullopt},
        {"fifo", std::nullopt},
        {"folder", std::nullopt},
    };
    for (const auto& c : cases) {
        auto target = replaceable_file(d / c.name);
        if (c.target) {
            ASSERT_TRUE(target.ok()) << c.name << ": " << target.error().text();
            EXPECT_EQ(*target, *c.target) << c.name;
        } else {
            ASSERT_FALSE(target.ok()) << c.name;
            EXPECT_NE(target.error().text().find(c.name), std::string::npos) << target.error().text();
        }
    }
}

TEST(PrivateFiles, AnOpenConfigurationFolderIsTightened) {
    test::TempDir dir;
    struct Case {
        fs::perms before;
        unsigned after;
    };
    // Group and other bits are removed while the owner's bits stay untouched. So 0755, 0777 and
    // 0750 all become 0700, and 0500 stays 0500 rather than being raised to 0700.
    const Case cases[] = {
        {fs::perms(0755), 0700u}, {fs::perms(0777), 0700u}, {fs::perms(0750), 0700u},
        {fs::perms(0700), 0700u}, {fs::perms(0500), 0500u},  // the user's own bits stay as they are
    };
    for (const auto& c : cases) {
        auto folder = dir.path() / "f";
        fs::create_directory(folder);
        fs::permissions(folder, c.before);
        tighten_private_dir(folder);
        EXPECT_EQ(test::file_mode(folder), c.after) << std::oct << static_cast<unsigned>(c.before);
        // The folder is given owner rights back and removed, so the next row starts from a newly
        // created folder.
        fs::permissions(folder, fs::perms(0700));
        fs::remove(folder);
    }
}

// A lock file is taken by one lock at a time, in this process too, and a lock that finds it held
// gives up when its wait runs out, naming the file; once the holder lets go it is taken at once.
TEST(PrivateFiles, ALockFileWaitsBoundedlyForItsHolder) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    const fs::path path = dir.path() / "x.lock";
    // The braces hold a deadline and a poll interval. With the deadline at now, the first lock can
    // only succeed by taking the free file at once.
    auto first = lock_file(path, {std::chrono::steady_clock::now(), 10ms});
    ASSERT_TRUE(first) << first.error().text();
    const auto started = std::chrono::steady_clock::now();
    // The same process asks again for a lock it already holds. The call must keep polling every 10
    // ms until 300 ms have passed and then fail.
    auto second = lock_file(path, {started + 300ms, 10ms});
    // Bounded from both sides: it waited its whole time, and gave up when that ran out (one more
    // poll of 10 ms, not half as long again).
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    ASSERT_FALSE(second);
    // rfind with position 0 returning 0 checks that the message starts with this prefix, which
    // names the path and the reason.
    EXPECT_EQ(second.error().text().rfind("lock " + path.string() + ": another process holds it (given up after ", 0), 0u)
        << second.error().text();
    // The waiter runs on another thread with a 60 s deadline. It should succeed soon after the
    // first lock is released 50 ms later, not when the deadline expires.
    auto waiting = std::async(std::launch::async, [&] { return lock_file(path, {std::chrono::steady_clock::now() + 60s, 10ms}); });
    std::this_thread::sleep_for(50ms);
    { auto released = std::move(first); }
    auto third = waiting.get();
    EXPECT_TRUE(third) << third.error().text();
}

TEST(DataProtection, RoundTripsUnderTheUsersKey) {
    test::ScopedHome home;
    // The empty text checks that nothing still seals and unseals. The 5000-byte text checks a
    // larger payload.
    for (std::string text : {std::string(), std::string("ZR1.abc"), std::string(5000, 'z')}) {
        std::vector<std::uint8_t> plain(text.begin(), text.end());
        auto blob = protect_for_current_user(plain);
        ASSERT_TRUE(blob.ok()) << blob.error().text();
        // Sealing adds a fixed 41 bytes to the plain text, so 5000 bytes give 5041 and the empty
        // text gives 41.
        EXPECT_EQ(blob->size(), plain.size() + 1 + 24 + 16);
        auto again = protect_for_current_user(plain);
        EXPECT_NE(*blob, *again);  // a fresh nonce every time
        auto back = unprotect_for_current_user(*blob);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, plain);
    }
    // The first seal creates the key under the scoped home's data folder. The key file holds 32
    // bytes with mode 0600, and its folder has mode 0700.
    auto key = home.root() / "data" / "Zerny Viewer" / "user-protection.key";
    EXPECT_EQ(protection_key_path(), key);
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(test::file_mode(key), 0600u);
    EXPECT_EQ(test::file_mode(key.parent_path()), 0700u);
}

TEST(DataProtection, RefusesDamagedOrForeignBlobs) {
    test::ScopedHome home;
    const std::vector<std::uint8_t> plain = {'Z', 'R', '1', '.', 'x'};
    auto blob = *protect_for_current_user(plain);
    // Flipping the lowest bit of each byte in turn, from the first byte to the last, must make
    // unsealing fail every time.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto damaged = blob;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(unprotect_for_current_user(damaged).ok()) << "byte " << i;
    }
    // A blob missing its last byte is refused, and so is an empty input.
    EXPECT_FALSE(unprotect_for_current_user(std::vector<std::uint8_t>(blob.begin(), blob.end() - 1)).ok());
    EXPECT_FALSE(unprotect_for_current_user({}).ok());

    test::TempDir other;
    // Pointing XDG_DATA_HOME at another folder moves where the key is looked for. An unseal there
    // must not create a key as a side effect.
    test::ScopedEnv env("XDG_DATA_HOME", other.path().string());
    auto foreign = unprotect_for_current_user(blob);  // no key there yet: refused, and none is made
    EXPECT_FALSE(foreign.ok());
    EXPECT_FALSE(fs::exists(other.path() / "Zerny Viewer" / "user-protection.key"));
    (void)protect_for_current_user(plain);           // now another key exists
    EXPECT_FALSE(unprotect_for_current_user(blob).ok());
}
