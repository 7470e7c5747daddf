// The content filter that keeps each host's pages to their own host's proxy, compiled again each
// time the hosts served change, and what goes with a host whose session ends. A request that a page
// still makes to an ended host's port or name is refused inside the web view before anyone could
// answer there: the session's ports are let go only once the new rules are in force.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/webview/host_reach.h"
#include "platform/webview/page_reach.h"

namespace zerny::platform::webview {

namespace {

constexpr const char* kFilterId = "zerny-host-reach";

// Every content a page of the program runs under: WebKit gives a window a page opened its
// opener's content, and the program gives each a content of its own; the filter goes in both.
std::vector<WebKitUserContentManager*> every_content(App::Impl& app) {
    std::vector<WebKitUserContentManager*> out;
    for (auto& [label, window] : app.windows)
        if (window->content) out.push_back(window->content);
    for (auto& window : app.page_windows)
        if (window->content) out.push_back(window->content);
    return out;
}

// Where WebKit keeps the compiled rules: beside the web view's caches, else a folder of the run's own.
WebKitUserContentFilterStore* filter_store(App::Impl& app) {
    if (app.reach.store) return app.reach.store;
    std::string folder;
    if (!app.config.website_cache_dir.empty()) {
        folder = (std::filesystem::path(app.config.website_cache_dir) / "content-filters").string();
    } else {
        gchar* made = g_dir_make_tmp("zerny-filters-XXXXXX", nullptr);
        folder = made ? made : (std::filesystem::path(g_get_tmp_dir()) / "zerny-filters").string();
        g_free(made);
    }
    app.reach.store = webkit_user_content_filter_store_new(folder.c_str());
    return app.reach.store;
}

struct Compiling {
    App::Impl* app;
    unsigned generation;
    bool none_served;  // the rules that let no page reach this machine: kept for a failure later
};

void finish_waiting(App::Impl& app, unsigned up_to) {
    auto& waiting = app.reach.waiting;
    std::vector<std::function<void()>> ready;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->first <= up_to) {
            ready.push_back(std::move(it->second));
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& in_force : ready)
        if (in_force) in_force();
}

void on_rules_compiled(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Compiling> compiling(static_cast<Compiling*>(data));
    App::Impl& app = *compiling->app;
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (filter && compiling->none_served && !app.reach.closed) app.reach.closed = webkit_user_content_filter_ref(filter);
    if (!filter) {
        std::fprintf(stderr, "[viewer-ui] the rules of what hosts' pages may reach could not be made: %s\n",
                     error ? error->message : "unknown error");
        if (error) g_error_free(error);
        // Rules that let an ended host through must not stay: no page reaches this machine then.
        if (app.reach.closed && compiling->generation > app.reach.installed) {
            for (WebKitUserContentManager* content : every_content(app))
                webkit_user_content_manager_add_filter(content, app.reach.closed);
            if (app.reach.filter) webkit_user_content_filter_unref(app.reach.filter);
            app.reach.filter = webkit_user_content_filter_ref(app.reach.closed);
            app.reach.installed = compiling->generation;
        }
    } else if (compiling->generation > app.reach.installed) {
        // Rules of the same name take the place of the earlier ones in each content.
        for (WebKitUserContentManager* content : every_content(app)) webkit_user_content_manager_add_filter(content, filter);
        if (app.reach.filter) webkit_user_content_filter_unref(app.reach.filter);
        app.reach.filter = filter;
        app.reach.installed = compiling->generation;
    } else {
        webkit_user_content_filter_unref(filter);  // later rules are in force already
    }
    finish_waiting(app, compiling->generation);
}

bool served(const std::vector<ServedHost>& hosts, std::optional<int> port) {
    return port && std::any_of(hosts.begin(), hosts.end(), [&](const ServedHost& h) { return h.port == *port; });
}

// A host whose session ended leaves every view: the windows its pages opened close, and the frames
// of a program page that shows it go blank.
void leave_ended_hosts(App::Impl& app) {
    const auto& hosts = app.reach.hosts;
    std::vector<GtkWidget*> closing;
    for (auto& window : app.page_windows) {
        if (!window->toplevel) continue;
        const char* top = webkit_web_view_get_uri(window->view);
        auto port = top ? proxy_port(top) : std::nullopt;
        if (port && !served(hosts, port)) closing.push_back(window->toplevel);
    }
    for (GtkWidget* toplevel : closing) gtk_widget_destroy(toplevel);
    for (auto& [label, window] : app.windows) {
        auto port = proxy_port(window->frame_origin);
        if (!port || served(hosts, port)) continue;
        window->frame_origin.clear();
        webkit_web_view_evaluate_javascript(window->view,
                                            "for (const f of document.querySelectorAll('iframe, frame')) f.src = 'about:blank';",
                                            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace

void add_reach_filter(App::Impl& app, WebKitUserContentManager* content) {
    if (app.reach.filter && content) webkit_user_content_manager_add_filter(content, app.reach.filter);
}

void serve_hosts(App::Impl& app, std::vector<ServedHost> hosts, std::function<void()> in_force) {
    app.reach.hosts = std::move(hosts);
    leave_ended_hosts(app);
    unsigned generation = ++app.reach.asked;
    app.reach.waiting.emplace_back(generation, std::move(in_force));
    std::string rules = reach_rules(app.reach.hosts);
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(filter_store(app), kFilterId, bytes, nullptr, on_rules_compiled,
                                          new Compiling{&app, generation, app.reach.hosts.empty()});
    g_bytes_unref(bytes);
}

Status App::serve_hosts(std::vector<ServedHost> hosts, std::function<void()> in_force) {
    webview::serve_hosts(*impl_, std::move(hosts), std::move(in_force));
    return {};
}

}  // namespace zerny::platform::webview
