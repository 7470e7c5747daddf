// Which URLs are app downloads, and how requested names become files in the Downloads folder.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloads/file_names.h"
#include "downloads/url_rules.h"
#include "test_env.h"

namespace zerny::downloads {
namespace {

namespace fs = std::filesystem;

// The whole file in binary mode; a missing file reads as an empty string because the stream fails
// and the iterator range is empty.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `work` on a thread of its own that, when it runs as root, has dropped the capability to
// write where the permissions say no, so a folder's mode holds for it as for any user.
template <typename F>
auto as_plain_user(F work) -> decltype(work()) {
    // Stays empty when a failing ASSERT returns from the thread's lambda before work runs.
    std::optional<decltype(work())> result;
    std::thread([&] {
        // Only root holds CAP_DAC_OVERRIDE; a plain user already obeys folder modes, so nothing
        // needs dropping.
        if (::geteuid() == 0) {
            // Capabilities belong to a thread: the raw call changes this one only.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            // Version 3 splits the capability bits over two 32-bit words; CAP_DAC_OVERRIDE is
            // below 32, so only data[0] changes.
            __user_cap_data_struct data[2] = {};
            ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
            // Only the effective bit is cleared, so the thread ignores modes no longer while the
            // permitted set stays as it was.
            data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        result.emplace(work());
    }).join();
    // Reached only when an ASSERT in the thread cut it short; the failure comes back as an Error,
    // so the caller's check fails instead of reading an empty result.
    if (!result) return Error("the work did not run");
    return std::move(*result);
}

// The table expects a path match only: segments in the query or fragment, percent-encoded slashes
// and non-http schemes do not count; the scheme's case is ignored but the path's is not ("File"
// and "profile" are not "file").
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

// The last path segment, query and fragment dropped, kept as written (no percent decoding);
// "download" stands in for an empty segment, a bare "file" segment, or a URL without a path.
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

// Forbidden characters each become "_" and the name is trimmed of whitespace, Unicode spaces
// included; control characters inside and invalid UTF-8 stay, and a name left empty becomes
// "download".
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

// The destination's last component is sanitized; when it is blank the URL's name is used instead.
// ".." passes through here and is only made safe by unique_download_path.
TEST(DownloadNames, RequestedName) {
    EXPECT_EQ(requested_file_name("/home/u/Downloads/report.pdf", "http://h/x/y.bin"), "report.pdf");
    EXPECT_EQ(requested_file_name("/home/u/Downloads/   ", "http://h/x/y.bin"), "y.bin");
    EXPECT_EQ(requested_file_name("", "http://h/snapshots/1/file"), "download");
    EXPECT_EQ(requested_file_name("/d/ a:b.txt ", "http://h/q"), "a_b.txt");
    EXPECT_EQ(requested_file_name("/d/..", "http://h/q"), "..");
}

// An empty extension ("notes.") differs from none; a leading dot does not start an extension, and
// "." and ".." have no stem at all.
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
    // Also checks that the chosen path never leaves the folder, whatever the name.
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
    // Cases share one folder and each take leaves its file behind; the names differ, so no case
    // sees another's file. "free-elsewhere" shows that an unrelated taken name leaves ".bashrc"
    // untouched.
    for (const auto& c : cases) {
        take(c.taken);
        EXPECT_EQ(unique(c.requested), c.result) << c.requested;
    }
    // With "report.pdf" and "report (1).pdf" both taken, numbering continues at 2.
    take("report (1).pdf");
    EXPECT_EQ(unique("report.pdf"), "report (2).pdf");
}

TEST_F(UniqueNames, PartialFilesAndDanglingLinksCountAsTaken) {
    take("report.pdf.part");
    EXPECT_EQ(unique("report.pdf"), "report (1).pdf");
    // The link's target does not exist, so fs::exists on the name is false, yet the name still
    // counts as taken.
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
        // Example: length 250 gives 246 'a's plus ".bin"; the stem is cut so the whole name is 244
        // bytes and still ends in ".bin".
        std::string name = std::string(length - 4, 'a') + ".bin";
        auto chosen = unique(name);
        EXPECT_EQ(chosen.size(), std::min<std::size_t>(length, 244)) << length;
        EXPECT_TRUE(chosen.ends_with(".bin")) << chosen;
        // Creating the partial file proves that the chosen name plus kWebViewPartSuffix is
        // accepted by the file system.
        std::ofstream(dir_.path() / (chosen + std::string(kWebViewPartSuffix))) << "x";
        EXPECT_TRUE(fs::exists(dir_.path() / (chosen + std::string(kWebViewPartSuffix)))) << length;
        fs::remove(dir_.path() / (chosen + std::string(kWebViewPartSuffix)));
    }
}

TEST_F(UniqueNames, AllNumbersTakenGivesMilliseconds) {
    take("report.pdf");
    // Takes "report.pdf" and numbers 1 to 998, so exactly one numbered name, 999, is left.
    for (int n = 1; n <= 998; ++n) take("report (" + std::to_string(n) + ").pdf");
    EXPECT_EQ(unique("report.pdf"), "report (999).pdf");
    take("report (999).pdf");
    // Once all 999 numbers are taken, the name becomes "report-" followed by digits only, with no
    // extension kept.
    auto name = unique("report.pdf");
    ASSERT_EQ(name.rfind("report-", 0), 0u) << name;
    auto digits = name.substr(7);
    EXPECT_GE(digits.size(), 13u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
}

TEST_F(UniqueNames, NamesThatWouldLeaveTheFolderStayInIt) {
    // "." and ".." fall back to "download" and are numbered even in an empty folder.
    EXPECT_EQ(unique(".."), "download (1)");
    EXPECT_EQ(unique("."), "download (1)");
    EXPECT_EQ(unique("a/../../b"), "a_.._.._b");
}

TEST_F(UniqueNames, LongNamesFitWithTheirPartialFile) {
    std::string ascii(300, 'a');
    // 300 ASCII bytes are cut inside the stem, so the extension survives and the partial file
    // still fits.
    auto name = unique(ascii + ".tif");
    EXPECT_LE(name.size() + kWebViewPartSuffix.size(), 255u);
    EXPECT_TRUE(name.ends_with(".tif")) << name;
    std::string wide;
    // Each character is 3 bytes in UTF-8, so a cut that keeps whole characters leaves a size
    // divisible by 3.
    for (int i = 0; i < 120; ++i) wide += "名";  // 360 bytes
    name = unique(wide);
    EXPECT_LE(name.size() + kWebViewPartSuffix.size(), 255u);
    EXPECT_EQ(name.size() % 3, 0u) << "cut inside a character";
    take(name);
    auto second = unique(wide);
    EXPECT_NE(second, name);
    // With no extension, the number goes at the very end, and the stem is shortened again to make
    // room for it.
    EXPECT_TRUE(second.ends_with(" (1)")) << second;
    EXPECT_LE(second.size() + kWebViewPartSuffix.size(), 255u);
}

// Placing a file: the step makes its entry at a name only where none exists; a name taken
// meanwhile (by a file, a folder or a link, dangling or not) sends it on to the next free name, and
// any other failure ends it with the system's text.
TEST(PlaceWithoutReplacing, TableOfFolders) {
    // create makes the download's partial file under a free name; move renames the finished file
    // to a free name.
    enum class Step { create, move };
    struct Case {
        const char* what;
        Step step;
        std::function<void(const fs::path& folder)> before;  // what the folder holds first
        int raced;  // how many of the names tried are taken by someone else just before the step
        std::function<void(const fs::path& at)> take;        // how such a name is taken
        std::string result;  // the file name placed, or the error's text
        bool placed;
    };
    auto file = [](const fs::path& at) { std::ofstream(at) << "someone else's"; };
    auto dangling = [](const fs::path& at) { ASSERT_EQ(::symlink("gone", at.c_str()), 0); };
    auto folder = [](const fs::path& at) { fs::create_directory(at); };
    auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"a free name", Step::move, nothing, 0, file, "scan.tif", true},
        {"a free name, created", Step::create, nothing, 0, file, "scan.tif", true},
        {"a name taken before", Step::move, [](const fs::path& f) { std::ofstream(f / "scan.tif") << "x"; }, 0,
         file, "scan (1).tif", true},
        {"a name taken meanwhile", Step::move, nothing, 1, file, "scan (1).tif", true},
        {"many names taken meanwhile", Step::move, nothing, 12, file, "scan (12).tif", true},
        {"many partial files taken meanwhile", Step::create, nothing, 12, file, "scan (12).tif", true},
        {"a folder in the way", Step::move, nothing, 1, folder, "scan (1).tif", true},
        {"a dangling link in the way of the file", Step::move, nothing, 1, dangling, "scan (1).tif", true},
        {"a dangling link in the way of the partial file", Step::create, nothing, 3, dangling, "scan (3).tif", true},
        {"a link to a file outside in the way", Step::create, nothing, 1,
         [](const fs::path& at) { ASSERT_EQ(::symlink("../outside.txt", at.c_str()), 0); }, "scan (1).tif", true},
        {"a folder that is a file", Step::move,
         [](const fs::path& f) { fs::remove(f); std::ofstream(f) << "x"; }, 0, file, "Not a directory (os error 20)",
         false},
        {"a folder that is gone", Step::create, [](const fs::path& f) { fs::remove(f); }, 0, file,
         "No such file or directory (os error 2)", false},
    };
    for (const auto& c : cases) {
        zerny::test::TempDir dir;
        const fs::path downloads = dir.path() / "Downloads";
        fs::create_directory(downloads);
        std::ofstream(dir.path() / "outside.txt") << "stays";
        const fs::path source = dir.path() / "finished";
        std::ofstream(source) << "ours";
        c.before(downloads);
        int tried = 0;
        // Shared by every create step of a case and closed by reset before the checks, so no
        // descriptor outlives the case.
        Fd fd;
        // The step runs once per candidate name, in order; a name_taken result sends
        // place_without_replacing on to the next number, and any other error ends it.
        auto placed = place_without_replacing(downloads, "scan.tif", [&](const fs::path& at) {
            // The partial file is what a creating download takes its name with.
            const fs::path entry = c.step == Step::create ? partial_file_path(at) : at;
            // The first c.raced candidates are occupied just before the step tries them. Example:
            // raced 12 makes scan.tif up to scan (11).tif taken, so scan (12).tif is placed after
            // 13 tries.
            if (tried++ < c.raced) c.take(entry);
            return c.step == Step::create ? create_without_replacing(entry, fd) : move_without_replacing(source, at);
        });
        fd.reset();
        ASSERT_EQ(placed.ok(), c.placed) << c.what << ": " << (placed ? placed->string() : placed.error().text());
        // One try per raced name plus the successful or failing one, proving that an error other
        // than a taken name stops at once.
        EXPECT_EQ(tried, c.raced + 1) << c.what;
        EXPECT_EQ(read_file(dir.path() / "outside.txt"), "stays") << c.what;
        if (!c.placed) {
            EXPECT_EQ(placed.error().text(), c.result) << c.what;
            continue;
        }
        EXPECT_EQ(placed->parent_path(), downloads) << c.what;
        EXPECT_EQ(placed->filename().string(), c.result) << c.what;
        if (c.step == Step::move) {
            EXPECT_EQ(read_file(*placed), "ours") << c.what;
            EXPECT_FALSE(fs::exists(source)) << c.what;
        } else {
            // A create places only the partial file; the final name stays free until the finished
            // file is moved there.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(partial_file_path(*placed)))) << c.what;
            EXPECT_FALSE(fs::exists(fs::symlink_status(*placed))) << c.what;
        }
        // What took a name meanwhile is still what it was.
        for (const auto& entry : fs::directory_iterator(downloads)) {
            // Only foreign entries are checked: none of them may have received our bytes.
            if (entry.path() == *placed || entry.path() == partial_file_path(*placed)) continue;
            if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
                EXPECT_NE(read_file(entry.path()), "ours") << c.what << ": " << entry.path();
            }
        }
        // "gone" is the dangling link's relative target; a file by that name would mean a create
        // went through the link.
        EXPECT_FALSE(fs::exists(dir.path() / "Downloads" / "gone")) << c.what << ": a link was followed";
    }
}

