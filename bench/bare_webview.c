/* The reference for the desktop program's idle benchmark: one plain WebKitGTK window that shows one
 * address and does nothing else (no bridge, no scheme, no timers of its own), so that what a host's
 * page costs by itself can be measured beside what the program costs while showing it.
 *   zerny-bench-bare-webview URL [--no-compositing]
 * --no-compositing draws the page as the program does on a display without GPU rendering.
 * Prints "ready" once the page has loaded; ends on SIGTERM or when its window is closed. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean on_terminate(gpointer data) {
    (void)data;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    printf("ready\n");
    fflush(stdout);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL [--no-compositing]\n", argv[0]);
        return 2;
    }
    gboolean no_compositing = argc > 2 && strcmp(argv[2], "--no-compositing") == 0;

    WebKitSettings *settings = webkit_settings_new();
    if (no_compositing)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, NULL));
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    /* The size of the program's remote window. */
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_unix_signal_add(SIGTERM, on_terminate, NULL);
    g_unix_signal_add(SIGINT, on_terminate, NULL);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
