// What the program hands the web view at start: names, identifier, the link scheme, the default
// icon, the embedded pages and the built-in commands the windows may use. All of it is fixed when
// the program is built; it is assembled once, on the start-up thread.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/version.h"
#include "shell/assets/embedded_asset_table.h"

namespace zerny::shell {

inline constexpr std::string_view app_identifier = "io.zerny.Viewer";
inline constexpr std::string_view product_name = "Zerny Viewer";

inline constexpr int default_icon_size = 16;
using IconPixels = std::array<unsigned char, default_icon_size * default_icon_size * 4>;

struct AppContext {
    std::string identifier;
    std::string name;
    std::string version;
    std::vector<std::string> deep_link_schemes;   // registered by the setup hook; the links' own (deep_link_scheme)
    const IconPixels* default_icon = nullptr;     // 16 x 16 straight RGBA: every window's and the tray's icon
    EmbeddedAssetTable assets;
    // Built-in command (full "plugin:" name) to the window labels allowed to call it.
    std::map<std::string, std::set<std::string>, std::less<>> grants;
};

// The 16 x 16 icon: a turquoise square with softened corners and a pale mark in the middle.
const IconPixels& default_icon_pixels();

// The grants of "viewer-capability": the built-in commands the pages use, for "main" and "remote".
std::map<std::string, std::set<std::string>, std::less<>> viewer_capability_grants();

AppContext generate_app_context(EmbeddedAssetTable assets);

}  // namespace zerny::shell