TEST(PlaceWithoutReplacing, FirstNameGivenIsTriedFirst) {
    zerny::test::TempDir dir;
    // unique naming would count this partial file as taking "scan.tif"; the fourth argument says
    // the name is this download's own, so it is tried first anyway.
    std::ofstream(dir.path() / "scan.tif.part") << "this download's own partial file";
    std::vector<std::string> tried;
    auto placed = place_without_replacing(
        dir.path(), "scan.tif",
        [&](const fs::path& at) {
            tried.push_back(at.filename().string());
            // Accepting at once shows that exactly one name was tried.
            return Placed::made;
        },
        dir.path() / "scan.tif");
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, dir.path() / "scan.tif");
    EXPECT_EQ(tried, std::vector<std::string>{"scan.tif"});
}

TEST(PlaceWithoutReplacing, GivesUpAfterAThousandNamesTakenMeanwhile) {
    zerny::test::TempDir dir;
    int tried = 0;
    // A step that always reports the name taken shows the limit: after 1000 tries the EEXIST text
    // is returned rather than a path.
    auto placed = place_without_replacing(dir.path(), "scan.tif", [&](const fs::path&) -> Result<Placed> {
        ++tried;
        return Placed::name_taken;
    });
    ASSERT_FALSE(placed);
    EXPECT_EQ(tried, 1000);
    EXPECT_EQ(placed.error().text(), "File exists (os error 17)");
}

