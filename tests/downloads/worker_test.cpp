// App downloads end to end: the handler starts a worker that fetches from the host simulator through
// the real local proxy of a live session (real QUIC) into a temporary Downloads folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "download_test_util.h"
#include "downloads/file_names.h"
#include "downloads/interception.h"
#include "downloads/worker.h"
#include "session_lab.h"
#include "wait.h"

namespace zerny::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PanelCall;
using test::RecordingPage;

// 2^36 bytes is 64 GiB.
constexpr std::uint64_t kEndless = std::uint64_t{1} << 36;  // far more than a test ever waits for

class AppDownloads : public session::test::LiveSessionTest {
protected:
    // ASSERT_NO_FATAL_FAILURE stops the test before its body when connect() fails.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(connect()); }

    fs::path downloads() const { return lab_.home.root() / "Downloads"; }
    std::string url(const std::string& path_and_query) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
    }

    // Hands the request to the handler as the web view would; answers the handler's keep decision.
    bool request(const std::string& u, const fs::path& proposed = {}) {
        // Each request gets a fresh handler, but all of them share page_ and registry_, so
        // duplicate detection and cancelling work across requests. The handler uses default timing
        // and find_downloads_folder as its folder lookup.
        DownloadInterception handler(test::script_sink(page_), registry_, DownloadTiming{}, find_downloads_folder);
        // A value from download_requested means the web view keeps its own download. No value
        // means the handler took the download over or dropped it.
        return handler.download_requested(u, proposed.string()).has_value();
    }
    // Waits until the worker of `u` has left the registry.
    void wait_done(const std::string& u) {
        // A worker counts as done once its URL is no longer running, that is, after it has
        // unregistered. The wait gives up after 180 seconds.
        ASSERT_TRUE(zerny::test::eventually([&] { return !registry_.is_download_running(u); }, 180s)) << u;
    }
    std::vector<PanelCall> calls_for(const std::string& id) const {
        std::vector<PanelCall> out;
        for (auto& c : page_->calls())
            if (c.key == id || c.fields.value("id", "") == id) out.push_back(c);
        return out;
    }
    // The result is only meaningful while the newest call carries an id field, as the add of a
    // just-started download does.
    std::string last_id() const { return page_->calls().back().fields.value("id", ""); }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overload yields an empty list, instead of throwing, when the Downloads
        // folder does not exist.
        for (const auto& e : fs::directory_iterator(downloads(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        // Binary mode returns the file's bytes unchanged, which the pattern checks need.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
    DownloadRegistry registry_;
};

// Expected sequence: add, then the response update with the total and "0 B / 5.00 MB", then
// progress updates capped at 99. The last of these is at full size and still shows 99. The final
// completed update shows 100 and a size without the slash.
TEST_F(AppDownloads, FiveMebibytesLandByteForByte) {
    const std::uint64_t size = 5 * 1024 * 1024;
    auto u = url("/downloads/tasks/1/file?size=" + std::to_string(size) + "&name=scan.tif");
    // False means the handler took the download over, so the web view does not save scan.tif
    // itself.
    EXPECT_FALSE(request(u, downloads() / "scan.tif")) << "the web view drops its own download";
    auto id = last_id();
    wait_done(u);

    EXPECT_EQ(files(), std::vector<std::string>{"scan.tif"});
    EXPECT_TRUE(session::test::is_download_pattern(read(downloads() / "scan.tif"), size));

    auto calls = calls_for(id);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0].member, "add");
    EXPECT_EQ(calls[0].fields["filename"], "scan.tif");
    EXPECT_EQ(calls[1].fields, nlohmann::json({{"filename", "scan.tif"}, {"totalBytes", size}, {"progress", 0},
                                               {"size", "0 B / 5.00 MB"}}));
    // Every call between the response update and the final completed one is a progress update.
    for (std::size_t i = 2; i + 1 < calls.size(); ++i) {
        EXPECT_LE(calls[i].fields["progress"].get<int>(), 99);
        EXPECT_EQ(calls[i].fields["totalBytes"], size);
    }
    auto last_progress = calls[calls.size() - 2].fields;
    EXPECT_EQ(last_progress, nlohmann::json({{"downloadedBytes", size}, {"totalBytes", size}, {"progress", 99},
                                             {"size", "5.00 MB / 5.00 MB"}}));
    EXPECT_EQ(calls.back().fields,
              nlohmann::json({{"state", "completed"}, {"progress", 100}, {"downloadedBytes", size}, {"totalBytes", size},
                              {"filename", "scan.tif"}, {"size", "5.00 MB"},
                              {"savedPath", (downloads() / "scan.tif").string()}}));
}

