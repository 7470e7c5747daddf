/*
 * Adapts the web view's two download callbacks to the download interception, whose scripts go to
 * the owning window's page through WindowSystem::eval.
 */
#include "shell/desktop/remote_downloads.h"

#include "downloads/interception.h"

namespace zerny::shell {

namespace {

namespace webview = platform::webview;

class RemoteDownloads : public webview::DownloadHandler {
public:
    explicit RemoteDownloads(downloads::PageScriptSink page) : interception_(std::move(page)) {}

    std::optional<std::string> download_destination(const std::string& url, const std::string& suggested_name) override {
        auto destination = interception_.download_requested(url, suggested_name);
        // When the interception gives no destination, the web view gets no path; otherwise the
        // path is handed over as a string.
        if (!destination) return std::nullopt;
        return destination->string();
    }

    void download_finished(const webview::DownloadEnd& end) override {
        interception_.download_finished({end.url, end.destination, end.success, end.received, end.declared});
    }

private:
    downloads::DownloadInterception interception_;
};

}  // namespace

std::shared_ptr<webview::DownloadHandler> make_remote_downloads(session::WindowSystem& windows, const std::string& label) {
    return std::make_shared<RemoteDownloads>(
        [&windows, label](std::string script) { (void)windows.eval(label, std::move(script)); });
}

}  // namespace zerny::shell
