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
    explicit RemoteDownloads(std::shared_ptr<WindowPage> page) : interception_(std::move(page)) {}

    std::optional<std::string> download_destination(const std::string& url, const std::string& suggested_name) override {
        auto destination = interception_.download_requested(url, suggested_name);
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

std::shared_ptr<webview::DownloadHandler> make_remote_downloads(webview::App& app, const std::string& label) {
    return std::make_shared<RemoteDownloads>(std::make_shared<WindowPage>(app, label));
}

}  // namespace zerny::shell
