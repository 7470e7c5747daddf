// Which URLs are app downloads, and how requested names become files in the Downloads folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "downloads/file_names.h"
#include "downloads/url_rules.h"
#include "test_env.h"

namespace zerny::downloads {
namespace {

namespace fs = std::filesystem;

TEST(DownloadRoutes, TableOfUrls) {
    struct Case {
        const char* url;
        bool app;
    } cases[] = {
        {"http://127.0.0.1:8088/downloads/tasks/7/result.zip", true},
        {"http://127.0.0.1:8088/api/videos/3/file", true},
        {"http://127.0.0.1:8088/api/videos/3/file?format=mp4&x=/y", true},
        {"http://127.0.0.1:8088/api/videos", false},
        {"http://127.0.0.1:8088/timelapse/videos/4", true},
        {"https://host.example/snapshots/1", true},
        {"http://h/zstack/9/planes", true},
        {"http://h/a/b/overlay-file", true},
        {"http://h/analysis-v1/run/cell-tracking/exports/5/overlay", true},
        {"http://h/analysis-v2/run/cell-tracking/exports/5/overlay", false},
        {"http://h/analysis-v1/run/exports/5/overlay", false},
        {"http://h/analysis-v1/run/cell-tracking/exports/5/overlay/", false},
        {"http://h/page?next=/videos/1", false},
        {"http://h/page#/videos/1", false},
        {"ftp://h/videos/1", false},
        {"HTTP://h/file", true},
        {"http://h/File", false},
        {"http://h/profile", false},
        {"http://h/x%2Fvideos%2F1", false},
        {"blob:http://h/videos/1", false},
        {"data:text/plain,/videos/", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_download_route(c.url), c.app) << c.url;
}

TEST(DownloadNames, FileNameFromUrl) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://h/snapshots/12/file", "download"},
        {"http://h/docs/a%20b.pdf", "a%20b.pdf"},
        {"http://h/docs/report.pdf?name=x.bin#frag", "report.pdf"},
        {"http://h/docs/", "download"},
        {"http://h", "download"},
        {"http://h/x/File", "File"},
        {"data:text/plain,hello", "download"},
        {"blob:http://h/0f3c", "download"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}

TEST(DownloadNames, Sanitize) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a:b?.txt ", "a_b_.txt"},
        {"\"*/:<>?\\|", "_________"},
        {"../../x", ".._.._x"},
        {"a/b", "a_b"},
        {"   ", "download"},
        {"", "download"},
        {"\xE3\x80\x80名字.tif\xC2\xA0", "名字.tif"},
        {"a\tb\x01.txt", "a\tb\x01.txt"},
        {"\t\n", "download"},
        {"\xff\xfe.bin", "\xff\xfe.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_download_file_name(c.in), c.out) << c.in;
}

TEST(DownloadNames, RequestedName) {
    EXPECT_EQ(requested_file_name("/home/u/Downloads/report.pdf", "http://h/x/y.bin"), "report.pdf");
    EXPECT_EQ(requested_file_name("/home/u/Downloads/   ", "http://h/x/y.bin"), "y.bin");
    EXPECT_EQ(requested_file_name("", "http://h/snapshots/1/file"), "download");
    EXPECT_EQ(requested_file_name("/d/ a:b.txt ", "http://h/q"), "a_b.txt");
    EXPECT_EQ(requested_file_name("/d/..", "http://h/q"), "..");
}

TEST(DownloadNames, StemAndExtension) {
    struct Case {
        const char* name;
        std::optional<std::string> stem, ext;
    } cases[] = {
        {"report.pdf", "report", "pdf"},
        {"README", "README", std::nullopt},
        {"notes.", "notes", ""},
        {".profile", ".profile", std::nullopt},
        {"archive.tar.gz", "archive.tar", "gz"},
        {"..", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"...", "..", ""},
    };
    for (const auto& c : cases) {
        auto parts = split_file_name(c.name);
        EXPECT_EQ(parts.stem, c.stem) << c.name;
        EXPECT_EQ(parts.extension, c.ext) << c.name;
    }
}

class UniqueNames : public ::testing::Test {
protected:
    void take(const std::string& name) { std::ofstream(dir_.path() / name) << "x"; }
    std::string unique(const std::string& name) {
        auto p = unique_download_path(dir_.path(), name);
        EXPECT_EQ(p.parent_path(), dir_.path()) << p;
        return p.filename().string();
    }
    zerny::test::TempDir dir_;
};

TEST_F(UniqueNames, NumberedBeforeTheExtension) {
    struct Case {
        const char* taken;
        const char* requested;
        const char* result;
    } cases[] = {
        {"report.pdf", "report.pdf", "report (1).pdf"},
        {"README", "README", "README (1)"},
        {"notes.", "notes.", "notes (1)"},
        {".profile", ".profile", ".profile (1)"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
        {"free-elsewhere", ".bashrc", ".bashrc"},
    };
    for (const auto& c : cases) {
        take(c.taken);
        EXPECT_EQ(unique(c.requested), c.result) << c.requested;
    }
    take("report (1).pdf");
    EXPECT_EQ(unique("report.pdf"), "report (2).pdf");
}

TEST_F(UniqueNames, PartialFilesAndDanglingLinksCountAsTaken) {
    take("report.pdf.part");
    EXPECT_EQ(unique("report.pdf"), "report (1).pdf");
    ASSERT_EQ(::symlink("/nonexistent/target", (dir_.path() / "link.bin").c_str()), 0);
    EXPECT_EQ(unique("link.bin"), "link (1).bin");
    fs::create_directory(dir_.path() / "folder");
    EXPECT_EQ(unique("folder"), "folder (1)");
    // The web view's own partial file, or a link planted under its name, takes the name too.
    ASSERT_EQ(::symlink("../outside/victim", (dir_.path() / "planted.txt.wkdownload").c_str()), 0);
    EXPECT_EQ(unique("planted.txt"), "planted (1).txt");
}

TEST_F(UniqueNames, NamesOfWhatTheWebViewRefusedStillFit) {
    // 245 bytes and more used to leave no room for WebKit's ".wkdownload".
    for (std::size_t length : {244u, 245u, 250u, 255u}) {
        std::string name = std::string(length - 4, 'a') + ".bin";
        auto chosen = unique(name);
        EXPECT_EQ(chosen.size(), std::min<std::size_t>(length, 244)) << length;
        EXPECT_TRUE(chosen.ends_with(".bin")) << chosen;
        std::ofstream(dir_.path() / (chosen + std::string(kWebViewPartSuffix))) << "x";
        EXPECT_TRUE(fs::exists(dir_.path() / (chosen + std::string(kWebViewPartSuffix)))) << length;
        fs::remove(dir_.path() / (chosen + std::string(kWebViewPartSuffix)));
    }
}

TEST_F(UniqueNames, AllNumbersTakenGivesMilliseconds) {
    take("report.pdf");
    for (int n = 1; n <= 998; ++n) take("report (" + std::to_string(n) + ").pdf");
    EXPECT_EQ(unique("report.pdf"), "report (999).pdf");
    take("report (999).pdf");
    auto name = unique("report.pdf");
    ASSERT_EQ(name.rfind("report-", 0), 0u) << name;
    auto digits = name.substr(7);
    EXPECT_GE(digits.size(), 13u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
}

TEST_F(UniqueNames, NamesThatWouldLeaveTheFolderStayInIt) {
    EXPECT_EQ(unique(".."), "download (1)");
    EXPECT_EQ(unique("."), "download (1)");
    EXPECT_EQ(unique("a/../../b"), "a_.._.._b");
}

TEST_F(UniqueNames, LongNamesFitWithTheirPartialFile) {
    std::string ascii(300, 'a');
    auto name = unique(ascii + ".tif");
    EXPECT_LE(name.size() + kWebViewPartSuffix.size(), 255u);
    EXPECT_TRUE(name.ends_with(".tif")) << name;
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "名";  // 360 bytes
    name = unique(wide);
    EXPECT_LE(name.size() + kWebViewPartSuffix.size(), 255u);
    EXPECT_EQ(name.size() % 3, 0u) << "cut inside a character";
    take(name);
    auto second = unique(wide);
    EXPECT_NE(second, name);
    EXPECT_TRUE(second.ends_with(" (1)")) << second;
    EXPECT_LE(second.size() + kWebViewPartSuffix.size(), 255u);
}

TEST(DownloadNames, PartialFilePath) {
    EXPECT_EQ(partial_file_path("/d/report (1).pdf"), fs::path("/d/report (1).pdf.part"));
}

TEST(DownloadNames, DownloadsFolderFromTheEnvironment) {
    zerny::test::TempDir home;
    {
        zerny::test::ScopedEnv dl("XDG_DOWNLOAD_DIR", std::nullopt);
        zerny::test::ScopedEnv cfg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
        zerny::test::ScopedEnv h("HOME", home.path().string());
        EXPECT_EQ(find_downloads_folder(), home.path() / "Downloads");
    }
    zerny::test::ScopedEnv dl("XDG_DOWNLOAD_DIR", (home.path() / "Mine").string());
    EXPECT_EQ(find_downloads_folder(), home.path() / "Mine");
}

} // namespace
} // namespace zerny::downloads
