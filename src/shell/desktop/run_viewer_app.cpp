#include "shell/desktop/run_viewer_app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/outside_text.h"
#include "common/system_error.h"
#include "downloads/file_names.h"
#include "downloads/registry.h"
#include "platform/webview/desktop_services.h"
#include "platform/webview/webview.h"
#include "session/controller.h"
#include "session/local_proxy.h"
#include "session/remote_window.h"
#include "session/run_time.h"
#include "shell/desktop/app_context.h"
#include "shell/desktop/desktop_windows.h"
#include "shell/desktop/remote_downloads.h"
#include "shell/desktop/tray_rule.h"
#include "store/log.h"
#include "store/stored_config.h"

#include "shell/commands/deep_link.h"
#include "shell/commands/dispatcher.h"
#include "shell/commands/shell_context.h"
#include "shell/commands/window_rules.h"

namespace zerny::shell {

namespace webview = platform::webview;

namespace {

// Everything the running program keeps; it lives until the process ends, which never runs its
// destructor (the process ends with _exit, without waiting for tasks).
struct Program {
    // Connect tasks, the asynchronous commands and every session task; the sessions' data path.
    session::RunTime run_time;
    std::optional<session::ViewerController> controller;
    std::unique_ptr<webview::App> app;
    std::unique_ptr<DesktopWindows> windows;
    std::optional<ShellContext> context;
    std::vector<std::string> arguments;
};

// A change of the configuration that a connect task is writing at this moment is finished first:
// the process must not end between the temporary file and its rename.
[[noreturn]] void end_process(int status) {
    store::hold_config_until_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// Builds the application context on a thread of its own with an 8 MiB stack, and waits for it.
AppContext build_app_context_on_startup_thread(EmbeddedAssetTable table) {
    struct Job {
        EmbeddedAssetTable table;
        std::optional<AppContext> context;
    } job{table, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            job->context = generate_app_context(job->table);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[viewer-ui] %s\n", e.what());
        } catch (...) {
        }
        return nullptr;
    };
    int failed = pthread_create(&thread, &attributes, body, &job);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        std::fprintf(stderr, "[viewer-ui] unable to create thread with 8MiB stack: %s\n", system_error_text(failed).c_str());
        end_process(101);
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "Zerny Viewer: building the application context failed during creation\n");
        end_process(101);
    }
    return std::move(*job.context);
}

session::WindowOptions main_window_options() {
    session::WindowOptions options;
    options.label = std::string(main_window_label);
    options.page = "index.html";
    options.title = "Zerny Viewer";
    options.inner_width = 1120;
    options.inner_height = 740;
    options.min_inner_width = 900;
    options.min_inner_height = 620;
    options.resizable = true;
    options.maximizable = true;
    options.visible = true;
    options.decorations = false;
    options.centered = true;
    return options;
}

Status create_main_window(Program& program) {
    if (program.app->has_window(main_window_label)) return {};
    webview::WindowSpec spec = window_spec(main_window_options());
    spec.clipboard = true;  // the paste button reads the pairing code from the clipboard
    return program.app->create_window(spec);
}

// Disconnects every host and ends the program with 0; the web view's running downloads are
// cancelled and their folders removed on the way out.
void quit_program(Program& program) {
    program.controller->disconnect_all();
    program.windows->exit_program(0);
}

// The tray's menu: its one item "quit" quits.
void handle_tray_menu_event(Program& program, const std::string& item_id) {
    if (item_id == "quit") quit_program(program);
}

void handle_tray_icon_event(Program& program, TrayIconEvent event) {
    if (tray_event_shows_main_window(event)) show_main_window(*program.windows);
}

Status build_tray(Program& program, const AppContext& context) {
    webview::TraySpec tray;
    tray.id = "zerny-viewer";
    tray.icon = {default_icon_size, default_icon_size, std::span<const unsigned char>(*context.default_icon)};
    tray.items = {{"quit", "退出"}};
    tray.on_menu_item = [&program](const std::string& id) { handle_tray_menu_event(program, id); };
    tray.on_activate = [&program] { handle_tray_icon_event(program, TrayIconEvent::primary_activate); };
    tray.on_secondary_activate = [&program] { handle_tray_icon_event(program, TrayIconEvent::secondary_activate); };
    return program.app->create_tray(std::move(tray));
}

Status setup_viewer_app(Program& program, const AppContext& context) {
    // A desktop without a handler database still runs the program.
    for (const auto& scheme : context.deep_link_schemes) (void)register_deep_link_scheme(scheme);
    // New links arrive with a second start's command line (the single-instance callback).
    if (auto made = create_main_window(program); !made) return made;
    if (auto tray = build_tray(program, context); !tray) return tray;
    std::vector<std::string> own_links(program.arguments.begin() + (program.arguments.empty() ? 0 : 1),
                                       program.arguments.end());
    handle_deep_link_arguments(*program.context, own_links);
    store::append_log_line("desktop_ready");
    return {};
}

void on_page_command(Program& program, const std::string& label, const std::string& command, nlohmann::json args,
                     webview::PageReply reply) {
    auto reject = reply.reject;
    if (!dispatch_viewer_command(*program.context, label, command, args, std::move(reply)))
        reject(unknown_command_message(command));
}

