#include "downloads/interception.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "downloads/file_names.h"
#include "downloads/panel_scripts.h"
#include "downloads/url_rules.h"
#include "downloads/worker.h"

namespace zerny::downloads {

namespace fs = std::filesystem;

namespace {

bool start_app_download(const std::shared_ptr<RemotePageScripts>& page, const DownloadRequested& request,
                        DownloadRegistry& registry, const DownloadTiming& timing) {
    auto file_name = requested_file_name(request.destination, request.url);
    if (registry.is_download_running(request.url)) return false;  // already being fetched: dropped silently
    auto id = new_download_id();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    if (!registry.register_download(id, request.url, cancel)) {
        eval_download_script(*page, scripts::start_refused(id, file_name, request.url));
        return false;
    }
    // The page gets the item before any update of its worker.
    eval_download_script(*page, scripts::start(id, file_name, request.url));
    auto started = start_download_worker(DownloadJob{page, request.url, file_name, id, cancel}, registry, timing);
    if (!started) {
        eval_download_script(*page, scripts::failed(id, started.error().text()));
        registry.unregister_download(id);
    }
    return false;
}

bool start_webview_download(const std::shared_ptr<RemotePageScripts>& page, DownloadRequested& request) {
    auto file_name = requested_file_name(request.destination, request.url);
    if (auto folder = find_downloads_folder()) {
        auto path = unique_download_path(*folder, file_name);
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        request.destination = path;
    }
    // No registry entry: the program cannot cancel what the web view downloads.
    eval_download_script(*page, scripts::start(new_download_id(), file_name, request.url));
    return true;
}

void finish_webview_download(RemotePageScripts& page, const DownloadFinished& finished) {
    if (is_app_download_route(finished.url)) return;  // its worker reports it
    if (!finished.saved_path) {
        eval_download_script(page, scripts::incomplete(finished.url));
        return;
    }
    const auto& saved = *finished.saved_path;
    auto file_name = saved.filename().empty() ? file_name_from_url(finished.url) : saved.filename().string();
    if (finished.success) {
        struct stat st {};
        std::uint64_t length = ::stat(saved.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        eval_download_script(page, scripts::webview_completed(finished.url, file_name, format_download_size(length),
                                                              saved.string()));
    } else {
        eval_download_script(page, scripts::webview_failed(finished.url, file_name));
    }
}

} // namespace

bool handle_download_event(const std::shared_ptr<RemotePageScripts>& page, DownloadEvent& event,
                           DownloadRegistry& registry, const DownloadTiming& timing) {
    if (auto* request = std::get_if<DownloadRequested>(&event)) {
        if (is_app_download_route(request->url)) return start_app_download(page, *request, registry, timing);
        return start_webview_download(page, *request);
    }
    finish_webview_download(*page, std::get<DownloadFinished>(event));
    return true;
}

bool handle_download_event(const std::shared_ptr<RemotePageScripts>& page, DownloadEvent& event) {
    return handle_download_event(page, event, download_registry(), DownloadTiming{});
}

} // namespace zerny::downloads
