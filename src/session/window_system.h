// What the engine needs of the desktop shell's windows. The shell implements it over its web view
// (and carries every call to the GUI thread, answering with the call's result); the engine never
// sees a GTK or WebKit type. Tests use a recording fake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zerny::session {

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
};

// One open window. Each operation reports the shell's failure as an error with the shell's text.
class AppWindow {
public:
    virtual ~AppWindow() = default;
    // Starts evaluating `script` in the window's top page; does not wait for its result.
    virtual Status eval(std::string_view script) = 0;
    // Points the window's page at another embedded page address (relative, as `WindowOptions::page`),
    // replacing its address. The shell lets nothing but this and its own loads move a window's page.
    virtual Status navigate(std::string_view page) = 0;
    virtual Status unminimize() = 0;
    virtual Status show() = 0;
    virtual Status center() = 0;
    virtual Status maximize() = 0;
    virtual Status set_focus() = 0;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // Fails when the window cannot be built, also when the label is already taken.
    virtual Result<std::shared_ptr<AppWindow>> create_window(const WindowOptions& options) = 0;
    // The window with that label, or null.
    virtual std::shared_ptr<AppWindow> get_window(std::string_view label) = 0;
};

}  // namespace zerny::session
