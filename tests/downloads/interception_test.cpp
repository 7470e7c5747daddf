// The download handler's decisions that need no network: web-view downloads steered into the
// Downloads folder and finished in the panel, the duplicate rule and the unavailable registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "download_test_util.h"
#include "downloads/interception.h"
#include "test_env.h"

namespace zerny::downloads {
namespace {

namespace fs = std::filesystem;
using test::RecordingPage;

class Handler : public ::testing::Test {
protected:
    fs::path downloads() const { return home_.root() / "Downloads"; }
    bool request(const std::string& url, fs::path& destination) {
        DownloadEvent event = DownloadRequested{url, destination};
        bool keep = handle_download_event(page_, event, registry_, DownloadTiming{});
        destination = std::get<DownloadRequested>(event).destination;
        return keep;
    }
    bool finish(const std::string& url, std::optional<fs::path> saved, bool success) {
        DownloadEvent event = DownloadFinished{url, std::move(saved), success};
        return handle_download_event(page_, event, registry_, DownloadTiming{});
    }

    zerny::test::ScopedHome home_;
    std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
    DownloadRegistry registry_;
};

TEST_F(Handler, WebViewDownloadGetsAUniqueNameInDownloads) {
    fs::create_directories(downloads());
    std::ofstream(downloads() / "report.pdf") << "mine";
    fs::path destination = "/tmp/elsewhere/report.pdf";
    EXPECT_TRUE(request("http://127.0.0.1:8088/docs/report.pdf", destination));
    EXPECT_EQ(destination, downloads() / "report (1).pdf");
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "add");
    EXPECT_EQ(calls[0].fields["filename"], "report.pdf") << "the panel shows the requested name";
    EXPECT_EQ(calls[0].fields["state"], "progressing");
    EXPECT_EQ(calls[0].fields["url"], "http://127.0.0.1:8088/docs/report.pdf");
    EXPECT_FALSE(registry_.is_download_running("http://127.0.0.1:8088/docs/report.pdf"));

    fs::path again = "/tmp/elsewhere/report.pdf";
    EXPECT_TRUE(request("http://127.0.0.1:8088/docs/report.pdf", again)) << "no duplicate rule for web-view downloads";
    auto second = page_->calls();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[1].fields["id"], second[0].fields["id"]);
}

TEST_F(Handler, WebViewDownloadCreatesAMissingDownloadsFolder) {
    fs::path destination;
    EXPECT_TRUE(request("http://h/a/b/notes.txt?x=1", destination));
    EXPECT_EQ(destination, downloads() / "notes.txt");
    EXPECT_TRUE(fs::is_directory(downloads()));
}

TEST_F(Handler, WebViewDownloadFinishedInThePanel) {
    fs::create_directories(downloads());
    auto saved = downloads() / "x (1).bin";
    std::ofstream(saved) << std::string(2048, 'z');
    EXPECT_TRUE(finish("http://h/x.bin", saved, true));
    EXPECT_TRUE(finish("http://h/x.bin", saved, false));
    EXPECT_TRUE(finish("http://h/x.bin", std::nullopt, false));
    EXPECT_TRUE(finish("http://h/x.bin", downloads() / "gone.bin", true));
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].member, "updateByUrl");
    EXPECT_EQ(calls[0].key, "http://h/x.bin");
    EXPECT_EQ(calls[0].fields, nlohmann::json({{"state", "completed"}, {"progress", 100}, {"filename", "x (1).bin"},
                                               {"size", "2.00 KB"}, {"savedPath", saved.string()}}));
    EXPECT_EQ(calls[1].fields, nlohmann::json({{"state", "failed"}, {"filename", "x (1).bin"}, {"error", "下载失败"}}));
    EXPECT_EQ(calls[2].fields, nlohmann::json({{"state", "failed"}, {"error", "下载未完成"}}));
    EXPECT_EQ(calls[3].fields["size"], "0 B") << "an unreadable length counts as 0";
}

TEST_F(Handler, AppRouteFinishSendsNothing) {
    EXPECT_TRUE(finish("http://h/downloads/tasks/1/file", std::nullopt, false));
    EXPECT_TRUE(page_->scripts().empty());
}

TEST_F(Handler, AppRouteAlreadyRunningIsDroppedSilently) {
    const std::string url = "http://127.0.0.1:1/downloads/tasks/1/file?size=10";
    ASSERT_TRUE(registry_.register_download("viewer_dl_1_1", url, std::make_shared<std::atomic<bool>>(false)));
    fs::path destination = "/d/task.bin";
    EXPECT_FALSE(request(url, destination));
    EXPECT_TRUE(page_->scripts().empty());
    EXPECT_EQ(destination, fs::path("/d/task.bin"));
}

TEST_F(Handler, UnavailableRegistryRefusesTheStart) {
    registry_.make_unavailable();
    fs::path destination = "/d/ scan:1.tif";
    EXPECT_FALSE(request("http://127.0.0.1:1/downloads/tasks/1/file", destination));
    auto calls = page_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "add");
    EXPECT_EQ(calls[0].fields["state"], "failed");
    EXPECT_EQ(calls[0].fields["error"], "下载任务初始化失败");
    EXPECT_EQ(calls[0].fields["filename"], "scan_1.tif");
}

} // namespace
} // namespace zerny::downloads
