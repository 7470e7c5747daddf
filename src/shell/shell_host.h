// What the command bodies, the invitation links and the close rules need of the desktop shell.
// The shell implements it over its web view (src/platform/webview); every call is made on the GTK
// thread. Window operations name the window by label ("main", "remote") and fail with the shell's
// own text (for example when no window has that label). Tests use a recording fake.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zerny::shell {

inline constexpr std::string_view main_window_label = "main";

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Unminimizes, shows and focuses the window.
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status minimize_window(std::string_view label) = 0;
    virtual Status maximize_window(std::string_view label) = 0;
    virtual Status unmaximize_window(std::string_view label) = 0;
    virtual Result<bool> is_maximized(std::string_view label) = 0;

    // Sends the event to every program page; a page still loading gets it once it has loaded.
    virtual Status emit_event(std::string_view event, const nlohmann::json& payload) = 0;

    // Ends the event loop; the program then exits with `status`. Running tasks are not awaited.
    virtual void exit_program(int status) = 0;
};

// The answer to one page call. Exactly one of the two is called, once, from any thread; the web
// view layer carries it to the page's thread. Results keep their keys in the order they were
// written, so the page sees each record's fields in its documented order.
struct CommandReply {
    std::function<void(nlohmann::ordered_json result)> resolve;
    std::function<void(std::string message)> reject;
};

}  // namespace zerny::shell
