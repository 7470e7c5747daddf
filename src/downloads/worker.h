// The worker that fetches one app download through the local proxy into the Downloads folder, on a
// thread of its own, reporting to the remote page as it goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "downloads/registry.h"
#include "downloads/remote_page.h"
#include "downloads/timing.h"

namespace zerny::downloads {

// The error text a cancelled download ends with inside the manager; the worker shows it as cancelled.
inline constexpr std::string_view kCancelMarker = "__ZERNY_VIEWER_DOWNLOAD_CANCELLED__";

struct DownloadJob {
    PageScriptSink page;     // usable from the worker's thread
    std::string url;         // serialised as the web view reported it
    std::string file_name;   // sanitised requested name, never blank
    std::string id;
    CancelFlag cancel;       // shared with the registry entry
};

// The body of the worker thread: the download, its outcome script, then its registry entry removed.
void run_download_worker(DownloadJob job, DownloadRegistry& registry, const DownloadTiming& timing);

// Runs the worker on a detached thread. Fails only when the thread cannot be started.
Status start_download_worker(DownloadJob job, DownloadRegistry& registry, const DownloadTiming& timing);

// Fetches and saves the file; the completed script is sent on success. The error's text is what the
// failed script shows, or kCancelMarker.
Status run_app_download(const PageScriptSink& page, const std::string& url, const std::string& file_name,
                        const std::string& id, const CancelFlag& cancel, const DownloadTiming& timing);

// "下载大小不匹配：已读取 R 字节，响应声明 D 字节": a body whose length is not the declared one.
std::string size_mismatch_text(std::uint64_t received, std::uint64_t declared);

// "404 Not Found"; "<unknown status code>" after the number when the code has no standard phrase.
std::string status_text(long code);

} // namespace zerny::downloads
