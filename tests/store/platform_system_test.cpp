#include <gtest/gtest.h>

#include "platform/system/data_protection.h"
#include "platform/system/known_folders.h"
#include "platform/system/private_files.h"
#include "store_test_util.h"
#include "test_env.h"

using namespace zerny;
using namespace zerny::platform;
namespace fs = std::filesystem;

TEST(KnownFolders, FollowTheXdgRules) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::optional<fs::path> config, data;
    };
    const Case cases[] = {
        {"/x/conf", "/home/u", fs::path("/x/conf"), fs::path("/home/u/.local/share")},
        {"relative/conf", "/home/u", fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        {std::nullopt, "/home/u", fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        {"", "/home/u", fs::path("/home/u/.config"), fs::path("/home/u/.local/share")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"/x/conf", std::nullopt, fs::path("/x/conf"), std::nullopt},
    };
    for (const auto& c : cases) {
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
        test::ScopedEnv env("XDG_DOWNLOAD_DIR", "/data/dl");
        EXPECT_EQ(downloads_dir(), fs::path("/data/dl"));
    }
    test::ScopedEnv env("XDG_DOWNLOAD_DIR", std::nullopt);
    EXPECT_EQ(downloads_dir(), fs::path("/home/u/Downloads"));
    test::write_file(conf / "user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    EXPECT_EQ(downloads_dir(), fs::path("/home/u/Téléchargements"));
    test::write_file(conf / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
    EXPECT_EQ(downloads_dir(), fs::path("/srv/incoming"));
}

TEST(PrivateFiles, FoldersAndFilesAreTheUsersOnly) {
    test::TempDir dir;
    auto nested = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_private_dirs(nested).ok());
    EXPECT_EQ(test::file_mode(dir.path() / "a"), 0700u);
    EXPECT_EQ(test::file_mode(nested), 0700u);
    ASSERT_TRUE(create_private_dirs(nested).ok());  // already there

    ASSERT_TRUE(write_file_atomically(nested / "f", "one").ok());
    ASSERT_TRUE(write_file_atomically(nested / "f", "two").ok());
    EXPECT_EQ(test::read_file(nested / "f"), "two");
    EXPECT_EQ(test::file_mode(nested / "f"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);

    test::write_file(dir.path() / "file", "x");
    auto blocked = create_private_dirs(dir.path() / "file" / "sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().text().find("Not a directory"), std::string::npos) << blocked.error().text();
    auto missing = write_file_atomically(dir.path() / "nowhere" / "f", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
}

TEST(PrivateFiles, PreservedCopySurvivesTheReplacement) {
    test::TempDir dir;
    auto target = dir.path() / "f", keep = dir.path() / "f.kept";
    test::write_file(target, "damaged but precious");
    test::write_file(keep, "an older copy");
    ASSERT_TRUE(preserve_file_as(target, keep).ok());
    ASSERT_TRUE(write_file_atomically(target, "fresh").ok());
    EXPECT_EQ(test::read_file(keep), "damaged but precious");
    EXPECT_EQ(test::read_file(target), "fresh");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(DataProtection, RoundTripsUnderTheUsersKey) {
    test::ScopedHome home;
    for (std::string text : {std::string(), std::string("ZR1.abc"), std::string(5000, 'z')}) {
        std::vector<std::uint8_t> plain(text.begin(), text.end());
        auto blob = protect_for_current_user(plain);
        ASSERT_TRUE(blob.ok()) << blob.error().text();
        EXPECT_EQ(blob->size(), plain.size() + 1 + 24 + 16);
        auto again = protect_for_current_user(plain);
        EXPECT_NE(*blob, *again);  // a fresh nonce every time
        auto back = unprotect_for_current_user(*blob);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, plain);
    }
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
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto damaged = blob;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(unprotect_for_current_user(damaged).ok()) << "byte " << i;
    }
    EXPECT_FALSE(unprotect_for_current_user(std::vector<std::uint8_t>(blob.begin(), blob.end() - 1)).ok());
    EXPECT_FALSE(unprotect_for_current_user({}).ok());

    test::TempDir other;
    test::ScopedEnv env("XDG_DATA_HOME", other.path().string());
    auto foreign = unprotect_for_current_user(blob);  // no key there yet: refused, and none is made
    EXPECT_FALSE(foreign.ok());
    EXPECT_FALSE(fs::exists(other.path() / "Zerny Viewer" / "user-protection.key"));
    (void)protect_for_current_user(plain);           // now another key exists
    EXPECT_FALSE(unprotect_for_current_user(blob).ok());
}