// Any status outside 2xx must end with exactly an add and a failed update. 599 has no reason
// phrase, so a placeholder takes its place in the error.
TEST_F(AppDownloads, StatusOutsideTwoHundredsFails) {
    struct Case {
        const char* query;
        const char* error;
    } cases[] = {
        {"status=404", "下载请求失败：HTTP 404 Not Found"},
        {"status=503", "下载请求失败：HTTP 503 Service Unavailable"},
        {"status=599", "下载请求失败：HTTP 599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        auto u = url(std::string("/snapshots/4?") + c.query);
        request(u);
        auto id = last_id();
        wait_done(u);
        auto calls = calls_for(id);
        ASSERT_EQ(calls.size(), 2u) << "failed right after start";
        EXPECT_EQ(calls[1].fields, nlohmann::json({{"state", "failed"}, {"error", c.error}}));
    }
    EXPECT_TRUE(files().empty());
}

// The simulator cuts the body at 100000 of the 500000 declared bytes. The worker reports the
// counts it compared, and no partial file may remain.
TEST_F(AppDownloads, ShortBodyIsASizeMismatchWithNoFileLeft) {
    auto u = url("/downloads/tasks/3/file?size=500000&cut=100000&name=short.bin");
    request(u);
    auto id = last_id();
    wait_done(u);
    auto calls = calls_for(id);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().fields, nlohmann::json({{"state", "failed"},
                                                   {"error", "下载大小不匹配：已读取 100000 字节，响应声明 500000 字节"}}));
    EXPECT_TRUE(files().empty());
}

// Without Content-Length, the response update shows totalBytes 0 and size '-'. Progress stays 0
// and the size shows the bytes alone: 300000 / 1024 = 292.97 KB. Completion needs no length
// comparison.
TEST_F(AppDownloads, WithoutLengthNoComparison) {
    auto u = url("/zstack/5?size=300000&nolength=1");
    request(u, downloads() / "z.tif");
    auto id = last_id();
    wait_done(u);
    auto calls = calls_for(id);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[1].fields["totalBytes"], 0);
    EXPECT_EQ(calls[1].fields["size"], "-");
    EXPECT_EQ(calls[calls.size() - 2].fields,
              nlohmann::json({{"downloadedBytes", 300000}, {"totalBytes", 0}, {"progress", 0}, {"size", "292.97 KB"}}));
    EXPECT_EQ(calls.back().fields["state"], "completed");
    EXPECT_EQ(calls.back().fields["totalBytes"], 0);
    EXPECT_TRUE(session::test::is_download_pattern(read(downloads() / "z.tif"), 300000));
}

// A zero-size body gives exactly four calls: add, response, one progress at 0 and completed. The
// file exists with zero bytes.
TEST_F(AppDownloads, EmptyBody) {
    auto u = url("/snapshots/9?size=0");
    request(u, downloads() / "empty.png");
    auto id = last_id();
    wait_done(u);
    auto calls = calls_for(id);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].fields, nlohmann::json({{"downloadedBytes", 0}, {"totalBytes", 0}, {"progress", 0}, {"size", "0 B"}}));
    EXPECT_EQ(calls[3].fields["size"], "0 B");
    EXPECT_EQ(fs::file_size(downloads() / "empty.png"), 0u);
}

