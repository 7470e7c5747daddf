// The download handler's decisions that need no network: web-view downloads written inside a
// private folder and moved into the Downloads folder at their end, the panel told each outcome,
// the duplicate rule and the unavailable registry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "download_test_util.h"
#include "downloads/file_names.h"
#include "downloads/interception.h"
#include "test_env.h"

namespace zerny::downloads {
namespace {

namespace fs = std::filesystem;
using test::RecordingPage;

class Handler : public ::testing::Test {
protected:
    fs::path downloads() const { return home_.root() / "Downloads"; }

    std::optional<fs::path> request(const std::string& url, const std::string& suggested = {}) {
        return handler_.download_requested(url, suggested);
    }
    // Writes `bytes` where the web view would, as WebKit does: the file under the destination's
    // name once the transfer is done.
    static void write_as_web_view(const fs::path& destination, const std::string& bytes) {
        std::ofstream(destination, std::ios::binary) << bytes;
    }
    void finish(const std::string& url, const fs::path& destination, bool success, std::uint64_t received,
                std::optional<std::uint64_t> declared = std::nullopt) {
        handler_.download_finished({url, destination, success, received, declared});
    }
    // Every entry under the home, relative to Downloads where it lies there.
    std::vector<std::string> downloads_entries() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(downloads(), ec))
            out.push_back(fs::relative(e.path(), downloads()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    zerny::test::ScopedHome home_;
    std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
    DownloadRegistry registry_;
    std::optional<fs::path> folder_ = home_.root() / "Downloads";
    DownloadInterception handler_{test::script_sink(page_), registry_, DownloadTiming{}, [this] { return folder_; }};
};

TEST_F(Handler, WebViewDownloadIsWrittenInAPrivateFolderAndMovedToAUniqueName) {
    fs::create_directories(downloads());
    std::ofstream(downloads() / "report.pdf") << "mine";
    const std::string url = "http://127.0.0.1:8088/docs/report.pdf";
    auto destination = request(url, "report.pdf");
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->filename(), "report (1).pdf");
    const fs::path staging = destination->parent_path();
    EXPECT_EQ(staging.parent_path(), downloads());
    struct stat st {};
    ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "nobody else can plant anything where the web view writes";
    EXPECT_FALSE(registry_.is_download_running(url));

    write_as_web_view(*destination, std::string(2048, 'z'));
    finish(url, *destination, true, 2048, 2048);
    EXPECT_EQ(downloads_entries(), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
    EXPECT_EQ(read(downloads() / "report.pdf"), "mine");

    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, "add");
    EXPECT_EQ(calls[0].fields["filename"], "report.pdf") << "the panel shows the requested name first";
    EXPECT_EQ(calls[0].fields["state"], "progressing");
    EXPECT_EQ(calls[0].fields["url"], url);
    EXPECT_EQ(calls[1].member, "updateByUrl");
    EXPECT_EQ(calls[1].key, url);
    EXPECT_EQ(calls[1].fields, nlohmann::json({{"state", "completed"}, {"progress", 100}, {"filename", "report (1).pdf"},
                                               {"size", "2.00 KB"}, {"savedPath", (downloads() / "report (1).pdf").string()}}));
}

TEST_F(Handler, WebViewDownloadsOfOneUrlEachGetAnIdAndAFolder) {
    auto first = request("http://h/x/notes.txt?x=1");
    auto second = request("http://h/x/notes.txt?x=1");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->parent_path(), second->parent_path());
    EXPECT_EQ(first->filename(), "notes.txt") << "the URL's name when none is suggested";
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1].fields["id"], calls[0].fields["id"]) << "no duplicate rule for web-view downloads";
}

TEST_F(Handler, AFileThatAppearsMeanwhileIsNotReplaced) {
    const std::string url = "http://h/a.bin";
    auto destination = request(url, "a.bin");
    ASSERT_TRUE(destination);
    std::ofstream(downloads() / "a.bin") << "someone else's";
    write_as_web_view(*destination, "ours");
    finish(url, *destination, true, 4, 4);
    EXPECT_EQ(read(downloads() / "a.bin"), "someone else's");
    EXPECT_EQ(read(downloads() / "a (1).bin"), "ours");
    EXPECT_EQ(page_->calls().back().fields["filename"], "a (1).bin");
}

