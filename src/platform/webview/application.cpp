// The application's life: building the App (the display, one primary copy per user, the default
// icon), the event loop with the setup hook first on it, the hand-over of a second start's command
// line, and the exit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>

#include "common/system_error.h"
#include "common/text.h"
#include "platform/webview/app_state.h"
#include "platform/webview/tray.h"
#include "platform/webview/web_downloads.h"
#include "platform/webview/windows.h"

namespace zerny::platform::webview {

namespace {

// A session bus is there when its address is given or the user's bus socket exists. Without
// either, GLib would autolaunch a private bus that outlives the program and that no other copy finds.
bool session_bus_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bool known = (address && *address) ||
                 std::filesystem::exists(std::filesystem::path(g_get_user_runtime_dir()) / "bus");
    if (!known) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    g_object_unref(bus);
    return true;
}

// A GApplication that reads no option at all: a second start's whole argument list travels to the
// running copy in the platform data, so an unknown option, "--" or one of GApplication's own options
// can neither end the hand-over nor be taken out of the list on the way.
struct ViewerApplication {
    GApplication parent;
};
struct ViewerApplicationClass {
    GApplicationClass parent_class;
};

constexpr const char* arguments_key = "zerny-arguments";

G_DEFINE_TYPE(ViewerApplication, viewer_application, G_TYPE_APPLICATION)

void viewer_application_add_platform_data(GApplication* gapp, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(viewer_application_parent_class)->add_platform_data(gapp, builder);
    auto* arguments = static_cast<const std::vector<std::string>*>(g_object_get_data(G_OBJECT(gapp), arguments_key));
    if (!arguments) return;
    std::vector<const gchar*> list;
    for (const auto& a : *arguments) list.push_back(a.c_str());
    list.push_back(nullptr);
    g_variant_builder_add(builder, "{sv}", arguments_key, g_variant_new_bytestring_array(list.data(), -1));
}

void viewer_application_class_init(ViewerApplicationClass* klass) {
    G_APPLICATION_CLASS(klass)->add_platform_data = viewer_application_add_platform_data;
}

void viewer_application_init(ViewerApplication*) {}

// The second start's arguments from the platform data; from its GApplication command line when
// the sender did not add them (a copy of another build).
std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
    std::vector<std::string> out;
    bool found = false;
    if (GVariant* data = g_application_command_line_get_platform_data(command_line)) {
        GVariantDict dict;
        g_variant_dict_init(&dict, data);
        gchar** list = nullptr;
        if (g_variant_dict_lookup(&dict, arguments_key, "^aay", &list) && list) {
            found = true;
            for (gchar** a = list; *a; ++a) out.emplace_back(*a);
        }
        g_strfreev(list);
        g_variant_dict_clear(&dict);
        g_variant_unref(data);
    }
    if (found) return out;
    int count = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &count);
    for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
    return out;
}

gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    if (!g_application_command_line_get_is_remote(command_line)) return 0;
    std::vector<std::string> arguments = arguments_of(command_line);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    std::string working_dir = cwd ? cwd : "";
    if (app->config.on_second_instance)
        App::post_to_gui([app, arguments = std::move(arguments), working_dir = std::move(working_dir)]() mutable {
            app->config.on_second_instance(std::move(arguments), std::move(working_dir));
        });
    return 0;
}

// GApplication gets the program path alone: the arguments go by the platform data (above), and the
// primary copy takes its own from the caller.
int run_application(App::Impl& app) {
    std::string program = app.arguments.empty() ? std::string("zerny-viewer") : app.arguments.front();
    char* argv[] = {program.data(), nullptr};
    return g_application_run(app.gapp, 1, argv);
}

GApplication* new_application(App::Impl& app, GApplicationFlags flags) {
    GApplication* gapp = G_APPLICATION(g_object_new(viewer_application_get_type(), "application-id",
                                                    app.config.app_id.c_str(), "flags",
                                                    GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | flags), nullptr));
    g_object_set_data(G_OBJECT(gapp), arguments_key, &app.arguments);
    g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), &app);
    return gapp;
}

// ---- without a session bus: a lock file and a socket ---------------------------------------------

