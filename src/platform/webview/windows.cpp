// Windows: making one (its web view, and the web context every view shares, with its processes'
// memory limit), showing, hiding and the other window operations, and the system's close request,
// which the program answers itself.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "platform/webview/automation.h"
#include "platform/webview/bridge.h"
#include "platform/webview/gestures.h"
#include "platform/webview/host_reach.h"
#include "platform/webview/memory_limits.h"
#include "platform/webview/new_windows.h"
#include "platform/webview/program_scheme.h"
#include "platform/webview/rendering.h"
#include "platform/webview/script_dialogs.h"
#include "platform/webview/top_page.h"
#include "platform/webview/web_downloads.h"
#include "platform/webview/window_frame.h"
#include "platform/webview/windows.h"

namespace zerny::platform::webview {

namespace {

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->clipboard && WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) &&
        is_program_uri(webkit_web_view_get_uri(view)))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // A page that no longer answers cannot show the close rules' dialog or its own title bar: the
    // system's close request gives the window its own page back in a new web process.
    if (!window->responsive) {
        restart_window_page(*window, reload_address(*window));
        return TRUE;
    }
    check_page_answers(*window, reload_address(*window));
    if (window->app->config.on_close_requested) {
        std::string label = window->label;
        window->app->config.on_close_requested(label);
    }
    return TRUE;  // the program never lets a window close
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

// What the hosts' pages store is kept in the program's own folders (WebKit's default folders are
// named after the executable), cookies too, which WebKit would otherwise keep in memory only.
WebKitWebsiteDataManager* make_website_data_manager(const AppConfig& config) {
    if (config.website_data_dir.empty() || config.website_cache_dir.empty() || config.website_cookie_file.empty())
        return webkit_website_data_manager_new_ephemeral();
    auto* manager = webkit_website_data_manager_new("base-data-directory", config.website_data_dir.c_str(),
                                                    "base-cache-directory", config.website_cache_dir.c_str(), nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 config.website_cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
}

// Every window's views share one web context: WebDriver drives the views of one context only, so
// the main window's web processes have the remote window's memory limit too.
WebKitWebContext* make_web_context(App::Impl& app) {
    // A window that frames a host's page gives way when the network process holds too much.
    WebKitMemoryPressureSettings* memory =
        limit_process_memory(app, [](Window& window) { restart_window_page(window, reload_address(window)); });
    WebKitWebsiteDataManager* data = make_website_data_manager(app.config);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    // A host's page is a frame under the program's page, so to WebKit a third party: by WebKit's
    // default its script's cookies would be dropped. The program's own pages keep none, and each
    // host's pages have a name of their own (the proxy sends them there), so accepting a frame's
    // cookies shares them with no one else; no tracking prevention either, which would drop them
    // after a while for the same reason.
    webkit_website_data_manager_set_itp_enabled(data, FALSE);
    webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    g_object_unref(data);
    return context;
}

}  // namespace

// The program's own JavaScript heap holds only the page bridge's messages and answers, a few at a
// time: its garbage is collected on the GTK thread there and then. The concurrent collector would
// start a collector thread and a marker thread per core afresh for every collection after a quiet
// spell, which was half of what the idle program spent. The pages' own heaps are the web
// processes' and keep their collectors.
static void collect_program_heap_in_place() {
    jsc_options_set_boolean("useConcurrentGC", FALSE);
    jsc_options_set_uint("numberOfGCMarkers", 1);
}

void prepare_web_context(App::Impl& app) {
    if (app.context) return;
    collect_program_heap_in_place();
    app.context = make_web_context(app);
    WebKitWebContext* context = app.context;
    std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &app, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
    // Until a host is served, no page reaches anything of this machine.
    serve_hosts(app, {}, nullptr);
    if (app.config.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
    }
}