// Each way a web-view download can end without a file: what the panel says, and that nothing stays.
TEST_F(Handler, EveryFailureLeavesNothingBehind) {
    struct Case {
        const char* what;
        bool success;
        std::optional<std::string> written;  // what the web view left under the destination
        std::uint64_t received;
        std::optional<std::uint64_t> declared;
        nlohmann::json fields;
    } cases[] = {
        {"the web view failed", false, std::string(500, 'p'), 500, 1000,
         {{"state", "failed"}, {"filename", "f.bin"}, {"error", "下载失败"}}},
        {"fewer bytes than declared", true, std::string(500, 'p'), 500, 1000,
         {{"state", "failed"}, {"filename", "f.bin"}, {"error", "下载失败"}}},
        {"more bytes than declared", true, std::string(1500, 'p'), 1500, 1000,
         {{"state", "failed"}, {"filename", "f.bin"}, {"error", "下载失败"}}},
        {"success without a file", true, std::nullopt, 0, std::nullopt, {{"state", "failed"}, {"error", "下载未完成"}}},
        {"cancelled at quit", false, std::nullopt, 123, std::nullopt,
         {{"state", "failed"}, {"filename", "f.bin"}, {"error", "下载失败"}}},
    };
    for (const auto& c : cases) {
        page_ = std::make_shared<RecordingPage>();
        DownloadInterception handler(test::script_sink(page_), registry_, DownloadTiming{}, [this] { return folder_; });
        auto destination = handler.download_requested("http://h/f.bin", "f.bin");
        ASSERT_TRUE(destination) << c.what;
        if (c.written) {
            write_as_web_view(*destination, *c.written);
            fs::path partial = *destination;
            partial += ".wkdownload";
            std::ofstream(partial) << "partial";
        }
        handler.download_finished({"http://h/f.bin", *destination, c.success, c.received, c.declared});
        EXPECT_EQ(downloads_entries(), std::vector<std::string>{}) << c.what;
        auto calls = page_->calls();
        ASSERT_EQ(calls.size(), 2u) << c.what;
        EXPECT_EQ(calls[1].member, "updateByUrl") << c.what;
        EXPECT_EQ(calls[1].fields, c.fields) << c.what;
    }
}

TEST_F(Handler, NoDownloadsFolderFailsInThePanel) {
    folder_.reset();
    EXPECT_FALSE(request("http://h/x.bin", ""));
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].fields["state"], "progressing");
    EXPECT_EQ(calls[1].member, "updateByUrl");
    EXPECT_EQ(calls[1].fields, nlohmann::json({{"state", "failed"}, {"filename", "x.bin"}, {"error", "无法获取系统下载目录"}}));
}

TEST_F(Handler, AFolderThatCannotBeCreatedFailsInThePanel) {
    fs::create_directories(home_.root());
    std::ofstream(home_.root() / "file") << "x";
    folder_ = home_.root() / "file" / "Downloads";
    EXPECT_FALSE(request("http://h/x.bin", "x.bin"));
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].fields["state"], "failed");
    EXPECT_EQ(calls[1].fields["error"], "Not a directory (os error 20)");
}

TEST_F(Handler, AnUnknownDestinationIsIncomplete) {
    finish("http://h/x.bin", "/elsewhere/x.bin", true, 1);
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fields, nlohmann::json({{"state", "failed"}, {"error", "下载未完成"}}));
}

TEST_F(Handler, AppRouteFinishSendsNothing) {
    finish("http://h/downloads/tasks/1/file", "/d/task.bin", false, 0);
    EXPECT_TRUE(page_->scripts().empty());
}

TEST_F(Handler, AppRouteAlreadyRunningIsDroppedSilently) {
    const std::string url = "http://127.0.0.1:1/downloads/tasks/1/file?size=10";
    ASSERT_TRUE(registry_.register_download("viewer_dl_1_1", url, std::make_shared<std::atomic<bool>>(false)));
    EXPECT_FALSE(request(url, "task.bin"));
    EXPECT_TRUE(page_->scripts().empty());
}

TEST_F(Handler, UnavailableRegistryRefusesTheStart) {
    registry_.make_unavailable();
    EXPECT_FALSE(request("http://127.0.0.1:1/downloads/tasks/1/file", " scan:1.tif"));
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "add");
    EXPECT_EQ(calls[0].fields["state"], "failed");
    EXPECT_EQ(calls[0].fields["error"], "下载任务初始化失败");
    EXPECT_EQ(calls[0].fields["filename"], "scan_1.tif");
}

