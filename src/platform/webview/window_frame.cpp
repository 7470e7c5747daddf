// A frameless window's own frame: a press at an edge resizes the window, a page's drag area moves it
// and its title bar's button maximizes or restores it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "platform/webview/window_frame.h"

namespace zerny::platform::webview {

namespace {

constexpr int kResizeBorder = 6;

std::optional<GdkWindowEdge> edge_at(Window& window, double x, double y) {
    if (!window.resizable || window.maximized) return std::nullopt;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(window.view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(window.view));
    bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
    bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

}  // namespace

// A frameless window keeps its edges: a press within a few pixels of one resizes the window. Every
// other press is remembered (a drag area's move needs it) and goes on to the page.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
        if (auto edge = edge_at(*window, event->x, event->y)) {
            gtk_window_begin_resize_drag(GTK_WINDOW(window->toplevel), *edge, event->button, int(event->x_root),
                                         int(event->y_root), event->time);
            return TRUE;
        }
    }
    window->last_press = {true, event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}

// The move starts where the pointer is now, with the button of the press that began it.
void begin_move(Window& window) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.toplevel));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    guint button = window.last_press.valid ? window.last_press.button : 1;
    gtk_window_begin_move_drag(GTK_WINDOW(window.toplevel), int(button), x, y, GDK_CURRENT_TIME);
}

void toggle_maximize(Window& window) {
    if (window.maximized)
        gtk_window_unmaximize(GTK_WINDOW(window.toplevel));
    else
        gtk_window_maximize(GTK_WINDOW(window.toplevel));
}

}  // namespace zerny::platform::webview
