// The tray icon over libayatana-appindicator. Two kinds of tray host:
// - a StatusNotifier host (a StatusNotifierWatcher on the session bus): the indicator exports the
//   icon and its menu over D-Bus; the host opens the menu on a left click itself, and the middle
//   click ("secondary activate") reaches the program;
// - an XEmbed system tray (no watcher): the indicator falls back to an icon of its own, which we
//   make here (`fallback`) so that it follows that tray's convention: a left click activates the
//   program, a right click opens the menu, a middle click activates it too.
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-gtk/parser.h>

#include <filesystem>

#include "platform/webview/tray.h"

namespace zerny::platform::webview {

namespace {

void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<TrayState*>(data);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zerny-item-id"));
    if (id && tray->spec.on_menu_item) tray->spec.on_menu_item(id);
}

void on_secondary_activate(GtkMenuItem*, gpointer data) {
    auto* tray = static_cast<TrayState*>(data);
    if (tray->spec.on_secondary_activate) tray->spec.on_secondary_activate();
}

// The menu of the tray's items alone.
GtkWidget* new_item_menu(TrayState& tray) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray.spec.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(entry), "zerny-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), &tray);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    return menu;
}

// ---- the XEmbed icon ---------------------------------------------------------------------------

void on_status_icon_activate(GtkStatusIcon*, gpointer data) {
    auto* tray = static_cast<TrayState*>(data);
    if (tray->spec.on_activate) tray->spec.on_activate();
}

void on_status_icon_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* tray = static_cast<TrayState*>(data);
    gtk_menu_popup(GTK_MENU(tray->fallback_menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

gboolean on_status_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<TrayState*>(data);
    if (event->button != 2) return FALSE;
    if (tray->spec.on_secondary_activate) tray->spec.on_secondary_activate();
    return TRUE;
}

// AppIndicator with our own XEmbed icon in place of the library's, which opens the menu on every
// click and shows the menu's entry kept for the middle click as a blank row.
struct ViewerIndicator {
    AppIndicator parent;
};
struct ViewerIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(ViewerIndicator, viewer_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* viewer_indicator_fallback(AppIndicator* indicator) {
    auto* tray = static_cast<TrayState*>(g_object_get_data(G_OBJECT(indicator), "zerny-tray"));
    if (!tray) return nullptr;
    GtkStatusIcon* icon = gtk_status_icon_new_from_file(tray->icon_file.c_str());
    // The name goes into the icon window's class, so a test (or the user's tools) can find it.
    gtk_status_icon_set_name(icon, tray->icon_name.c_str());
    g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), tray);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_popup_menu), tray);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_status_icon_release), tray);
    gtk_status_icon_set_visible(icon, TRUE);
    return icon;
}

void viewer_indicator_unfallback(AppIndicator*, GtkStatusIcon* icon) {
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

void viewer_indicator_class_init(ViewerIndicatorClass* klass) {
    APP_INDICATOR_CLASS(klass)->fallback = viewer_indicator_fallback;
    APP_INDICATOR_CLASS(klass)->unfallback = viewer_indicator_unfallback;
}

void viewer_indicator_init(ViewerIndicator*) {}

}  // namespace

GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4)
        return nullptr;
    GdkPixbuf* view = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
    GdkPixbuf* copy = gdk_pixbuf_copy(view);
    g_object_unref(view);
    return copy;
}

Status build_tray_icon(App::Impl& app, TraySpec spec) {
    TrayState& tray = app.tray;
    if (tray.indicator) return Error("the tray icon exists already");
    tray.spec = std::move(spec);

    // The indicator takes its image from a file: the icon's pixels go to the user's runtime folder.
    GdkPixbuf* pixels = pixbuf_from_icon(tray.spec.icon);
    if (!pixels) return Error("the tray icon has no image");
    std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / (app.config.app_id + ".tray");
    std::error_code error_code;
    std::filesystem::create_directories(folder, error_code);
    std::string file = (folder / "tray-icon.png").string();
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixels);
    if (!saved) {
        std::string text = error->message;
        g_error_free(error);
        return Error("cannot write the tray icon " + file + ": " + text);
    }
    tray.icon_file = file;

    // The StatusNotifier menu: the items, and an entry for the middle click. The indicator turns a
    // middle click into the activation of a menu entry, and only of a visible one; this entry is
    // visible to GTK but hidden in the menu the tray host shows (below).
    GtkWidget* menu = new_item_menu(tray);
    GtkWidget* secondary = gtk_menu_item_new_with_label("");
    g_signal_connect(secondary, "activate", G_CALLBACK(on_secondary_activate), &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), secondary);
    gtk_widget_show(secondary);
    // The XEmbed icon's menu: the items alone.
    tray.fallback_menu = new_item_menu(tray);
    g_object_ref_sink(tray.fallback_menu);

    std::string id = tray.spec.id.empty() ? app.config.app_id : tray.spec.id;
    tray.icon_name = id;
    // The image goes by its absolute path, not by a theme folder: the library's fallback icon reads
    // past the end of the theme's search path when it is given a folder of its own.
    GObject* indicator = G_OBJECT(g_object_new(viewer_indicator_get_type(), "id", id.c_str(), "category",
                                               "ApplicationStatus", nullptr));
    if (!indicator) return Error("the tray indicator could not be made");
    // Before the icon is set: the library looks for a tray host (and may fall back) from then on.
    g_object_set_data(indicator, "zerny-tray", &tray);
    app_indicator_set_icon_full(APP_INDICATOR(indicator), file.c_str(), nullptr);
    app_indicator_set_menu(APP_INDICATOR(indicator), GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(APP_INDICATOR(indicator), secondary);
    if (DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(secondary))
        dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
    else
        return Error("the tray menu was not exported");
    app_indicator_set_status(APP_INDICATOR(indicator), APP_INDICATOR_STATUS_ACTIVE);
    tray.indicator = indicator;
    tray.menu = menu;
    tray.secondary_target = secondary;
    return {};
}

}  // namespace zerny::platform::webview