// An existing report.pdf is kept. The download goes to "report (1).pdf", while the panel filename
// stays report.pdf.
TEST_F(AppDownloads, TakenNamesAreNeverReplaced) {
    fs::create_directories(downloads());
    std::ofstream(downloads() / "report.pdf") << "mine";
    auto u = url("/downloads/tasks/1/file?size=1000&name=report.pdf");
    request(u, downloads() / "report.pdf");
    auto id = last_id();
    wait_done(u);
    auto done = calls_for(id).back().fields;
    EXPECT_EQ(done["filename"], "report.pdf");
    EXPECT_EQ(done["savedPath"], (downloads() / "report (1).pdf").string());
    EXPECT_EQ(read(downloads() / "report.pdf"), "mine");

    // Once "report (1)" through "report (999)" all exist, the saved name must start with
    // "report-". The second URL has no name query, so the proposed path supplies the name.
    for (int n = 1; n <= 999; ++n) std::ofstream(downloads() / ("report (" + std::to_string(n) + ").pdf")) << "x";
    auto u2 = url("/downloads/tasks/2/file?size=1000");
    request(u2, downloads() / "report.pdf");
    id = last_id();
    wait_done(u2);
    auto saved = fs::path(calls_for(id).back().fields.value("savedPath", ""));
    EXPECT_EQ(saved.parent_path(), downloads());
    EXPECT_EQ(saved.filename().string().rfind("report-", 0), 0u) << saved;
    EXPECT_TRUE(session::test::is_download_pattern(read(saved), 1000));
}

TEST_F(AppDownloads, AFileAppearingMeanwhileIsNotReplaced) {
    // The hook creates late.bin while the transfer is still under way, after the target name was
    // first checked. The worker must still not overwrite it and lands at "late (1).bin".
    page_->on_script = [&](const std::string& s) {
        // Matches the first update that carries total 2000000 at progress 0. That can be the
        // response update or an early progress update. Writing again only rewrites the same text.
        if (s.find("update(") != std::string::npos && s.find("totalBytes:2000000, progress:0") != std::string::npos)
            std::ofstream(downloads() / "late.bin") << "someone else's";
    };
    auto u = url("/videos/8/file?size=2000000&name=late.bin");
    request(u, downloads() / "late.bin");
    auto id = last_id();
    wait_done(u);
    EXPECT_EQ(read(downloads() / "late.bin"), "someone else's");
    EXPECT_EQ(calls_for(id).back().fields["savedPath"], (downloads() / "late (1).bin").string());
    EXPECT_TRUE(session::test::is_download_pattern(read(downloads() / "late (1).bin"), 2000000));
}

