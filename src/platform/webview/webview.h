// The desktop web view: one GTK application with frameless WebKit windows named by label, pages
// served from the program's own URI scheme, a page bridge, events to the pages, a tray icon and the
// hand-over of a second start's command line. No GTK, WebKit or GIO type appears here; everything
// marked "GTK thread" must be called on the thread that runs `App::run`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/webview/page_reply.h"
#include "platform/webview/timing.h"

namespace zerny::platform::webview {

// The program's own pages live at "<app_scheme>://app/<path>".
inline constexpr std::string_view app_scheme = "zerny-app";
inline constexpr std::string_view app_origin = "zerny-app://app";

// A straight-alpha RGBA image, rows top to bottom.
struct Icon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;
};

// One page file as the program's scheme serves it.
struct PageAsset {
    std::string content_type;
    std::string bytes;
};
// Resolves the path of a program address (path and query, e.g. "/remote.html?x=1"). Called on the
// GTK thread for every request.
using AssetSource = std::function<Result<PageAsset>(std::string_view path)>;

// How one of the web view's own downloads ended.
struct DownloadEnd {
    std::string url;
    std::string destination;                // the path the handler gave
    bool success = false;                   // false when it failed or was cancelled
    std::uint64_t received = 0;             // bytes written
    std::optional<std::uint64_t> declared;  // the body length the response declares for those bytes, if any
};

// Takes over a window's downloads. Both calls come on the GTK thread.
class DownloadHandler {
public:
    virtual ~DownloadHandler() = default;
    // A download the window's pages started, with the file name the response suggests (may be
    // empty): the path to write it to, or nothing to drop the download. An existing file there is
    // never replaced.
    virtual std::optional<std::string> download_destination(const std::string& url, const std::string& suggested_name) = 0;
    // A download written to a destination given above has ended. Also at `App::exit`, for one still
    // running then: it is cancelled and reported as failed.
    virtual void download_finished(const DownloadEnd& end) = 0;
};

// The host behind a local proxy port, as the program knows it now.
struct PageHost {
    std::string id;    // the host's identity: the user's stop of its dialogs holds for it
    std::function<std::string()> name;  // the page's name as shown (its saved name, or its short id)
    std::string page;  // the program page (as WindowSpec::page) that shows this host again
};
// Answers the host whose session serves the local proxy on `port`, or nothing when none does (a
// page on any other address belongs to no host). Called on the GTK thread.
using PageHostOfPort = std::function<std::optional<PageHost>(int port)>;
// A host served now: its local proxy's port, the name its pages run under there
// ("<name>.localhost") and the start of the program page addresses (relative, as WindowSpec::page)
// that show it (e.g. "remote.html?hostNodeId=<id>&").
struct ServedHost {
    int port = 0;
    std::string name;
    std::string page_prefix;
};
// The program page (relative, as WindowSpec::page) that shows `page` again asking nothing again.
using PageAgain = std::function<std::string(std::string_view page)>;

struct WindowSpec {
    std::string label;
    std::string page;            // relative to the program's pages, e.g. "index.html"
    std::string title;
    int width = 800;             // inner size, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool visible = true;
    bool decorations = true;     // false: frameless; the page draws its title bar
    bool centered = false;
    bool clipboard = false;      // the program's page may read and write the clipboard
    std::string background;      // CSS colour the window shows until its page paints (empty: the theme's)
    std::shared_ptr<DownloadHandler> download_handler;
    // For a window whose page frames hosts' pages: the host of the page in its frame, known by the
    // frame's proxy port (none: the window shows no host's page).
    PageHostOfPort page_host;
    // For such a window: the page (as `page`) that shows one of its pages again without asking
    // anything again, for the page it gets back while its frame shows no host's page (none: that
    // page as it is).
    PageAgain page_again;
};

// A program command called by the page of `window_label` (names not beginning "plugin:").
using CommandHandler =
    std::function<void(const std::string& window_label, const std::string& command, nlohmann::json args, PageReply reply)>;

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;
    Icon icon;
    std::vector<TrayMenuItem> items;
    std::function<void(const std::string& item_id)> on_menu_item;  // GTK thread
    std::function<void()> on_activate;            // GTK thread (left click, where the tray host reports it)
    std::function<void()> on_secondary_activate;  // GTK thread (middle click)
};

