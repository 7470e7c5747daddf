// The tray icon over libayatana-appindicator: a StatusNotifier item with a menu. Its host opens the
// menu on a left click itself; the middle click ("secondary activate") reaches the program.
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-gtk/parser.h>

#include <filesystem>

#include "platform/webview/webview_internal.h"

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

}  // namespace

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

    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray.spec.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(entry), "zerny-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), &tray);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    // The indicator turns a middle click into the activation of a menu entry, and only of a visible
    // one; this entry is visible to GTK but hidden in the menu the tray host shows (below).
    GtkWidget* secondary = gtk_menu_item_new_with_label("");
    g_signal_connect(secondary, "activate", G_CALLBACK(on_secondary_activate), &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), secondary);
    gtk_widget_show(secondary);

    std::string id = tray.spec.id.empty() ? app.config.app_id : tray.spec.id;
    // The image goes by its absolute path, not by a theme folder: the library's fallback icon reads
    // past the end of the theme's search path when it is given a folder of its own.
    AppIndicator* indicator = app_indicator_new(id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return Error("app_indicator_new failed");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, secondary);
    if (DbusmenuMenuitem* exported = dbusmenu_gtk_parse_get_cached_item(secondary))
        dbusmenu_menuitem_property_set_bool(exported, DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
    else
        return Error("the tray menu was not exported");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray.indicator = G_OBJECT(indicator);
    tray.menu = menu;
    tray.secondary_target = secondary;
    return {};
}

}  // namespace zerny::platform::webview