// What a copy of the program killed during a web-view download leaves: its staging folder, with the
// mark made with it, and the truncated file. The next start removes exactly those, and nothing
// else that lies in Downloads: the user's own folders named alike keep every file.
TEST_F(Handler, LeftoverStagingFoldersAreRemovedAndNothingElse) {
    const fs::path outside = home_.root() / "outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "victim") << "stays";
    std::ofstream(outside / "folder" / "victim") << "stays";
    fs::create_directories(downloads());
    auto folder = [&](const std::string& name) {
        fs::create_directories(downloads() / name);
        fs::permissions(downloads() / name, fs::perms::owner_all);
        return downloads() / name;
    };
    // Left by a killed copy (its lock went with it): removed, with whatever the web view wrote, links
    // never followed.
    auto made = create_staging_folder(downloads());
    ASSERT_TRUE(made) << made.error().text();
    const fs::path killed = made->path();
    made = Error("the process that held it was killed");
    std::ofstream(killed / "scan.tif.wkdownload") << std::string(500, 't');
    fs::create_directories(killed / "deeper");
    fs::create_symlink(outside / "victim", killed / "deeper" / "link");
    fs::create_directory_symlink(outside / "folder", killed / "folder-link");
    // Not a leftover of ours: stays as it is.
    std::vector<std::string> others = {
        ".zerny-download-12345", ".zerny-download-1234567", "zerny-download-abcdef", ".zerny-download-ab-def",
        ".zerny-download-lnk001", ".zerny-download-file01", ".zerny-download-theirs",
    };
    folder(".zerny-download-12345");
    folder(".zerny-download-1234567");
    folder("zerny-download-abcdef");
    folder(".zerny-download-ab-def");
    fs::create_directory_symlink(outside / "folder", downloads() / ".zerny-download-lnk001");
    std::ofstream(downloads() / ".zerny-download-file01") << "a file";
    const fs::path theirs = folder(".zerny-download-theirs");
    // The user's folders of the same form, one of them with a mark of another folder copied in.
    for (const std::string name : {".zerny-download-backup", ".zerny-download-Photos", ".zerny-download-copied"}) {
        others.push_back(name);
        const fs::path mine = folder(name);
        std::ofstream(mine / "holiday.jpg") << "photo";
        fs::create_directories(mine / "2025");
        std::ofstream(mine / "2025" / "notes.txt") << "notes";
    }
    fs::copy_file(killed / kStagingMarkName, downloads() / ".zerny-download-copied" / kStagingMarkName);
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);  // another user's folder
    }
    // Beside them, a download running in this copy: its folder is held and stays.
    const std::string url = "http://h/running.bin";
    auto running = request(url, "running.bin");
    ASSERT_TRUE(running);

    EXPECT_EQ(remove_leftover_staging_folders(downloads()), 1u);

    EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
    for (const auto& name : others) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(downloads() / name))) << name;
    }
    EXPECT_TRUE(fs::is_symlink(downloads() / ".zerny-download-lnk001"));
    for (const std::string name : {".zerny-download-backup", ".zerny-download-Photos", ".zerny-download-copied"}) {
        EXPECT_EQ(read(downloads() / name / "holiday.jpg"), "photo") << name;
        EXPECT_EQ(read(downloads() / name / "2025" / "notes.txt"), "notes") << name;
    }
    EXPECT_EQ(read(outside / "victim"), "stays");
    EXPECT_EQ(read(outside / "folder" / "victim"), "stays");
    EXPECT_TRUE(fs::is_directory(running->parent_path())) << "the running download's folder went";
    write_as_web_view(*running, "done");
    finish(url, *running, true, 4, 4);
    EXPECT_EQ(read(downloads() / "running.bin"), "done");
    EXPECT_EQ(page_->calls().back().fields["state"], "completed");
}

