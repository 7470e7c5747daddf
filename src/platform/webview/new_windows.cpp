// Windows that hosts' pages open (`window.open`, a link or form aimed at a new window): a page of a
// host's proxy opens in a window of the program's own, related to the page that opened it (one web
// process and the same website data, so it uses the host as the frame does), with the remote
// window's guards: no bridge to the program, its downloads go to the opener window's handler, its
// dialogs are named by the host, and no program page ever loads in it; when that web process ends,
// the host's page loads again. Any other web address goes to the user's browser.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/webview/new_windows.h"
#include "platform/webview/program_scheme.h"
#include "platform/webview/script_dialogs.h"

namespace zerny::platform::webview {

namespace {

// The page's `window.close()`, and the system's close request: the window goes, with its dialogs.
void on_page_window_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<Window*>(data)->toplevel);
}

void on_page_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    close_script_dialogs(*window);
    window->toplevel = nullptr;  // gone: work posted before this finds nothing to load or close
    // Let go after the handlers that are running now have returned.
    App::post_to_gui([app = window->app, window] {
        std::erase_if(app->page_windows, [window](const auto& kept) { return kept.get() == window; });
    });
}

void on_ready_to_show(WebKitWebView*, gpointer data) { gtk_widget_show(static_cast<Window*>(data)->toplevel); }

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(static_cast<Window*>(data)->toplevel), title && *title ? title : "Zerny Viewer");
}

// The web process it shares with the page that opened it ended (a crash, the memory limit, a page
// that stopped answering, whose window then loads anew): a host's page that the host still serves
// loads again, as the remote window gets its page back; a window with nothing to give back (a blank
// one its opener wrote into, a host whose session ended) closes instead of staying blank.
void on_page_window_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    close_script_dialogs(*window);
    const char* address = webkit_web_view_get_uri(view);
    std::string uri = address ? address : "";
    auto port = proxy_port(uri);
    bool served = port && window->page_host && window->page_host(*port);
    // After WebKit's own handlers of the ended process have run; the user may close the window
    // meanwhile.
    App::post_to_gui([app = window->app, window, uri = std::move(uri), served] {
        bool kept = std::any_of(app->page_windows.begin(), app->page_windows.end(),
                                [window](const auto& w) { return w.get() == window; });
        if (!kept || !window->toplevel) return;
        if (served) webkit_web_view_load_uri(window->view, uri.c_str());
        else gtk_widget_destroy(window->toplevel);
    });
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

GtkWidget* open_page_window(Window& opener, WebKitWebView* opener_view) {
    auto window = std::make_unique<Window>();
    window->app = opener.app;
    window->label = opener.label;
    window->opened_by_page = true;
    window->program_window = opener.program_window ? opener.program_window : &opener;
    window->page_host = opener.page_host;
    window->downloads = opener.downloads;
    window->content = webkit_user_content_manager_new();  // no bridge, no program scripts
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener_view,
                                                "user-content-manager", window->content,
                                                "settings", webkit_web_view_get_settings(opener_view),
                                                "is-controlled-by-automation", gboolean(opener.app->config.automation),
                                                nullptr));
    Window* raw = window.get();
    g_signal_connect(raw->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(raw->view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(raw->view, "script-dialog", G_CALLBACK(on_script_dialog), raw);
    g_signal_connect(raw->view, "permission-request", G_CALLBACK(deny_permission), raw);
    g_signal_connect(raw->view, "close", G_CALLBACK(on_page_window_close), raw);
    g_signal_connect(raw->view, "ready-to-show", G_CALLBACK(on_ready_to_show), raw);
    g_signal_connect(raw->view, "notify::title", G_CALLBACK(on_title_changed), raw);
    g_signal_connect(raw->view, "web-process-terminated", G_CALLBACK(on_page_window_process_gone), raw);

    // The system's frame: the page has no title bar of the program's.
    raw->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(raw->toplevel), "Zerny Viewer");
    gtk_window_set_default_size(GTK_WINDOW(raw->toplevel), 1280, 860);
    gtk_container_add(GTK_CONTAINER(raw->toplevel), GTK_WIDGET(raw->view));
    gtk_widget_show(GTK_WIDGET(raw->view));
    g_signal_connect(raw->toplevel, "destroy", G_CALLBACK(on_page_window_destroy), raw);
    opener.app->page_windows.push_back(std::move(window));
    return GTK_WIDGET(raw->view);
}

}  // namespace

// Only hosts' pages ask: the program's own pages open no windows. A blank window is the opener's
// to write into; a page of a host's proxy opens here; every other web address in the browser.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* opener = static_cast<Window*>(data);
    if (!opener->page_host) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string uri = address ? address : "";
    auto port = proxy_port(uri);
    if (uri.empty() || uri == "about:blank" || (port && opener->page_host(*port))) return open_page_window(*opener, view);
    if ((uri.starts_with("http://") || uri.starts_with("https://")) && opener->app->config.open_in_browser)
        opener->app->config.open_in_browser(uri);
    return nullptr;
}

}  // namespace zerny::platform::webview
