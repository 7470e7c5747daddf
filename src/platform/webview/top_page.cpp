// A window's top page: the program's own loads (the only top-level loads a window makes, each marked
// for the one load it is), the sandbox that keeps the frames of its pages off it, navigation and the
// release of a hidden window's page, and the web process behind the page: the program's own checks
// that it answers, a new process for a page that does not, and its page again after an end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/webview/bridge.h"
#include "platform/webview/memory_limits.h"
#include "platform/webview/script_dialogs.h"
#include "platform/webview/top_page.h"

namespace zerny::platform::webview {

namespace {

// Marks `uri` as the program's own next top-level load. A new mark replaces any earlier one, and
// the page shown now lets go of its dialogs: they would hold its web process, and so the load.
void mark_program_load(Window& window, const std::string& uri) {
    close_script_dialogs(window);
    window.program_load = uri;
}

}  // namespace

// Loads the program's own page in the window's top frame, marked as the program's.
void load_program_page(Window& window, const std::string& uri) {
    mark_program_load(window, uri);
    webkit_web_view_load_uri(window.view, uri.c_str());
}

// Only the program moves a window's top page: a program address loads only as the load the program
// marked, and the mark goes with that one load (at its decision: WebKit tells the address of a load
// that a page starts only after its start). Every other top-level load is refused once its response
// is known; an about: document has none, and WebKit does not say which frame a navigation is for,
// so the frames of the program's pages are sandboxed (add_frame_sandbox): they never navigate it.
bool navigation_allowed(Window& window, std::string_view uri) {
    if (is_program_uri(std::string(uri).c_str())) {
        if (!window.program_load || *window.program_load != uri) return false;
        window.program_load.reset();
        window.program_committing = true;
        return true;
    }
    // Frames load the host's pages over http; no frame gets a local file or another scheme.
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("about:") ||
           uri.starts_with("blob:") || uri.starts_with("data:");
}

namespace {

// Every frame of a program page is a sandbox that may do all a host's page does but navigate the
// top page (no "allow-top-navigation"): its frames inherit that, whatever they load. A window it
// opens is not sandboxed: it has its own top page, with its own guards (new_windows.cpp). Set in a world
// of its own as each frame is added, before the page gives it an address.
constexpr const char* kFrameSandboxScript = R"((() => {
  const tokens = 'allow-scripts allow-same-origin allow-forms allow-modals allow-popups ' +
    'allow-popups-to-escape-sandbox allow-downloads ' +
    'allow-pointer-lock allow-orientation-lock allow-presentation allow-storage-access-by-user-activation';
  const sandbox = (frame) => { if (frame.getAttribute('sandbox') !== tokens) frame.setAttribute('sandbox', tokens); };
  const seal = (node) => {
    if (node.nodeType !== 1) return;
    if (node.localName === 'iframe' || node.localName === 'frame') sandbox(node);
    for (const frame of node.querySelectorAll('iframe, frame')) sandbox(frame);
  };
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'attributes') seal(record.target);
      for (const node of record.addedNodes) seal(node);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['sandbox'] });
})();)";

}  // namespace

void add_frame_sandbox(Window& window) {
    std::string pattern = std::string(app_scheme) + "://*/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kFrameSandboxScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "zerny-frames", allow, nullptr);
    webkit_user_content_manager_add_script(window.content, script);
    webkit_user_script_unref(script);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) web_processes_may_have_changed(*window->app);
    if (event == WEBKIT_LOAD_STARTED) {
        window->page_ready = false;
    } else if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
        // The program's page is shown: its frame shows nothing yet, and dialogs show until the
        // user stops them again.
        if (window->program_committing) {
            window->program_committing = false;
            window->shown_page = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
            window->frame_origin.clear();
            window->last_host_origin.clear();
            window->last_host_id.clear();
            window->stopped_hosts.clear();
        }
    }
    if (event == WEBKIT_LOAD_FINISHED && is_program_uri(webkit_web_view_get_uri(view))) {
        window->page_ready = true;
        auto scripts = std::move(window->waiting_scripts);
        window->waiting_scripts.clear();
        for (auto& script : scripts) deliver_or_queue(*window, std::move(script));
    }
}

