/*
 * Keeps the running app downloads in a mutex-guarded map from id to URL and cancel flag, and hands
 * out download ids. Every map access goes through locked. An exception inside one access switches
 * the registry to unavailable for good, and all later calls then report false or an error.
 */
#include "downloads/registry.h"

#include <chrono>

namespace zerny::downloads {

namespace {
// Shared by all threads; fetch_add keeps the counter part distinct even for two ids made in the
// same millisecond.
std::atomic<std::uint64_t> download_sequence{1};
} // namespace

template <typename Work>
bool DownloadRegistry::locked(Work&& work) {
    std::lock_guard lock(mutex_);
    if (unavailable_) return false;
    try {
        work();
        return true;
    } catch (...) {
        unavailable_ = true;
        return false;
    }
}

// A linear scan over all entries; two ids may carry the same URL.
bool DownloadRegistry::is_download_running(std::string_view url) {
    bool running = false;
    locked([&] {
        for (const auto& [id, entry] : entries_)
            if (entry.url == url) running = true;
    });
    return running;
}

// insert_or_assign means registering an existing id replaces its entry.
bool DownloadRegistry::register_download(const std::string& id, const std::string& url, CancelFlag cancel) {
    return locked([&] { entries_.insert_or_assign(id, DownloadEntry{url, std::move(cancel)}); });
}

void DownloadRegistry::unregister_download(std::string_view id) {
    locked([&] { entries_.erase(std::string(id)); });
}

// The flag is copied out under the lock and set after the lock is released. The worker sees the
// flag at its next check and removes the entry itself.
Status DownloadRegistry::cancel_download(std::string_view id) {
    CancelFlag flag;
    if (!locked([&] {
            if (auto it = entries_.find(std::string(id)); it != entries_.end()) flag = it->second.cancel;
        }))
        return Error("download registry is unavailable");
    if (!flag) return Error("download task not found or already finished");
    flag->store(true);
    return {};
}

void DownloadRegistry::make_unavailable() {
    std::lock_guard lock(mutex_);
    unavailable_ = true;
}

DownloadRegistry& download_registry() {
    // Never destroyed: detached workers may still unregister while the program exits.
    static auto* registry = new DownloadRegistry;
    return *registry;
}

std::string new_download_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    auto n = download_sequence.fetch_add(1);
    // A clock set before the epoch yields 0 in the time part.
    return "viewer_dl_" + std::to_string(ms < 0 ? 0 : ms) + "_" + std::to_string(n);
}

Status cancel_download(std::string_view id) { return download_registry().cancel_download(id); }

} // namespace zerny::downloads