// At the end of a run only the folders this run made go: one the handler could not finish, one
// whose mark went with its contents, even one not marked any more; never another copy's leftover
// (the next start's business), a folder put at a removed one's path since, or the user's.
TEST_F(Handler, TheSweepAtTheEndTakesOnlyTheFoldersOfThisRun) {
    fs::create_directories(downloads());
    // Another copy, ended since: its marked leftover waits for the next start.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        auto made = create_staging_folder(downloads());
        ::_exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> before = downloads_entries();
    ASSERT_EQ(before.size(), 2u);  // the folder and its mark

    auto running = request("http://h/running.bin", "running.bin");
    ASSERT_TRUE(running);
    write_as_web_view(fs::path(running->string() + ".wkdownload"), "part");
    auto unmarked = create_staging_folder(downloads());
    ASSERT_TRUE(unmarked) << unmarked.error().text();
    const fs::path unmarked_path = unmarked->path();
    fs::remove(unmarked_path / kStagingMarkName);
    std::ofstream(unmarked_path / "late.wkdownload") << "late";
    // A folder of this run removed, and the user's folder of the same name put there since.
    auto replaced = create_staging_folder(downloads());
    ASSERT_TRUE(replaced) << replaced.error().text();
    const fs::path replaced_path = replaced->path();
    ASSERT_TRUE(remove_staging_folder(*replaced));
    fs::create_directories(replaced_path);
    std::ofstream(replaced_path / "mine.txt") << "mine";
    fs::create_directories(downloads() / ".zerny-download-Photos");
    std::ofstream(downloads() / ".zerny-download-Photos" / "holiday.jpg") << "photo";

    EXPECT_EQ(remove_staging_folders_of_this_run(), 2u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(running->parent_path())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(unmarked_path)));
    EXPECT_EQ(read(replaced_path / "mine.txt"), "mine");
    EXPECT_EQ(read(downloads() / ".zerny-download-Photos" / "holiday.jpg"), "photo");
    for (const auto& entry : before) EXPECT_TRUE(fs::exists(downloads() / entry)) << entry;
    // And the next start takes the other copy's leftover, still nothing of the user's.
    EXPECT_EQ(remove_leftover_staging_folders(downloads()), 1u);
    std::vector<std::string> left = {".zerny-download-Photos", ".zerny-download-Photos/holiday.jpg",
                                     replaced_path.filename().string(), replaced_path.filename().string() + "/mine.txt"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(downloads_entries(), left);
}

// A leftover whose removal is cut short (a tree deeper than the removal goes, a folder this user
// may not empty) keeps its mark with whatever stayed, so that a later start takes it once it can.
TEST_F(Handler, ALeftoverWhoseRemovalIsCutShortStaysMarkedForALaterStart) {
    fs::create_directories(downloads());
    struct Case {
        std::string what;
        bool needs_a_user;  // root empties any folder
        std::function<void(const fs::path&)> block;    // what keeps the folder from going
        std::function<void(const fs::path&)> unblock;  // what lets it go again
    };
    const Case cases[] = {
        {"a tree too deep", false,
         [](const fs::path& staging) {
             fs::path deep = staging / "tree";
             for (int i = 0; i < 40; ++i) deep /= "d";
             fs::create_directories(deep);
             std::ofstream(deep / "scan.tif.wkdownload") << "deep";
         },
         [](const fs::path& staging) { fs::remove_all(staging / "tree" / "d" / "d" / "d" / "d"); }},
        {"a folder this user may not empty", true,
         [](const fs::path& staging) {
             fs::create_directories(staging / "locked");
             std::ofstream(staging / "locked" / "scan.tif.wkdownload") << "locked";
             fs::permissions(staging / "locked", fs::perms::owner_read | fs::perms::owner_exec);
         },
         [](const fs::path& staging) { fs::permissions(staging / "locked", fs::perms::owner_all); }},
    };
    for (const auto& c : cases) {
        if (c.needs_a_user && ::geteuid() == 0) continue;
        SCOPED_TRACE(c.what);
        auto made = create_staging_folder(downloads());
        ASSERT_TRUE(made) << made.error().text();
        const fs::path killed = made->path();
        const std::string mark = read(killed / kStagingMarkName);
        made = Error("the process that held it was killed");
        std::ofstream(killed / "other.bin.wkdownload") << "part";
        c.block(killed);

        EXPECT_EQ(remove_leftover_staging_folders(downloads()), 0u);
        ASSERT_TRUE(fs::is_directory(killed));
        EXPECT_EQ(read(killed / kStagingMarkName), mark) << "the mark went with a folder that stayed";
        // Every later start finds it as the program's, until it can go.
        EXPECT_EQ(remove_leftover_staging_folders(downloads()), 0u);
        EXPECT_TRUE(fs::exists(killed / kStagingMarkName));

        c.unblock(killed);
        EXPECT_EQ(remove_leftover_staging_folders(downloads()), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(killed)));
    }
}

} // namespace
} // namespace zerny::downloads
