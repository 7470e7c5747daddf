// The remote window's download handler: downloads on the host's download routes are fetched by the
// program itself, every other download is left to the web view but steered into the Downloads folder
// under a unique name; both are shown in the remote page's download panel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/file_names.h"
#include "downloads/registry.h"
#include "downloads/remote_page.h"
#include "downloads/timing.h"

namespace zerny::downloads {

// What the web view tells of one of its own downloads when it has ended.
struct WebViewDownloadEnd {
    std::string url;
    std::filesystem::path destination;      // the file the handler gave it to write
    bool success = false;                   // false also when it was cancelled
    std::uint64_t received = 0;             // bytes it wrote
    std::optional<std::uint64_t> declared;  // the body length the response declared for those bytes
};

// One per window; every call on the GTK thread.
class DownloadInterception {
public:
    using FolderFinder = std::function<std::optional<std::filesystem::path>()>;

    explicit DownloadInterception(PageScriptSink page);
    // The registry, timing and Downloads folder given (tests).
    DownloadInterception(PageScriptSink page, DownloadRegistry& registry, DownloadTiming timing,
                         FolderFinder downloads_folder);

    // A download the window's pages started, with the name the response suggests (may be empty):
    // the file the web view is to write, or none when it drops its own download (an app download,
    // or a web-view download that cannot be placed, already reported in the panel).
    std::optional<std::filesystem::path> download_requested(const std::string& url, std::string_view suggested_name);

    // A download the web view wrote to a destination given above has ended: the file is checked,
    // moved to its place in the Downloads folder without replacing anything, and the panel told.
    void download_finished(const WebViewDownloadEnd& end);

private:
    // A web-view download between its two calls: the web view writes it inside a folder of its own.
    struct Staged {
        std::string url;
        std::string file_name;          // the sanitised requested name
        std::filesystem::path folder;   // the Downloads folder
        StagingFolder staging;          // the private folder inside it, held until it is removed
        std::filesystem::path final_path;
    };

    std::optional<std::filesystem::path> start_app_download(const std::string& url, const std::string& file_name);
    std::optional<std::filesystem::path> start_webview_download(const std::string& url, const std::string& file_name);
    // Moves the finished file into place; the script that tells the outcome.
    std::string place_webview_download(Staged& staged, const WebViewDownloadEnd& end);

    PageScriptSink page_;
    DownloadRegistry& registry_;
    DownloadTiming timing_;
    FolderFinder downloads_folder_;
    std::map<std::filesystem::path, Staged> staged_;  // by destination
};

} // namespace zerny::downloads
