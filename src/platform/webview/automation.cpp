// Automation (WebDriver): the session the driver starts reports the program's name and version and
// drives the first window; when the driver closes the views, the program ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "platform/webview/automation.h"

namespace zerny::platform::webview {

namespace {

// The driver's session asks once for a browsing context when it starts: it gets the first window's
// view. The program makes no windows on the driver's behalf.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    if (app->automation_view_given || !app->first_view) return nullptr;
    app->automation_view_given = true;
    return app->first_view;
}

}  // namespace

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->config.name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(app->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

// Under automation the driver ends its session by closing every view; the program ends with it.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->app->config.automation) window->app->owner->exit(0);
}

}  // namespace zerny::platform::webview