// The two URLs differ only in their query, so both run at once. Both propose report.pdf and must
// end in two separate complete files.
TEST_F(AppDownloads, SameNameAtOnceGivesTwoFiles) {
    auto a = url("/downloads/tasks/1/file?size=3000000&a=1");
    auto b = url("/downloads/tasks/1/file?size=3000000&a=2");
    request(a, downloads() / "report.pdf");
    request(b, downloads() / "report.pdf");
    wait_done(a);
    wait_done(b);
    EXPECT_EQ(files(), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
    EXPECT_TRUE(session::test::is_download_pattern(read(downloads() / "report.pdf"), 3000000));
    EXPECT_TRUE(session::test::is_download_pattern(read(downloads() / "report (1).pdf"), 3000000));
}

TEST_F(AppDownloads, CancelMidwayLeavesNoFile) {
    std::atomic<bool> asked{false};
    std::string id;
    // exchange makes the hook act only on the first progress push, a push with downloadedBytes and
    // no state. Both cancels must succeed, because the entry stays until the worker leaves.
    page_->on_script = [&](const std::string& s) {
        if (s.find("downloadedBytes:") != std::string::npos && s.find("state:") == std::string::npos && !asked.exchange(true)) {
            EXPECT_TRUE(registry_.cancel_download(id).ok());
            EXPECT_TRUE(registry_.cancel_download(id).ok());
        }
    };
    // kEndless keeps the transfer running long after the cancel.
    auto u = url("/downloads/tasks/9/file?size=" + std::to_string(kEndless) + "&name=huge.bin");
    request(u);
    id = last_id();
    wait_done(u);
    auto calls = calls_for(id);
    EXPECT_EQ(calls.back().fields, nlohmann::json({{"state", "cancelled"}, {"size", "已取消"}}));
    std::size_t outcomes = 0;
    // An outcome is an update that carries a state. The add also has a state but is excluded by
    // its member.
    for (auto& c : calls) outcomes += c.fields.contains("state") && c.member == "update";
    EXPECT_EQ(outcomes, 1u) << "the outcome is reported once";
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(registry_.cancel_download(id).error().text(), "download task not found or already finished");
}

// A second request for a URL that is still running is dropped: it adds no panel entry and returns
// no value. After cancelling and waiting, the same URL starts again under a new id.
TEST_F(AppDownloads, ARunningUrlIsNotFetchedTwice) {
    auto u = url("/timelapse/videos/3?size=" + std::to_string(kEndless));
    EXPECT_FALSE(request(u));
    auto id = last_id();
    auto before = page_->scripts().size();
    EXPECT_FALSE(request(u)) << "dropped, and the web view drops it too";
    auto after = calls_for(id);
    std::size_t adds = 0;
    for (auto& c : page_->calls()) adds += c.member == "add";
    EXPECT_EQ(adds, 1u);
    EXPECT_GE(page_->scripts().size(), before);
    ASSERT_TRUE(registry_.cancel_download(id).ok());
    wait_done(u);

    EXPECT_FALSE(request(u)) << "once ended, the same URL starts again";
    auto again = last_id();
    EXPECT_NE(again, id);
    ASSERT_TRUE(registry_.cancel_download(again).ok());
    wait_done(u);
    EXPECT_TRUE(files().empty());
}

// Each proposed path is reduced to a file name inside Downloads. Parent steps and directories are
// dropped, each of the eight reserved characters becomes '_', ".." gives "download (1)" and a
// leading dot is kept. The 300-character name is only checked to land in Downloads.
TEST_F(AppDownloads, HostileNamesStayInDownloads) {
    std::string long_name(300, 'n');
    struct Case {
        fs::path proposed;
        std::string saved;  // empty: only checked to lie in Downloads
    } cases[] = {
        {fs::path("/proposed") / "../../x", "x"},
        {fs::path("a/b"), "b"},
        {fs::path("/proposed") / "q\"*:<>?\\|.txt", "q________.txt"},
        {fs::path("/proposed") / "..", "download (1)"},
        {fs::path("/proposed") / ".bashrc", ".bashrc"},
        {fs::path("/proposed") / (long_name + ".bin"), ""},
    };
    // Lists every path under the home root whose parent is not Downloads. Comparing the list
    // before and after the cases shows that nothing was created outside Downloads.
    auto entries = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(lab_.home.root()))
            if (e.path().parent_path() != downloads()) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    };
    fs::create_directories(downloads());
    auto before = entries();
    int n = 0;
    for (const auto& c : cases) {
        // A distinct path per case keeps each URL apart in the registry.
        auto u = url("/snapshots/" + std::to_string(++n) + "?size=4096");
        request(u, c.proposed);
        auto id = last_id();
        wait_done(u);
        auto done = calls_for(id).back().fields;
        ASSERT_EQ(done.value("state", ""), "completed") << c.proposed << " " << done.dump();
        fs::path saved = done.value("savedPath", "");
        EXPECT_EQ(saved.parent_path(), downloads()) << saved;
        if (!c.saved.empty()) {
            EXPECT_EQ(saved.filename().string(), c.saved);
        }
        EXPECT_TRUE(session::test::is_download_pattern(read(saved), 4096)) << saved;
    }
    EXPECT_EQ(entries(), before) << "nothing was written outside the Downloads folder";
}

TEST_F(AppDownloads, RefusedConnectionNamesTheUrl) {
    // Port 1 is expected to refuse the connection. The worker must fail right after the add, with
    // an error that ends by naming the URL.
    auto u = "http://127.0.0.1:1/downloads/tasks/1/file";
    request(u);
    auto id = last_id();
    wait_done(u);
    auto calls = calls_for(id);
    ASSERT_EQ(calls.size(), 2u);
    auto error = calls[1].fields.value("error", "");
    EXPECT_TRUE(error.ends_with(std::string(" for url (") + u + ")")) << error;
    EXPECT_TRUE(files().empty());
}

} // namespace
} // namespace zerny::downloads
