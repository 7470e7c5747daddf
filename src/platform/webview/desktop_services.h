// The desktop's own services the shell's commands and links use, over GIO: revealing a file in the
// file manager, opening a web address in the user's browser, and registering the program as the handler of its link scheme.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zerny::platform::webview {

// Shows `file` (an absolute path) in the file manager: selected through the session bus's
// org.freedesktop.FileManager1 when that service is there, else its parent folder opened with the
// default handler. The file itself is never opened. Error: the system's text.
Status reveal_in_file_manager(const std::filesystem::path& file);

// Opens an http or https address with the desktop's handler of its scheme (the user's browser), or,
// where the desktop registers none, with xdg-open (which follows $BROWSER), without waiting for
// it. Error: the system's text; any other address is refused.
Status open_in_browser(std::string_view uri);

// Writes "<scheme>.desktop" (Exec: `program` with the link) into $XDG_DATA_HOME/applications and
// makes it the default handler of "x-scheme-handler/<scheme>".
Status register_url_scheme_handler(std::string_view scheme, const std::filesystem::path& program);

}  // namespace zerny::platform::webview