std::string socket_message(const std::vector<std::string>& arguments, const std::string& cwd) {
    nlohmann::json message = {{"arguments", arguments}, {"cwd", cwd}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

gboolean on_socket_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* app = static_cast<App::Impl*>(data);
    GDataInputStream* input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_utf8(input, &length, nullptr, nullptr);
    g_object_unref(input);
    if (!line) return TRUE;
    auto message = nlohmann::json::parse(line, nullptr, false);
    g_free(line);
    if (!message.is_object() || !message.contains("arguments") || !message["arguments"].is_array()) return TRUE;
    std::vector<std::string> arguments;
    for (auto& a : message["arguments"])
        if (a.is_string()) arguments.push_back(a.get<std::string>());
    std::string cwd = message.value("cwd", std::string());
    if (app->config.on_second_instance)
        App::post_to_gui([app, arguments = std::move(arguments), cwd = std::move(cwd)]() mutable {
            app->config.on_second_instance(std::move(arguments), std::move(cwd));
        });
    return TRUE;
}

Status claim_with_lock_file(App::Impl& app) {
    auto& single = app.single;
    single.over_bus = false;
    std::filesystem::path folder = g_get_user_runtime_dir();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string lock_path = (folder / (app.config.app_id + ".lock")).string();
    single.socket_path = (folder / (app.config.app_id + ".socket")).string();
    single.lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!single.lock.valid())
        return Error("cannot open the single-instance lock " + lock_path + ": " + system_error_text(errno));
    if (::flock(single.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return Error("cannot take the single-instance lock " + lock_path + ": " + system_error_text(errno));
        app.remote = true;
        return {};
    }
    ::unlink(single.socket_path.c_str());
    single.service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(single.socket_path.c_str());
    GError* error = nullptr;
    bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(single.service), address, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    g_object_unref(address);
    if (!listening) {
        std::string text = error->message;
        g_error_free(error);
        return Error("cannot listen on " + single.socket_path + ": " + text);
    }
    g_signal_connect(single.service, "incoming", G_CALLBACK(on_socket_incoming), &app);
    g_socket_service_start(single.service);
    // No GApplication here: it would go looking for a session bus, and GLib would autolaunch one.
    return {};
}

int hand_over_through_socket(App::Impl& app) {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* address = g_unix_socket_address_new(app.single.socket_path.c_str());
    GError* error = nullptr;
    GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
    g_object_unref(address);
    g_object_unref(client);
    if (!connection) {
        std::fprintf(stderr, "[viewer-ui] another copy holds the single-instance lock but cannot be reached at %s: %s\n",
                     app.single.socket_path.c_str(), error->message);
        g_error_free(error);
        return 1;
    }
    gchar* cwd = g_get_current_dir();
    std::string message = socket_message(app.arguments, cwd);
    g_free(cwd);
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    bool sent = g_output_stream_write_all(output, message.data(), message.size(), nullptr, nullptr, &error);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    if (!sent) {
        std::fprintf(stderr, "[viewer-ui] cannot hand the command line over: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    return 0;
}

// Runs the program's setup hook, once; a failing setup ends the process.
void run_setup(App::Impl& app) {
    if (!app.setup) return;
    auto setup = std::move(app.setup);
    app.setup = nullptr;
    if (auto done = setup(); !done) {
        std::fprintf(stderr, "[viewer-ui] Failed to setup app: %s\n", done.error().text().c_str());
        std::fflush(stderr);
        std::abort();
    }
}

std::string random_secret() {
    std::random_device device;
    std::array<std::uint8_t, 32> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    return hex_bytes(bytes);
}

Status claim_single_instance(App::Impl& app) {
    if (!session_bus_available()) return claim_with_lock_file(app);
    app.gapp = new_application(app, G_APPLICATION_FLAGS_NONE);
    GError* error = nullptr;
    if (!g_application_register(app.gapp, nullptr, &error)) {
        std::string text = error->message;
        g_error_free(error);
        g_object_unref(app.gapp);
        app.gapp = nullptr;
        return Error("cannot register the application on the session bus: " + text);
    }
    app.remote = g_application_get_is_remote(app.gapp);
    return {};
}

int hand_over_arguments(App::Impl& app) {
    if (!app.single.over_bus) return hand_over_through_socket(app);
    // A remote GApplication sends its command line to the primary and returns the primary's answer.
    run_application(app);
    return 0;
}

// SIGTERM and SIGINT (a session's end, kill, Ctrl+C) are read on the event loop, where the program
// can end as its own quit does instead of being cut off in the middle of what it writes.
struct EndSignal {
    App::Impl* app;
    int signal;
};

gboolean on_end_signal(gpointer data) {
    auto* end = static_cast<EndSignal*>(data);
    App::Impl& app = *end->app;
    if (app.exiting) return G_SOURCE_CONTINUE;
    if (app.config.on_end_signal) app.config.on_end_signal(end->signal);
    else app.owner->exit(0);
    return G_SOURCE_CONTINUE;
}

void watch_end_signals(App::Impl& app) {
    for (int signal : {SIGTERM, SIGINT})
        g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, on_end_signal, new EndSignal{&app, signal},
                               [](gpointer data) { delete static_cast<EndSignal*>(data); });
}

int run_primary(App::Impl& app) {
    watch_end_signals(app);
    App::post_to_gui([&app] { run_setup(app); });
    if (!app.gapp) {
        app.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(app.loop);
        return app.exit_status;
    }
    g_application_hold(app.gapp);
    int status = run_application(app);
    return status != 0 ? status : app.exit_status;
}

void stop_primary(App::Impl& app) {
    if (app.loop) g_main_loop_quit(app.loop);
    if (!app.gapp) return;
    g_application_release(app.gapp);
    g_application_quit(app.gapp);
}

}  // namespace

// ---- App --------------------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
App::~App() = default;

Result<std::unique_ptr<App>> App::build(AppConfig config, std::vector<std::string> arguments) {
    App::Impl::gui_thread = std::this_thread::get_id();
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!gtk_init_check(nullptr, nullptr)) {
        if ((!display || !*display) && (!wayland || !*wayland))
            return Error("cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set");
        return Error(std::string("cannot open the display \"") + (display ? display : wayland) + "\"");
    }
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->secret = random_secret();
    impl->arguments = std::move(arguments);
    if (auto claimed = claim_single_instance(*impl); !claimed) return claimed.error();
    if (GdkPixbuf* icon = pixbuf_from_icon(impl->config.default_icon)) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    return std::unique_ptr<App>(new App(std::move(impl)));
}

bool App::handed_over() const { return impl_->remote; }

int App::hand_over() { return hand_over_arguments(*impl_); }

int App::run(std::function<Status()> setup) {
    prepare_web_context(*impl_);
    impl_->setup = std::move(setup);
    return run_primary(*impl_);
}

void App::exit(int status) {
    run_on_gui([impl = impl_.get(), status] {
        impl->exiting = true;
        end_running_downloads(*impl);
        impl->exit_status = status;
        stop_primary(*impl);
    });
}

Status App::create_tray(TraySpec spec) { return build_tray_icon(*impl_, std::move(spec)); }

}  // namespace zerny::platform::webview
