/*
 * Connects the program to the desktop: showing a file in the file manager, opening a folder,
 * opening web addresses in a browser, and registering the program as the handler of a URL scheme.
 * Showing a file first tries the FileManager1 service on the session bus, and falls back to
 * opening the containing folder with the default folder handler. Web addresses go to the default
 * handler for their scheme, or to xdg-open when none is registered. Registering a scheme writes a
 * desktop entry into the user's applications folder and then makes that entry the default for the
 * scheme's MIME type. GLib errors, objects, variants and strings are held in unique_ptr wrappers,
 * so every early return frees them.
 */
#include "platform/webview/desktop_services.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>
#include <system_error>

#include "common/system_error.h"

namespace zerny::platform::webview {

namespace {

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";

// unique_ptr never calls its deleter on a null pointer, so these deleters only ever see live GLib
// pointers.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using CharsPtr = std::unique_ptr<char, GFree>;

// An empty ErrorPtr, or a GError with no message, gives the fallback text.
std::string error_text(const ErrorPtr& error, const char* fallback) {
    return error && error->message ? error->message : fallback;
}

// Calls a method on the bus daemon itself and waits with the default timeout (-1). Any error is
// freed and shows up only as a null result. A floating parameters variant is consumed by the call.
VariantPtr call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply) {
    GError* raw = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, reply,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    if (raw) g_error_free(raw);
    return VariantPtr(out);
}

// Whether a file manager serves FileManager1 now or can be started for it by the bus.
bool file_manager_available(GDBusConnection* bus) {
    // A name that already has an owner answers at once. Without an owner, the bus may still start
    // a file manager on demand, which is what ListActivatableNames reveals.
    if (auto owned = call_bus(bus, "NameHasOwner", g_variant_new("(s)", file_manager_name), G_VARIANT_TYPE("(b)"))) {
        gboolean has_owner = FALSE;
        g_variant_get(owned.get(), "(b)", &has_owner);
        if (has_owner) return true;
    }
    auto names = call_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(names.get(), "(as)", &iter);
    bool found = false;
    const char* name = nullptr;
    // "&s" borrows each string from the reply, so name stays valid only while names is alive.
    while (g_variant_iter_next(iter, "&s", &name))
        if (g_strcmp0(name, file_manager_name) == 0) found = true;
    g_variant_iter_free(iter);
    return found;
}

// Asks the file manager to show the folder with the file selected.
bool show_item(const std::filesystem::path& file) {
    GError* raw = nullptr;
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    // Returning false here makes reveal_in_file_manager fall back to opening the folder. The error
    // from g_bus_get_sync is only freed, never reported.
    if (!bus || !file_manager_available(bus.get())) return false;

    // ShowItems takes URIs, and g_filename_to_uri fails on a relative path, which gives false and
    // so the folder fallback.
    CharsPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    if (!uri) return false;
    const char* uris[] = {uri.get(), nullptr};
    raw = nullptr;
    // The second argument is the startup id, left empty. Only a non-null reply counts as success.
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), file_manager_name, file_manager_path, file_manager_name,
                                                 "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    error.reset(raw);
    return reply != nullptr;
}

// Opens the folder with the handler of folders, so that whatever `folder` names is never run.
Status open_folder(const std::filesystem::path& folder) {
    ObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type("inode/directory", FALSE));
    if (!handler) return Error("no application is set to open folders");
    ObjectPtr<GFile> location(g_file_new_for_path(folder.c_str()));
    // A one-element GList on the stack: nothing has to be freed, and the GFile stays owned by
    // location.
    GList files{location.get(), nullptr, nullptr};
    GError* raw = nullptr;
    const gboolean launched = g_app_info_launch(handler.get(), &files, nullptr, &raw);
    ErrorPtr error(raw);
    if (!launched) return Error(error_text(error, "the folder could not be opened"));
    return {};
}