Status App::create_window(const WindowSpec& spec) {
    if (impl_->find(spec.label)) return Error("a window labelled \"" + spec.label + "\" already exists");
    prepare_web_context(*impl_);
    auto window = std::make_unique<Window>();
    window->app = impl_.get();
    window->label = spec.label;
    window->resizable = spec.resizable;
    window->clipboard = spec.clipboard;
    window->downloads = spec.download_handler;

    add_page_bridge(*window);
    add_frame_sandbox(*window);
    add_frame_reports(*window);
    if (spec.page_host) add_gesture_reports(*window);
    add_reach_filter(*impl_, window->content);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings, spec.clipboard);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // A window's top page never goes back: a page kept for that would only keep what it holds.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (!accelerated_compositing_works())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                "user-content-manager", window->content, "settings", settings,
                                                "is-controlled-by-automation", gboolean(impl_->config.automation),
                                                nullptr));
    g_object_unref(settings);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(on_create), window.get());
    g_signal_connect(window->view, "permission-request", G_CALLBACK(on_permission_request), window.get());
    g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), window.get());
    g_signal_connect(window->view, "button-press-event", G_CALLBACK(on_button_press), window.get());
    g_signal_connect(window->view, "script-dialog", G_CALLBACK(on_script_dialog), window.get());
    g_signal_connect(window->view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed),
                     window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window.get());

    window->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* toplevel = GTK_WINDOW(window->toplevel);
    gtk_window_set_title(toplevel, spec.title.c_str());
    gtk_window_set_default_size(toplevel, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = spec.min_width;
        geometry.min_height = spec.min_height;
        gtk_window_set_geometry_hints(toplevel, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(toplevel, spec.resizable);
    gtk_window_set_decorated(toplevel, spec.decorations);
    if (spec.centered) gtk_window_set_position(toplevel, GTK_WIN_POS_CENTER);
    if (!spec.maximizable)
        g_signal_connect(window->toplevel, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
            gdk_window_set_functions(gtk_widget_get_window(widget),
                                     GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));  // ALL|x means all but x
        }), nullptr);
    g_signal_connect(window->toplevel, "delete-event", G_CALLBACK(on_delete), window.get());
    g_signal_connect(window->toplevel, "window-state-event", G_CALLBACK(on_window_state), window.get());
    // The web process may take seconds to draw the first page: until then the window and the view
    // show the page's own background, which looks like loading rather than like a fault.
    GdkRGBA background;
    if (!spec.background.empty() && gdk_rgba_parse(&background, spec.background.c_str())) {
        webkit_web_view_set_background_color(window->view, &background);
        GtkCssProvider* css = gtk_css_provider_new();
        std::string rule = "window { background-color: " + spec.background + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window->toplevel), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    gtk_container_add(GTK_CONTAINER(window->toplevel), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));

    window->page_host = spec.page_host;
    window->page_again = spec.page_again;
    window->shown_page = program_address(spec.page);
    load_program_page(*window, window->shown_page);
    if (spec.visible) gtk_widget_show(window->toplevel);
    if (!impl_->first_view) impl_->first_view = window->view;
    impl_->windows.emplace(spec.label, std::move(window));
    return {};
}

bool App::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

#define ZERNY_WINDOW_OP(name, body)                          \
    Status App::name(std::string_view label) {               \
        Window* window = impl_->find(label);                 \
        if (!window) return no_window(label);                \
        GtkWindow* toplevel = GTK_WINDOW(window->toplevel);  \
        (void)toplevel;                                      \
        body;                                                \
        return {};                                           \
    }

ZERNY_WINDOW_OP(show, gtk_widget_show(window->toplevel))
ZERNY_WINDOW_OP(hide, gtk_widget_hide(window->toplevel))
ZERNY_WINDOW_OP(minimize, gtk_window_iconify(toplevel))
ZERNY_WINDOW_OP(unminimize, gtk_window_deiconify(toplevel))
ZERNY_WINDOW_OP(maximize, gtk_window_maximize(toplevel))
ZERNY_WINDOW_OP(unmaximize, gtk_window_unmaximize(toplevel))
ZERNY_WINDOW_OP(focus, gtk_window_present(toplevel))

#undef ZERNY_WINDOW_OP

Status App::center(std::string_view label) {
    Window* window = impl_->find(label);
    if (!window) return no_window(label);
    GtkWindow* toplevel = GTK_WINDOW(window->toplevel);
    GdkDisplay* display = gtk_widget_get_display(window->toplevel);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return Error("no monitor to centre the window on");
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(toplevel, &width, &height);
    gtk_window_move(toplevel, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
}

Result<bool> App::is_maximized(std::string_view label) const {
    Window* window = impl_->find(label);
    if (!window) return no_window(label);
    return window->maximized;
}

Result<bool> App::is_visible(std::string_view label) const {
    Window* window = impl_->find(label);
    if (!window) return no_window(label);
    return bool(gtk_widget_get_visible(window->toplevel));
}

}  // namespace zerny::platform::webview
