// Windows that hosts' pages open (`window.open`, a link or form aimed at a new window): a page of the
// opener's own host opens in a window of the program's own (another host's page opens nowhere, and
// such a window never shows another host's), related to the page that opened it (one web
// process and the same website data, so it uses the host as the frame does), with the remote
// window's guards: no bridge to the program, its downloads go to the opener window's handler, its
// dialogs are named by the host, and no program page ever loads in it; when that web process ends,
// the host's page loads again. Any other web address goes to the user's browser, also when such a
// window's own page goes there (it never shows one itself). Each gesture of the user's opens one
// window at most (gestures.cpp). A window gets the size and place its page asked for, on the screen.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "platform/webview/gestures.h"
#include "platform/webview/host_reach.h"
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
    // The view may outlive its window in WebKit's hands: nothing of it reaches this window any more.
    g_signal_handlers_disconnect_by_data(window->view, window);
    // Let go after the handlers that are running now have returned.
    App::post_to_gui([app = window->app, window] {
        std::erase_if(app->page_windows, [window](const auto& kept) { return kept.get() == window; });
    });
}

// The size a window gets when its page asks for none.
constexpr int kDefaultWidth = 1280, kDefaultHeight = 860;

// The size and place the page asked for (window.open's features; WebKit tells 0 for what it did not
// ask, so a page that asks for the corner 0,0 is placed by the window manager), kept within the
// work area of the screen it asked for, or of the opener's.
void place_as_asked(Window& window, WebKitWindowProperties* properties, GtkWidget* opener) {
    GdkRectangle asked{};
    if (properties) webkit_window_properties_get_geometry(properties, &asked);
    GdkDisplay* display = gtk_widget_get_display(window.toplevel);
    bool placed = asked.x != 0 || asked.y != 0;
    GdkMonitor* monitor = nullptr;
    if (placed) monitor = gdk_display_get_monitor_at_point(display, asked.x, asked.y);
    if (!monitor && opener && gtk_widget_get_window(opener))
        monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(opener));
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    int width = asked.width > 0 ? asked.width : kDefaultWidth;
    int height = asked.height > 0 ? asked.height : kDefaultHeight;
    if (!monitor) {
        gtk_window_set_default_size(GTK_WINDOW(window.toplevel), width, height);
        return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    width = std::min(width, area.width);
    height = std::min(height, area.height);
    gtk_window_set_default_size(GTK_WINDOW(window.toplevel), width, height);
    if (!placed) return;
    int x = std::clamp(asked.x, area.x, area.x + area.width - width);
    int y = std::clamp(asked.y, area.y, area.y + area.height - height);
    gtk_window_move(GTK_WINDOW(window.toplevel), x, y);
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* window = static_cast<Window*>(data);
    GtkWidget* opener = window->program_window ? window->program_window->toplevel : nullptr;
    place_as_asked(*window, webkit_web_view_get_window_properties(view), opener);
    gtk_widget_show(window->toplevel);
}

// A load of its own page that failed at an address outside every host (no answer there): that
// address is the user's browser's, and the window shows no error page for it.
gboolean on_page_window_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (!uri || !outside_every_host(window->page_host, uri)) return FALSE;
    open_in_browser_for_gesture(*window->app, uri);
    return TRUE;
}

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

GtkWidget* open_page_window(Window& opener, WebKitWebView* opener_view, int port) {
    auto window = std::make_unique<Window>();
    window->own_port = port;
    window->app = opener.app;
    window->label = opener.label;
    window->opened_by_page = true;
    window->program_window = opener.program_window ? opener.program_window : &opener;
    window->page_host = opener.page_host;
    window->downloads = opener.downloads;
    window->content = webkit_user_content_manager_new();  // no bridge, no program scripts but the gestures'
    add_gesture_reports(*window);
    add_reach_filter(*opener.app, window->content);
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
    g_signal_connect(raw->view, "load-failed", G_CALLBACK(on_page_window_load_failed), raw);

    // The system's frame: the page has no title bar of the program's.
    raw->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(raw->toplevel), "Zerny Viewer");
    gtk_window_set_default_size(GTK_WINDOW(raw->toplevel), kDefaultWidth, kDefaultHeight);
    gtk_container_add(GTK_CONTAINER(raw->toplevel), GTK_WIDGET(raw->view));
    gtk_widget_show(GTK_WIDGET(raw->view));
    g_signal_connect(raw->toplevel, "destroy", G_CALLBACK(on_page_window_destroy), raw);
    opener.app->page_windows.push_back(std::move(window));
    return GTK_WIDGET(raw->view);
}

}  // namespace

// Only hosts' pages ask: the program's own pages open no windows. A blank window is the opener's
// to write into; a page of the opener's own host opens here; every other web address in the browser; one
// of them for each gesture of the user's.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* opener = static_cast<Window*>(data);
    if (!opener->page_host) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string uri = address ? address : "";
    auto port = proxy_port(uri);
    // A host's page opens its own host's pages here, never another host's (as any other address of
    // this machine); a page of no host opens nothing here.
    auto own = own_port_of(*opener);
    bool here = own && (uri.empty() || uri == "about:blank" || (port && *port == *own && opener->page_host(*port)));
    bool outside = outside_every_host(opener->page_host, uri);
    if ((!here && !outside) || !webkit_navigation_action_is_user_gesture(action)) return nullptr;
    if (here) return take_gesture(*opener->app) ? open_page_window(*opener, view, *own) : nullptr;
    open_in_browser_for_gesture(*opener->app, uri);
    return nullptr;
}

}  // namespace zerny::platform::webview