// Where the desktop registers no browser, xdg-open, which follows the user's $BROWSER: started by
// its argument list (no shell reads the address), without waiting for it.
Status open_with_xdg_open(const std::string& address) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(address.c_str()), nullptr};
    GError* raw = nullptr;
    const gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!started)
        return Error("no application is set to open web addresses, and xdg-open could not be started: " +
                     error_text(error, "unknown error"));
    return {};
}

}  // namespace

Status open_in_browser(std::string_view uri) {
    const std::string address(uri);
    // Only http and https addresses are opened; anything else is refused before any program is
    // asked.
    const bool web = address.starts_with("http://") || address.starts_with("https://");
    if (!web) return Error("not a web address");
    ObjectPtr<GAppInfo> browser(g_app_info_get_default_for_uri_scheme(address.starts_with("https:") ? "https" : "http"));
    if (!browser) return open_with_xdg_open(address);
    GList uris{const_cast<char*>(address.c_str()), nullptr, nullptr};
    GError* raw = nullptr;
    const gboolean launched = g_app_info_launch_uris(browser.get(), &uris, nullptr, &raw);
    ErrorPtr error(raw);
    if (!launched) return Error(error_text(error, "the browser could not be started"));
    return {};
}

namespace {

// A desktop entry's Exec argument in double quotes, with its reserved characters escaped.
std::string quoted_exec_argument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Two backslashes go before each of these characters, so after the entry's own string
        // unescaping one backslash is left to escape the character inside the quotes. For example,
        // a$b becomes "a\\$b", and 50% becomes "50%%" so it is not read as a field code.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

Status reveal_in_file_manager(const std::filesystem::path& file) {
    // When ShowItems cannot select the file, the parent folder is opened instead, or the path
    // itself when it has no parent part, as with "notes.txt".
    if (show_item(file)) return {};
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = file;
    return open_folder(folder);
}

Status register_url_scheme_handler(std::string_view scheme, const std::filesystem::path& program) {
    // For example, scheme "zerny" gives the id zerny.desktop, written under the user data
    // directory's applications folder.
    const std::string id = std::string(scheme) + ".desktop";
    const std::filesystem::path folder = std::filesystem::path(g_get_user_data_dir()) / "applications";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An existing folder is not an error; only a failure to create it stops the registration.
    if (ec) return Error("cannot create " + folder.string() + ": " + system_error_text(ec));

    const std::filesystem::path entry = folder / id;
    // GLib writes through a close-on-exec descriptor (an ofstream's is inherited by children).
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Zerny Viewer\n"
                             "Exec=" + quoted_exec_argument(program.string()) + " %u\n"
                             "Terminal=false\n"
                             "NoDisplay=true\n"
                             "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
    {
        GError* written = nullptr;
        // g_file_set_contents writes to a temporary file and renames it into place, so a reader
        // never sees a half-written entry.
        if (!g_file_set_contents(entry.c_str(), text.data(), static_cast<gssize>(text.size()), &written)) {
            std::string why = written ? written->message : "unknown error";
            if (written) g_error_free(written);
            return Error("cannot write " + entry.string() + ": " + why);
        }
    }

    // Found by its id the entry is recorded under that name; read from the file it would be copied.
    ObjectPtr<GDesktopAppInfo> app(g_desktop_app_info_new(id.c_str()));
    if (!app) app.reset(g_desktop_app_info_new_from_filename(entry.c_str()));
    if (!app) return Error("cannot read " + entry.string());
    const std::string type = "x-scheme-handler/" + std::string(scheme);
    GError* raw = nullptr;
    // Sets the default for x-scheme-handler/<scheme>, the type that
    // g_app_info_get_default_for_uri_scheme consults for links of that scheme.
    const gboolean set = g_app_info_set_as_default_for_type(G_APP_INFO(app.get()), type.c_str(), &raw);
    ErrorPtr error(raw);
    if (!set) return Error(error_text(error, "cannot make the program the link handler"));
    return {};
}

}  // namespace zerny::platform::webview
