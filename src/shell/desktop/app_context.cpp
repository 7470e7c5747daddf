/*
 * Assembles the fixed application context for the web view: identity strings, the link scheme, a
 * drawn 16 x 16 icon, the embedded asset table and the built-in command grants. The icon is drawn
 * once on first use and kept in a function-local static, so every context points at the same
 * pixels.
 */
#include "shell/desktop/app_context.h"

#include "shell/commands/deep_link.h"

namespace zerny::shell {

namespace {

IconPixels draw_default_icon() {
    IconPixels pixels{};
    constexpr int n = default_icon_size;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // Pixels are row-major RGBA with four bytes each; for example, x=3, y=2 starts at byte
            // (2*16+3)*4 = 140.
            unsigned char* p = &pixels[std::size_t(y * n + x) * 4];
            bool edge_x = x == 0 || x == n - 1, edge_y = y == 0 || y == n - 1;
            // A pale "Z" stroke in the middle: top bar, diagonal, bottom bar.
            bool mark = (x >= 4 && x <= 11) && (y == 4 || y == 11 || (y > 4 && y < 11 && x == 15 - y));
            p[0] = mark ? 232 : 36;
            p[1] = mark ? 250 : 213;
            p[2] = mark ? 250 : 217;
            // Corner pixels (on both an edge row and an edge column) get alpha 95 and the rest of
            // the border gets 238, which softens the outline; the inside is opaque.
            p[3] = (edge_x && edge_y) ? 95 : (edge_x || edge_y) ? 238 : 255;
        }
    }
    return pixels;
}

}  // namespace

const IconPixels& default_icon_pixels() {
    // The static is built once, and its reference stays valid for the whole run, which lets
    // AppContext keep a raw pointer to it.
    static const IconPixels pixels = draw_default_icon();
    return pixels;
}

std::map<std::string, std::set<std::string>, std::less<>> viewer_capability_grants() {
    const std::set<std::string> windows = {"main", "remote"};
    return {
        {"plugin:event|listen", windows},
        {"plugin:event|unlisten", windows},
        {"plugin:window|internal_toggle_maximize", windows},
    };
}

AppContext generate_app_context(EmbeddedAssetTable assets) {
    return AppContext{
        .identifier = std::string(app_identifier),
        .name = std::string(product_name),
        .version = std::string(kProductVersion),
        .deep_link_schemes = {std::string(deep_link_scheme)},
        .default_icon = &default_icon_pixels(),
        .assets = assets,
        .grants = viewer_capability_grants(),
    };
}

}  // namespace zerny::shell