struct AppConfig {
    std::string app_id;          // reverse-domain; copies with the same id hand over to one another
    std::string name;            // product name (automation sessions report it)
    std::string version;
    AssetSource assets;
    Icon default_icon;           // every window's icon
    bool automation = false;     // allow WebDriver and make every web view automation-controlled
    // Where the pages' website data (cookies among it, in their SQLite file) and the web view's
    // caches are kept across runs; with any empty, nothing a page stores outlives the run.
    std::string website_data_dir;
    std::string website_cache_dir;
    std::string website_cookie_file;
    // Built-in "plugin:" commands a window may call: full name to window labels. Names that are not
    // built in are refused whatever this says.
    std::map<std::string, std::set<std::string>, std::less<>> grants;
    CommandHandler on_command;                                            // GTK thread
    std::function<void(const std::string& label)> on_close_requested;    // GTK thread; the close is already refused
    std::function<void(std::vector<std::string> arguments, std::string working_dir)> on_second_instance;  // GTK thread
    // What happened to a window's web process: "unresponsive", "responsive", or "ended reason=<why>"
    // (crashed, memory-limit); after an end the window's page has been loaded again. GTK thread.
    std::function<void(const std::string& label, const std::string& what)> on_page_process;
    // A host's page asked for a new window at an address outside every host's proxy (http or
    // https): the user's browser shows it. GTK thread.
    std::function<void(const std::string& uri)> open_in_browser;
    // SIGTERM or SIGINT reached the running program (GTK thread); until it asks to `exit`, later
    // ones come here too, and from then on they change nothing. Without it they end the event
    // loop with status 0, as `exit` does.
    std::function<void(int signal)> on_end_signal;
    WebViewTiming timing;
};

class App {
public:
    // Opens the display and claims the program's single instance. A second copy comes back with
    // `handed_over()` true; it has opened no window. Fails when there is no display.
    static Result<std::unique_ptr<App>> build(AppConfig config, std::vector<std::string> arguments);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // A second copy: hands its arguments and working folder to the running copy; returns the status
    // to exit with.
    [[nodiscard]] bool handed_over() const;
    int hand_over();

    // Runs the event loop; `setup` runs on it first, before any other event. A failing setup ends
    // the process ("Failed to setup app: ..."). Returns the status given to `exit`. From here on
    // SIGTERM and SIGINT go to `on_end_signal` on the GTK thread.
    int run(std::function<Status()> setup);
    // Ends the event loop with `status`; downloads the web view still makes are cancelled first and
    // reported to their handlers. Any thread.
    void exit(int status);

    // Windows, GTK thread. Every operation fails with "no window labelled ..." for an unknown label.
    Status create_window(const WindowSpec& spec);  // also fails when the label is taken
    [[nodiscard]] bool has_window(std::string_view label) const;
    Status show(std::string_view label);
    Status hide(std::string_view label);
    Status minimize(std::string_view label);
    Status unminimize(std::string_view label);
    Status maximize(std::string_view label);
    Status unmaximize(std::string_view label);
    Status center(std::string_view label);
    Status focus(std::string_view label);
    Result<bool> is_maximized(std::string_view label) const;
    Result<bool> is_visible(std::string_view label) const;
    // Points the window's top page at another program page (`page` as in WindowSpec), replacing its
    // address without a history entry. Next to the window's first load this is the only way its
    // top page changes: a navigation of the top page that anything else starts (a frame's
    // `top.location`, a form aimed at "_top", the history) is refused whatever its target. A page
    // that no longer answers gets a new web process for the new page. The script dialogs of a page
    // the program replaces or releases close.
    Status navigate(std::string_view label, std::string page);
    // For a window just hidden: a moment later, unless it is shown again, its page and whatever its
    // frames run or hold give way to `page`, loaded afresh; a page that does not give way, no longer
    // answers or left its data in the network process has its web process ended and `page` loaded
    // in a new one.
    Status release_hidden_page(std::string_view label, std::string page);

    // The hosts served now, GTK thread: their pages may reach their own proxy port and the world
    // outside this machine, and no page reaches anything else of this machine (any other port or
    // name of it). The windows that pages of a host no longer served opened close and the frames
    // that show one go blank at once; `in_force` runs once the new rules hold in every window.
    Status serve_hosts(std::vector<ServedHost> hosts, std::function<void()> in_force);

    // Starts evaluating `script` in the window's top page. Any thread; evaluations reach the page in
    // the order they were asked for. From a thread other than the GTK thread an unknown label is
    // found only later, and the script is then dropped.
    Status eval(std::string_view label, std::string script);
    // Sends the event to every program page; a page still loading gets it when it has loaded.
    Status emit(std::string_view event, const nlohmann::json& payload);

    // The tray icon. Without a notification-area host the icon simply does not show.
    Status create_tray(TraySpec spec);

    // Runs `work` on the GTK thread; at once when called there.
    static void run_on_gui(std::function<void()> work);
    // Queues `work` behind everything already queued for the GTK thread, even from that thread.
    static void post_to_gui(std::function<void()> work);
    static bool on_gui_thread();

    struct Impl;

private:
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zerny::platform::webview