Status App::navigate(std::string_view label, std::string page) {
    Window* window = impl_->find(label);
    if (!window) return no_window(label);
    std::string uri = program_address(page);
    if (!window->responsive) {
        restart_window_page(*window, uri);
        return {};
    }
    mark_program_load(*window, uri);
    std::string script = "window.location.replace(" + nlohmann::json(uri).dump() + ");";
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

Status App::release_hidden_page(std::string_view label, std::string page) {
    Window* window = impl_->find(label);
    if (!window) return no_window(label);
    if (!window->responsive) {
        restart_window_page(*window, program_address(page));
        return {};
    }
    // A moment's grace: the call that hid the window gets its answer before its page goes.
    struct Release {
        App::Impl* app;
        std::string label;
        std::string uri;
    };
    const auto grace = guint(impl_->config.timing.page_release_grace.count());
    g_timeout_add_full(G_PRIORITY_DEFAULT, grace, +[](gpointer data) -> gboolean {
        auto* release = static_cast<Release*>(data);
        Window* window = release->app->find(release->label);
        if (window && !gtk_widget_get_visible(window->toplevel)) {
            // What an old page held outside its web process (its Blobs, in the network process)
            // would live on until that process next collects its garbage, which can be never.
            if (network_process_holds_page_memory(*release->app)) {
                restart_window_page(*window, release->uri);
            } else {
                load_program_page(*window, release->uri);
                check_page_answers(*window, release->uri);
            }
        }
        return G_SOURCE_REMOVE;
    }, new Release{impl_.get(), std::string(label), program_address(page)},
       [](gpointer data) { delete static_cast<Release*>(data); });
    return {};
}

// ---- the web process --------------------------------------------------------------------------------

namespace {

void tell_page_process(Window& window, const std::string& what) {
    if (window.app->config.on_page_process) window.app->config.on_page_process(window.label, what);
}

void on_ping_answered(GObject* view, GAsyncResult* result, gpointer data) {
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value) g_object_unref(value);
    auto* window = static_cast<Window*>(data);  // windows live as long as the program
    window->pings_answered = window->pings_sent;
}

}  // namespace

void restart_window_page(Window& window, const std::string& uri) {
    window.page_ready = false;
    close_script_dialogs(window);
    webkit_web_view_terminate_web_process(window.view);
    window.responsive = true;
    load_program_page(window, uri);
}

// WebKit notices a stuck page only when input waits for it, and then not always (a mouse move that
// is never answered holds back the events behind it): the program asks the page itself, and a page
// that does not answer in time has its web process ended and `uri` loaded in a new one.
void check_page_answers(Window& window, std::string uri) {
    unsigned ping = ++window.pings_sent;
    webkit_web_view_evaluate_javascript(window.view, "0", -1, nullptr, nullptr, nullptr, on_ping_answered, &window);
    struct Check {
        Window* window;
        unsigned ping;
        std::string uri;
    };
    const auto limit = guint(window.app->config.timing.page_answer_limit.count());
    g_timeout_add_full(G_PRIORITY_DEFAULT, limit, +[](gpointer data) -> gboolean {
        auto* check = static_cast<Check*>(data);
        Window& window = *check->window;
        if (window.pings_answered < check->ping && window.pings_sent == check->ping) {
            window.responsive = false;
            tell_page_process(window, "unresponsive");
            restart_window_page(window, check->uri);
        }
        return G_SOURCE_REMOVE;
    }, new Check{&window, ping, std::move(uri)}, [](gpointer data) { delete static_cast<Check*>(data); });
}

void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->responsive = webkit_web_view_get_is_web_process_responsive(view);
    tell_page_process(*window, window->responsive ? "responsive" : "unresponsive");
}

// A web process that crashed or outgrew its memory limit: the window gets its own page back.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->responsive = true;
    web_processes_may_have_changed(*window->app);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the program ended it and loads anew
    bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ||
                  (reason == WEBKIT_WEB_PROCESS_CRASHED && web_process_ended_for_memory(*window->app));
    tell_page_process(*window, std::string("ended reason=") + (memory ? "memory-limit" : "crashed"));
    App::post_to_gui([app = window->app, label = window->label] {
        if (Window* again = app->find(label)) load_program_page(*again, reload_address(*again));
    });
}

}  // namespace zerny::platform::webview