TEST(PlaceWithoutReplacing, AFolderThatCannotBeWritten) {
    zerny::test::TempDir dir;
    const fs::path downloads = dir.path() / "Downloads";
    fs::create_directory(downloads);
    fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec);
    for (bool create : {true, false}) {
        const fs::path source = dir.path() / "finished";
        std::ofstream(source) << "ours";
        Fd fd;
        // Run without the override capability, so root also gets EACCES from the read-only folder.
        auto placed = as_plain_user([&] {
            return place_without_replacing(downloads, "scan.tif", [&](const fs::path& at) {
                return create ? create_without_replacing(partial_file_path(at), fd) : move_without_replacing(source, at);
            });
        });
        ASSERT_FALSE(placed) << create;
        // Permission denied is not a taken name, so no further numbers are tried, nothing is
        // opened, and the source stays where it was.
        EXPECT_EQ(placed.error().text(), "Permission denied (os error 13)") << create;
        EXPECT_FALSE(fd.valid()) << create;
        EXPECT_EQ(read_file(source), "ours") << create;
        EXPECT_TRUE(fs::is_empty(downloads)) << create;
    }
    // Restores write access so that TempDir can remove the folder.
    fs::permissions(downloads, fs::perms::owner_all);
}

TEST(DownloadNames, PartialFilePath) {
    // The suffix goes after the full name, extension included, not in place of it.
    EXPECT_EQ(partial_file_path("/d/report (1).pdf"), fs::path("/d/report (1).pdf.part"));
}

TEST(DownloadNames, DownloadsFolderFromTheEnvironment) {
    zerny::test::TempDir home;
    {
        // Each ScopedEnv restores its variable at the end of the block, so the second check runs
        // with HOME and XDG_CONFIG_HOME as they were before.
        zerny::test::ScopedEnv dl("XDG_DOWNLOAD_DIR", std::nullopt);
        zerny::test::ScopedEnv cfg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
        zerny::test::ScopedEnv h("HOME", home.path().string());
        // With XDG_DOWNLOAD_DIR unset and an empty config folder, the folder falls back to
        // HOME/Downloads.
        EXPECT_EQ(find_downloads_folder(), home.path() / "Downloads");
    }
    // When set, the variable is used as it stands, whatever HOME is.
    zerny::test::ScopedEnv dl("XDG_DOWNLOAD_DIR", (home.path() / "Mine").string());
    EXPECT_EQ(find_downloads_folder(), home.path() / "Mine");
}

} // namespace
} // namespace zerny::downloads
