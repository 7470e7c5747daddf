#include "shell/desktop/remote_downloads.h"

#include "downloads/interception.h"

namespace zerny::shell {

namespace {

namespace webview = platform::webview;

class WindowPage : public downloads::RemotePageScripts {
public:
    WindowPage(webview::App& app, std::string label) : app_(app), label_(std::move(label)) {}
    void evaluate(std::string script) override { (void)app_.eval(label_, std::move(script)); }

private:
    webview::App& app_;
    std::string label_;
};

class RemoteDownloads : public webview::DownloadHandler {
public:
    explicit RemoteDownloads(std::shared_ptr<WindowPage> page) : page_(std::move(page)) {}

    bool download_requested(const std::string& url, std::string& destination) override {
        downloads::DownloadEvent event = downloads::DownloadRequested{url, destination};
        bool keep = downloads::handle_download_event(page_, event);
        destination = std::get<downloads::DownloadRequested>(event).destination.string();
        return keep;
    }

    void download_finished(const std::string& url, const std::optional<std::string>& saved_path, bool success) override {
        std::optional<std::filesystem::path> saved;
        if (saved_path) saved = *saved_path;
        downloads::DownloadEvent event = downloads::DownloadFinished{url, saved, success};
        downloads::handle_download_event(page_, event);
    }

private:
    std::shared_ptr<downloads::RemotePageScripts> page_;
};

}  // namespace

std::shared_ptr<webview::DownloadHandler> make_remote_downloads(webview::App& app, const std::string& label) {
    return std::make_shared<RemoteDownloads>(std::make_shared<WindowPage>(app, label));
}

}  // namespace zerny::shell
