// The app downloads that are running: one entry per download the program fetches itself, so that a
// URL is not fetched twice at once and the page can cancel a download by its id. Web-view downloads
// take an id too but never an entry.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace zerny::downloads {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DownloadEntry {
    std::string url;  // the serialised URL as the web view reported it, query included
    CancelFlag cancel;
};

class DownloadRegistry {
public:
    // Whether an entry's URL equals `url` byte for byte; false when the registry is unavailable.
    bool is_download_running(std::string_view url);
    // False when the registry is unavailable (nothing is stored then).
    bool register_download(const std::string& id, const std::string& url, CancelFlag cancel);
    void unregister_download(std::string_view id);
    // The work of cancel_viewer_download: sets the entry's cancel flag; the worker removes the entry.
    Status cancel_download(std::string_view id);

    // What a holder that failed while holding the lock leaves behind: every later use finds the
    // registry unavailable for the rest of the run.
    void make_unavailable();

private:
    // Runs `work` under the lock; false (and unavailable from then on) when it throws, false at once
    // when the registry is already unavailable.
    template <typename Work>
    bool locked(Work&& work);

    std::mutex mutex_;
    bool unavailable_ = false;
    std::unordered_map<std::string, DownloadEntry> entries_;
};

// The process-wide registry, made on first use and alive until the program ends (workers that
// outlive the event loop still find it).
DownloadRegistry& download_registry();

// "viewer_dl_<unix ms>_<n>", n counting from 1 for every download of the run, app or web view.
std::string new_download_id();

// cancel_download on the process-wide registry.
Status cancel_download(std::string_view id);

} // namespace zerny::downloads