// The only run event the program acts on is the system's close request of a window; the web view
// has refused the close already.
void handle_run_event(Program& program, const std::string& close_requested_label) {
    const std::string& label = close_requested_label;
    if (label != "main" && label != "remote") return;
    (void)close_window(*program.windows, *program.controller, label);
}

bool automation_requested(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == "--automation") return true;
    return false;
}

}  // namespace

void blank_link_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (looks_like_url(argv[i])) std::memset(argv[i], 'x', std::strlen(argv[i]));
}

Status run_viewer_app(std::vector<std::string> arguments) {
    auto* program = new Program;  // lives until the process ends
    program->arguments = std::move(arguments);

    // 1. The controller first: its "viewer_start" line opens every run's log, a second copy's too.
    program->controller.emplace(program->run_time, session::SessionTiming{});

    // 2.–7. The application's configuration: links, single instance, state, setup, dispatcher.
    webview::AppConfig config;
    config.automation = automation_requested(program->arguments);
    config.on_second_instance = [program](std::vector<std::string> arguments, std::string) {
        handle_second_instance(*program->context, arguments);
    };
    config.on_command = [program](const std::string& label, const std::string& command, nlohmann::json args,
                                  webview::PageReply reply) {
        on_page_command(*program, label, command, std::move(args), std::move(reply));
    };
    config.on_close_requested = [program](const std::string& label) { handle_run_event(*program, label); };
    config.on_page_process = [](const std::string& label, const std::string& what) {
        store::append_log_line("web_process window=" + label + " " + what);
    };
    // A host's page opened an address outside every host: the user's browser shows it.
    config.open_in_browser = [](const std::string& uri) {
        if (auto opened = webview::open_in_browser(uri); !opened)
            store::append_log_line("open_in_browser_failed error=" + outside_text(opened.error().text()));
    };
    // SIGTERM (the session ending, kill) and SIGINT end the program as the tray's 退出 does.
    config.on_end_signal = [program](int) { quit_program(*program); };
    // What the hosts' pages store, in the program's own folders; without them it lasts one run.
    auto website_folders = store::website_data_folders();
    if (website_folders) {
        config.website_data_dir = website_folders->data.string();
        config.website_cache_dir = website_folders->cache.string();
        config.website_cookie_file = website_folders->cookies.string();
    } else {
        store::append_log_line("website_data_folders_failed error=" + website_folders.error().outermost());
    }

    // 8. The application context, built on its own thread.
    AppContext context = build_app_context_on_startup_thread(embedded_asset_table());
    config.app_id = context.identifier;
    config.name = context.name;
    config.version = context.version;
    config.grants = context.grants;
    config.default_icon = {default_icon_size, default_icon_size, std::span<const unsigned char>(*context.default_icon)};
    config.assets = [table = context.assets](std::string_view path) -> Result<webview::PageAsset> {
        auto served = table.serve(path);
        if (!served) return served.error();
        return webview::PageAsset{std::move(served->content_type), std::move(served->bytes)};
    };

    // 9. Build: a second copy hands its command line over here and ends.
    auto built = webview::App::build(std::move(config), program->arguments);
    if (!built) return built.error();
    program->app = std::move(*built);
    if (program->app->handed_over()) end_process(program->app->hand_over());
    // Only the copy that runs: the staging folders of a copy that was killed in the middle of a
    // web-view download hold its truncated files.
    downloads::remove_leftover_staging_folders();
    // Before the web view opens it (its context is made when the program runs): a damaged cookie
    // database would keep no cookie at all.
    if (website_folders) store::set_aside_damaged_cookie_store(*website_folders);

    program->windows = std::make_unique<DesktopWindows>(*program->app, make_remote_downloads);
    // The views reach only the proxies of the sessions there are; an ended session's ports are let
    // go once its pages have left every view.
    program->controller->watch_sessions([app = program->app.get()](std::vector<session::ServedProxy> served,
                                                                    std::function<void()> in_force) {
        std::vector<webview::ServedHost> hosts;
        for (const auto& proxy : served)
            hosts.push_back({proxy.port, session::proxy_host_name(proxy.host_node_id),
                             session::remote_page_prefix(proxy.host_node_id)});
        webview::App::post_to_gui([app, hosts = std::move(hosts), in_force = std::move(in_force)]() mutable {
            (void)app->serve_hosts(std::move(hosts), std::move(in_force));
        });
    });
    program->context.emplace(ShellContext{
        .controller = *program->controller,
        .windows = program->windows.get(),
        .executor = program->run_time.executor(),
        .cancel_download = [](std::string id) { return downloads::cancel_download(id); },
    });

    // 10. Run; the setup hook comes first on the event loop.
    int status = program->app->run([program, context] { return setup_viewer_app(*program, context); });
    // What the network process left of a cancelled web-view download after its handler removed it:
    // this run's own staging folders only (another copy's leftovers wait for the next start).
    downloads::remove_staging_folders_of_this_run();
    end_process(status);
}

}  // namespace zerny::shell
