// Download ids, the duplicate rule and cancelling by id.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "downloads/registry.h"

namespace zerny::downloads {
namespace {

// The id must be viewer_dl_, then at least 13 digits, an underscore and a counter. Two calls in a
// row on this thread must give counters that differ by exactly one.
TEST(DownloadIds, FormatAndOneSequence) {
    std::regex form(R"(viewer_dl_(\d{13,})_(\d+))");
    std::smatch m;
    auto first = new_download_id();
    ASSERT_TRUE(std::regex_match(first, m, form)) << first;
    // The first counter is only checked to be at least 1, so the test passes whatever ids were
    // drawn before it.
    auto n = std::stoull(m[2]);
    EXPECT_GE(n, 1u);
    auto second = new_download_id();
    ASSERT_TRUE(std::regex_match(second, m, form)) << second;
    EXPECT_EQ(std::stoull(m[2]), n + 1);
}

// Eight threads each draw 500 ids, 8 × 500 = 4000. The set drops duplicates, so a size of 4000
// means every id was distinct, even for ids drawn in the same millisecond.
TEST(DownloadIds, DistinctAcrossThreadsInOneMillisecond) {
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto id = new_download_id();
                // The lock guards only the set. new_download_id runs outside it, so the threads
                // call it concurrently.
                std::lock_guard lock(mutex);
                ids.insert(id);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids.size(), 4000u);
}

// Cancelling only raises the shared flag. The entry, and with it the running state of its URL,
// stays until unregister_download. URLs are matched exactly, query included, so ?a=2 and the bare
// path do not count as running.
TEST(DownloadRegistry, CancelSetsTheFlagUntilTheWorkerLeaves) {
    DownloadRegistry registry;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(registry.register_download("viewer_dl_1_1", "http://h/file?a=1", flag));
    EXPECT_TRUE(registry.is_download_running("http://h/file?a=1"));
    EXPECT_FALSE(registry.is_download_running("http://h/file?a=2"));
    EXPECT_FALSE(registry.is_download_running("http://h/file"));

    EXPECT_TRUE(registry.cancel_download("viewer_dl_1_1").ok());
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(registry.cancel_download("viewer_dl_1_1").ok()) << "a second cancel succeeds too";
    EXPECT_TRUE(registry.is_download_running("http://h/file?a=1")) << "the entry stays until the worker ends";

    registry.unregister_download("viewer_dl_1_1");
    EXPECT_FALSE(registry.is_download_running("http://h/file?a=1"));
    // Once unregistered, the id is unknown, and cancel fails with the same text as for an id that
    // was never registered.
    auto gone = registry.cancel_download("viewer_dl_1_1");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().text(), "download task not found or already finished");
    EXPECT_EQ(registry.cancel_download("anything").error().text(), "download task not found or already finished");
}

// After make_unavailable, cancel reports the registry as unavailable and leaves the flag false.
// Lookups find nothing running and new registrations are refused.
TEST(DownloadRegistry, UnavailableForTheRestOfTheRun) {
    DownloadRegistry registry;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(registry.register_download("viewer_dl_1_1", "http://h/file", flag));
    registry.make_unavailable();
    EXPECT_EQ(registry.cancel_download("viewer_dl_1_1").error().text(), "download registry is unavailable");
    EXPECT_FALSE(flag->load());
    EXPECT_FALSE(registry.is_download_running("http://h/file"));
    EXPECT_FALSE(registry.register_download("viewer_dl_1_2", "http://h/other", flag));
    registry.unregister_download("viewer_dl_1_1");  // does nothing, does not fail
}

// The free cancel_download is expected to find no task under this id.
TEST(DownloadRegistry, ProcessWideCancel) {
    EXPECT_EQ(cancel_download("viewer_dl_0_0").error().text(), "download task not found or already finished");
}

} // namespace
} // namespace zerny::downloads
