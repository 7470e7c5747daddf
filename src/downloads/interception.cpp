#include "downloads/interception.h"

#include <sys/stat.h>

#include "downloads/file_names.h"
#include "downloads/panel_scripts.h"
#include "downloads/url_rules.h"
#include "downloads/worker.h"

namespace zerny::downloads {

namespace fs = std::filesystem;

DownloadInterception::DownloadInterception(PageScriptSink page)
    : DownloadInterception(std::move(page), download_registry(), DownloadTiming{}, find_downloads_folder) {}

DownloadInterception::DownloadInterception(PageScriptSink page, DownloadRegistry& registry,
                                           DownloadTiming timing, FolderFinder downloads_folder)
    : page_(std::move(page)), registry_(registry), timing_(timing), downloads_folder_(std::move(downloads_folder)) {}

std::optional<fs::path> DownloadInterception::download_requested(const std::string& url, std::string_view suggested_name) {
    auto file_name = requested_file_name(suggested_name, url);
    if (is_app_download_route(url)) return start_app_download(url, file_name);
    return start_webview_download(url, file_name);
}

std::optional<fs::path> DownloadInterception::start_app_download(const std::string& url, const std::string& file_name) {
    if (registry_.is_download_running(url)) return std::nullopt;  // already being fetched: dropped silently
    auto id = new_download_id();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    if (!registry_.register_download(id, url, cancel)) {
        eval_download_script(page_, scripts::start_refused(id, file_name, url));
        return std::nullopt;
    }
    // The page gets the item before any update of its worker.
    eval_download_script(page_, scripts::start(id, file_name, url));
    auto started = start_download_worker(DownloadJob{page_, url, file_name, id, cancel}, registry_, timing_);
    if (!started) {
        eval_download_script(page_, scripts::failed(id, started.error().text()));
        registry_.unregister_download(id);
    }
    return std::nullopt;
}

std::optional<fs::path> DownloadInterception::start_webview_download(const std::string& url,
                                                                     const std::string& file_name) {
    // No registry entry: the program cannot cancel what the web view downloads.
    eval_download_script(page_, scripts::start(new_download_id(), file_name, url));
    auto folder = downloads_folder_();
    if (!folder) {
        eval_download_script(page_, scripts::webview_failed(url, file_name, "无法获取系统下载目录"));
        return std::nullopt;
    }
    // WebKit writes "<destination>.wkdownload" and follows a link it finds there: it writes only
    // inside a folder that this program has just made for it.
    auto staging = create_staging_folder(*folder);
    if (!staging) {
        eval_download_script(page_, scripts::webview_failed(url, file_name, staging.error().text()));
        return std::nullopt;
    }
    Staged staged{url, file_name, *folder, std::move(staging).value(),
                  unique_download_path(*folder, file_name)};
    auto destination = staged.staging.path() / staged.final_path.filename();
    staged_.insert_or_assign(destination, std::move(staged));
    return destination;
}

void DownloadInterception::download_finished(const WebViewDownloadEnd& end) {
    if (is_app_download_route(end.url)) return;  // its worker reports it
    auto found = staged_.find(end.destination);
    if (found == staged_.end()) {
        eval_download_script(page_, scripts::incomplete(end.url));
        return;
    }
    Staged staged = std::move(found->second);
    staged_.erase(found);
    auto script = place_webview_download(staged, end);
    // Whatever the web view left there (a partial file, its empty placeholder) goes with the folder.
    remove_staging_folder(staged.staging);
    eval_download_script(page_, std::move(script));
}

std::string DownloadInterception::place_webview_download(Staged& staged, const WebViewDownloadEnd& end) {
    const std::string name = staged.final_path.filename().string();
    if (!end.success) return scripts::webview_failed(staged.url, name);
    struct stat st {};
    if (::lstat(end.destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return scripts::incomplete(staged.url);
    // A body shorter (or longer) than the response declared is a failed download like any other.
    if (end.declared && end.received != *end.declared) return scripts::webview_failed(staged.url, name);
    auto placed = place_without_replacing(
        staged.folder, staged.file_name,
        [&](const fs::path& to) { return move_without_replacing(end.destination, to); }, staged.final_path);
    if (!placed) return scripts::webview_failed(staged.url, name, placed.error().text());
    staged.final_path = std::move(*placed);
    auto length = static_cast<std::uint64_t>(st.st_size);
    return scripts::webview_completed(staged.url, staged.final_path.filename().string(),
                                      format_download_size(length), staged.final_path.string());
}

} // namespace zerny::downloads
