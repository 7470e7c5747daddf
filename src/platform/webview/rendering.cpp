// Whether WebKit's accelerated compositing can show anything on this display. Where GL is only
// software or cannot reach the screen (a virtual display such as Xvfb or a VNC server without a GPU,
// a virtual machine without a GPU, a display across the network), composited pages stay blank, so
// the views are drawn without it there. The rule errs towards the unaccelerated drawing, which
// always works: a wrong "no" costs speed, a wrong "yes" an empty window.
#include "platform/webview/rendering.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// Last: Xlib defines macros (Status, Bool, None) that clash with names of the program's headers.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zerny::platform::webview {

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::strcmp(value, "0") != 0;
}

// A GPU the user's processes may render with: a DRM render node.
bool has_render_node() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

// An X display on this machine: ":0", "unix:0", or a socket path (XQuartz-style "/tmp/...:0").
bool local_x_display(const char* name) {
    if (!name) return false;
    std::string display(name);
    return display.starts_with(":") || display.starts_with("unix:") || display.starts_with("/");
}

// Direct rendering to the X server: DRI3 or DRI2. Xvfb and most VNC servers offer neither.
bool x_server_renders_directly(Display* display) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
           XQueryExtension(display, "DRI2", &opcode, &event, &error);
}

// Empty when composited drawing can work; otherwise why not.
std::string why_compositing_cannot_work() {
    if (set("LIBGL_ALWAYS_SOFTWARE")) return "LIBGL_ALWAYS_SOFTWARE is set";
    if (!has_render_node()) return "no GPU render node in /dev/dri";
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) return {};
#endif
    if (display && GDK_IS_X11_DISPLAY(display)) {
        const char* name = gdk_display_get_name(display);
        if (!local_x_display(name)) return std::string("the X display ") + (name ? name : "") + " is not local";
        if (!x_server_renders_directly(gdk_x11_display_get_xdisplay(display)))
            return "the X server offers no direct rendering (DRI3, DRI2)";
        return {};
    }
    return "an unknown kind of display";
}

}  // namespace

bool accelerated_compositing_works() {
    static const bool works = [] {
        std::string reason = why_compositing_cannot_work();
        if (reason.empty()) return true;
        std::fprintf(stderr, "[viewer-ui] pages are drawn without accelerated compositing: %s\n", reason.c_str());
        return false;
    }();
    return works;
}

}  // namespace zerny::platform::webview
