// What the engine and the shell's commands need of the desktop shell's windows: one interface,
// windows named by label ("main", "remote"). The shell implements it over its web view; every call
// may come from any thread (the shell runs it in place on the GTK thread, and otherwise carries it
// there and waits for its result; the GTK thread never waits for the run time). Nothing here names
// a GTK or WebKit type. Tests use a recording fake.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zerny::session {

// The host whose session serves a local proxy port, for a window that frames hosts' pages.
struct HostOfPage {
    std::string host_node_id;
    std::function<std::string()> name;  // its saved name, else its short id, read when shown (GTK thread)
    std::string page;                   // the embedded page address that shows this host again
};
// Answers the host behind `port` now, or nothing when no session serves it. Called on the GTK thread.
using HostOfPort = std::function<std::optional<HostOfPage>(int port)>;

// How a window is built. Sizes are logical pixels; everything not named here is the shell's default.
struct WindowOptions {
    std::string label;          // unique name of the window ("main", "remote")
    std::string page;           // embedded page address, relative to the program's own pages
    std::string title;
    double inner_width = 0;
    double inner_height = 0;
    double min_inner_width = 0;
    double min_inner_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool visible = true;
    bool decorations = true;    // false: no system frame, the page draws its own title bar
    bool centered = false;      // centred on the screen when created
    bool download_handler = false;  // attach the download manager's handler to the web view
    // For a window whose page frames hosts' pages: the host of a frame's page, known by the frame's
    // proxy port, for what the shell shows in that page's name (its script dialogs) and for the
    // page it gives the window back after the page's web process went.
    HostOfPort page_host;
    // For such a window: the page (as `page`) that shows one of its pages again without asking
    // anything again, for the page it gets back while its frame shows no host's page (none: that
    // page as it is).
    std::function<std::string(std::string_view page)> page_again;
};

// Every window operation fails with the shell's own text, also when no window has that label.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Fails when the window cannot be built, also when the label is already taken.
    virtual Status create_window(const WindowOptions& options) = 0;
    virtual bool has_window(std::string_view label) = 0;

    // Starts evaluating `script` in the window's top page and returns at once, without its result.
    // From a thread other than the GTK thread an unknown label is found only later, and the script
    // is then dropped.
    virtual Status eval(std::string_view label, std::string script) = 0;
    // Points the window's page at another embedded page address (relative, as `WindowOptions::page`),
    // replacing its address. The shell lets nothing but this and its own loads move a window's page.
    virtual Status navigate(std::string_view label, std::string_view page) = 0;

    virtual Status show(std::string_view label) = 0;
    // Hiding "remote" also lets its page go a moment later, unless the window is shown again.
    virtual Status hide(std::string_view label) = 0;
    virtual Status minimize(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    virtual Status maximize(std::string_view label) = 0;
    virtual Status unmaximize(std::string_view label) = 0;
    virtual Result<bool> is_maximized(std::string_view label) = 0;
    virtual Status center(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;

    // Sends the event to every program page; a page still loading gets it once it has loaded.
    virtual Status emit_event(std::string_view event, const nlohmann::json& payload) = 0;

    // Ends the event loop; the program then exits with `status`. Running tasks are not awaited.
    virtual void exit_program(int status) = 0;
};

}  // namespace zerny::session
