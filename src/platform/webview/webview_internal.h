// What the web view's own files share: the application's state, the windows, and the functions one
// file gives the others. Only the files of this folder include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/webview.h"

namespace zerny::platform::webview {

struct Window {
    App::Impl* app = nullptr;
    std::string label;
    GtkWidget* toplevel = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool resizable = true;
    bool clipboard = false;
    bool maximized = false;
    bool page_ready = false;
    bool opened_by_page = false;                 // a window a host's page opened: a host's page at the top
    std::string shown_page;                      // the address of the program's last top-level load
    std::optional<std::string> program_load;     // the address of the program's own next top-level load
    bool program_committing = false;             // the program's load under way, not yet shown
    PageHostOfPort page_host;                    // the host behind a frame's proxy port (none: no host pages)
    std::string frame_origin;                    // what the program page's frame shows, as it told
    bool responsive = true;                      // the window's web process answers (WebKit's word or ours)
    unsigned pings_sent = 0, pings_answered = 0; // the program's own checks that the page answers
    std::set<std::string> stopped_hosts;         // hosts whose dialogs the user stopped ("": pages of none)
    std::vector<GtkWidget*> open_dialogs;        // its script dialogs on the screen
    std::vector<std::string> waiting_scripts;  // events for a page still loading
    std::shared_ptr<DownloadHandler> downloads;
    struct {
        bool valid = false;
        guint button = 0;
        double x_root = 0, y_root = 0;
        guint32 time = 0;
    } last_press;
};

// How this copy knows it is the only one: the session bus (GApplication's unique name), or, with
// no bus, a per-user lock file and a Unix socket beside it.
struct SingleInstance {
    bool over_bus = true;
    int lock_fd = -1;
    std::string socket_path;
    GSocketService* service = nullptr;
};

struct TrayState {
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* secondary_target = nullptr;
    GtkWidget* fallback_menu = nullptr;  // the XEmbed icon's menu
    std::string icon_file;
    std::string icon_name;
    TraySpec spec;
};

struct App::Impl {
    App* owner = nullptr;
    AppConfig config;
    std::vector<std::string> arguments;
    GApplication* gapp = nullptr;   // over the session bus
    GMainLoop* loop = nullptr;      // without one
    std::string secret;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::vector<std::unique_ptr<Window>> page_windows;  // the windows hosts' pages opened
    WebKitWebContext* context = nullptr;  // every window's; its processes have a memory limit
    WebKitWebView* first_view = nullptr;
    bool automation_view_given = false;
    int exit_status = 0;
    bool exiting = false;           // `exit` was asked for: the loop is ending
    bool remote = false;
    std::function<Status()> setup;
    SingleInstance single;
    TrayState tray;

    Window* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    Window* find(WebKitWebView* view) const {
        for (auto& [label, window] : windows)
            if (window->view == view) return window.get();
        for (auto& window : page_windows)
            if (window->view == view) return window.get();
        return nullptr;
    }
};

// The error of an operation on a label that names no window.
inline Error no_window(std::string_view label) { return Error("no window labelled \"" + std::string(label) + "\""); }

// What each file gives the others, from the application down.
// application.cpp
Status claim_single_instance(App::Impl& app);
int hand_over_arguments(App::Impl& app);
int run_primary(App::Impl& app);
void stop_primary(App::Impl& app);
// windows.cpp: makes the web context every window's view shares, once
void prepare_web_context(App::Impl& app);
// memory_limits.cpp: the memory limit of the web view's processes, derived from the machine's
// memory: sets the network process's and starts the program's own watch of it; answers the web
// processes' settings for the web context (the caller frees them). Once, before the web context.
WebKitMemoryPressureSettings* limit_process_memory(App::Impl& app);
// Whether the network process, when last looked at, held more than its own work takes: pages' data.
bool network_process_holds_page_memory();
// A view's load started or committed, or its web process ended: the watch looks for the processes again.
void web_processes_may_have_changed();
// Whether a web process that just ended was ended by the watch for its memory.
bool web_process_ended_for_memory();
// top_page.cpp: loads a program address as the window's own top-level load; ends the page's web
// process and loads `uri` in a new one; checks that the page answers, else restarts it with `uri`;
// a view's load, responsiveness and web-process-end handlers (data: the Window)
void load_program_page(Window& window, const std::string& uri);
void restart_window_page(Window& window, const std::string& uri);
void check_page_answers(Window& window, std::string uri);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
void on_responsive_changed(WebKitWebView* view, GParamSpec* spec, gpointer data);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
// top_page.cpp: the host of the page in the window's frame (in a window a host's page opened, of
// its own page), asked of the program now; the address that gives the window its page back showing
// that host; the port of an address of the local proxy
std::optional<PageHost> shown_host(const Window& window);
std::optional<int> proxy_port(std::string_view address);
std::string reload_address(const Window& window);
// top_page.cpp: whether a navigation to `uri` (of the top page or of any frame: WebKit does not
// say which) may go on; a program address that is the program's own next load is taken by it
bool navigation_allowed(Window& window, std::string_view uri);
// top_page.cpp: sandboxes every frame of the window's program pages (after add_page_bridge)
void add_frame_sandbox(Window& window);
// bridge.cpp: gives a new window its content manager with the bridge; runs an event script in the
// window's page now, or once the page has loaded
void add_page_bridge(Window& window);
void deliver_or_queue(Window& window, std::string script);
// window_frame.cpp: a view's button-press handler (data: the Window); moving the window from where
// the pointer is; maximizing or restoring it
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data);
void begin_move(Window& window);
void toggle_maximize(Window& window);
// program_scheme.cpp: whether `uri` is one of the program's own addresses; the address of a page
// given relative to the program's pages; the scheme's request handler (data: the App::Impl) and the
// views' navigation rules (data: the Window)
bool is_program_uri(const char* uri);
std::string program_address(std::string_view page);
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);
// script_dialogs.cpp: the frames' reports of what they show (after add_page_bridge); a view's
// script-dialog handler (data: the Window); closes the dialogs of a page that the program lets go,
// each answered as cancelled
void add_frame_reports(Window& window);
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data);
void close_script_dialogs(Window& window);
// new_windows.cpp: a view's handler of a page's request for a new window (data: the Window)
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
// web_downloads.cpp: the context's download-started handler (data: the App::Impl); cancels and
// reports the downloads still running, at quitting
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data);
void end_running_downloads(const WebViewTiming& timing);
// automation.cpp: the context's automation-started handler (data: the App::Impl) and a view's close
// handler (data: the Window)
void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data);
void on_view_close(WebKitWebView* view, gpointer data);
// tray.cpp: the tray icon; a copy of the icon's pixels, or null for an empty icon
Status build_tray_icon(App::Impl& app, TraySpec spec);
GdkPixbuf* pixbuf_from_icon(const Icon& icon);
// rendering.cpp: whether composited (GL) drawing can show pages on this display; asked once, after
// the display is open
bool accelerated_compositing_works();
// gui_thread.cpp: the thread that runs GTK, known once App::build has run on it
extern std::thread::id g_gui_thread;

}  // namespace zerny::platform::webview
