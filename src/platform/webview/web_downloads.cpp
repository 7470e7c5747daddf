// The web view's own downloads (a window's pages start them): each goes to the path its window's
// DownloadHandler gives, or is dropped; its end is reported to that handler, and quitting cancels
// and reports the ones still running.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <vector>

#include "platform/webview/web_downloads.h"

namespace zerny::platform::webview {

// One download of a window's pages, from download-started until WebKit lets the download go.
struct DownloadState {
    App::Impl* app = nullptr;
    std::shared_ptr<DownloadHandler> handler;
    WebKitDownload* download = nullptr;  // not held: the state dies with it
    std::string url;
    std::string destination;  // empty until the handler gave one
    bool failed = false;
    bool reported = false;
};

namespace {

// The length the response declares for the bytes that reach the file: none without a
// Content-Length, and none for a coded body, which is saved decoded.
std::optional<std::uint64_t> declared_length(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return std::nullopt;
    const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (coding && g_ascii_strcasecmp(coding, "identity") != 0) return std::nullopt;
    return std::uint64_t(soup_message_headers_get_content_length(headers));
}

void report_download_end(DownloadState& state, bool success) {
    if (state.destination.empty() || state.reported) return;
    state.reported = true;
    DownloadEnd end{state.url, state.destination, success, webkit_download_get_received_data_length(state.download),
                    declared_length(state.download)};
    state.handler->download_finished(end);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    auto destination = state->handler->download_destination(state->url, suggested ? suggested : "");
    if (!destination || destination->empty()) {
        webkit_download_cancel(download);
        return TRUE;
    }
    state->destination = *destination;
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination->c_str());
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

void on_download_finished(WebKitDownload*, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    std::erase(state->app->running_downloads, state);
    report_download_end(*state, !state->failed);
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    Window* window = app->find(webkit_download_get_web_view(download));
    if (!window || !window->downloads) return;
    auto* state = new DownloadState{app, window->downloads, download, {}, {}};
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        state->url = webkit_uri_request_get_uri(request);
    app->running_downloads.push_back(state);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished), state,
                          [](gpointer p, GClosure*) {
                              auto* state = static_cast<DownloadState*>(p);
                              std::erase(state->app->running_downloads, state);
                              delete state;
                          },
                          GConnectFlags(0));
}

// The process ends right after quitting, before WebKit would clean up after a cancel: each running
// download is cancelled and reported now, so its handler removes what it wrote.
void end_running_downloads(App::Impl& app) {
    const WebViewTiming& timing = app.config.timing;
    // Held across the loop: a download that WebKit lets go would take its state with it.
    std::vector<WebKitDownload*> held;
    for (DownloadState* state : app.running_downloads) held.push_back(WEBKIT_DOWNLOAD(g_object_ref(state->download)));
    for (DownloadState* state : std::vector(app.running_downloads)) {
        webkit_download_cancel(state->download);
        report_download_end(*state, false);
    }
    // The network process takes the cancels in its own time and may still touch a download's
    // folder until it has: wait, boundedly, until WebKit has confirmed them, so the program's last
    // sweep of the staging folders comes after.
    using std::chrono::microseconds;
    const gint64 deadline =
        g_get_monotonic_time() + std::chrono::duration_cast<microseconds>(timing.download_cancel_wait).count();
    const gulong pause = gulong(std::chrono::duration_cast<microseconds>(timing.download_cancel_poll).count());
    while (!app.running_downloads.empty() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(pause);
    }
    for (WebKitDownload* download : held) g_object_unref(download);
}

}  // namespace zerny::platform::webview
