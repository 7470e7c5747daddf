// The web view's state: the application's and each window's. Only the files of this folder include
// it; what each file offers the others is in that file's own header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "platform/webview/page_addresses.h"
#include "platform/webview/webview.h"

namespace zerny::platform::webview {

struct ProcessWatch;   // memory_limits.cpp
struct DownloadState;  // web_downloads.cpp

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
    Window* program_window = nullptr;            // for such a window: the program's window its pages came from
    int own_port = 0;                            // and the proxy port of the host whose page opened it
    std::string shown_page;                      // the address of the program's last top-level load
    std::optional<std::string> program_load;     // the address of the program's own next top-level load
    bool program_committing = false;             // the program's load under way, not yet shown
    PageHostOfPort page_host;                    // the host behind a frame's proxy port (none: no host pages)
    std::string frame_origin;                    // what the program page's frame shows, as it told
    std::string last_host_origin, last_host_id;  // the frame's last host since the program's load, and its origin
    PageAgain page_again;                        // the program's page again, asking nothing again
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
    Fd lock;  // held while the program runs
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
    ProcessWatch* process_watch = nullptr;       // the watch of the processes' memory; lives with the program
    std::vector<DownloadState*> running_downloads;  // the web view's downloads not finished yet: quitting cancels them
    // The user's gestures in the pages, counted, and how far they have been used to open a window.
    unsigned long gestures_seen = 0, gestures_used = 0;
    // What the pages may reach on this machine (host_reach.cpp): the hosts served, the content
    // filter in force and the rules still being compiled, each with what waits for it.
    struct {
        std::vector<ServedHost> hosts;
        WebKitUserContentFilterStore* store = nullptr;
        WebKitUserContentFilter* filter = nullptr;
        WebKitUserContentFilter* closed = nullptr;  // the rules with no host served
        unsigned asked = 0, installed = 0;
        std::vector<std::pair<unsigned, std::function<void()>>> waiting;
    } reach;
    // The thread that runs GTK, known once App::build has run on it.
    static inline std::thread::id gui_thread;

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

// What the window shows, for the rules of page_addresses.h.
inline ShownPage shown_page_of(const Window& window) {
    const char* top = window.opened_by_page ? webkit_web_view_get_uri(window.view) : nullptr;
    return {window.opened_by_page, top ? top : "", window.frame_origin, window.shown_page, window.last_host_origin,
            window.last_host_id};
}
// The proxy port of the host whose pages the window shows: a window a host's page opened keeps
// its host's; a program window's frame tells.
inline std::optional<int> own_port_of(const Window& window) {
    if (window.opened_by_page) return window.own_port ? std::optional<int>(window.own_port) : std::nullopt;
    return proxy_port(window.frame_origin);
}
inline std::optional<PageHost> shown_host(const Window& window) {
    return shown_host(window.page_host, shown_page_of(window));
}
inline std::string reload_address(const Window& window) {
    return reload_address(window.page_host, shown_page_of(window), window.page_again);
}

}  // namespace zerny::platform::webview
