// open_download_folder against the desktop: run under a session bus of the test's own
// (dbus-run-session). Without a file manager on the bus the parent folder goes to the user's folder
// handler (a small script here); with a stand-in org.freedesktop.FileManager1 the file is shown
// through ShowItems. The file itself is never handed to any program.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/desktop_services.h"
#include "shell/commands/command_bodies.h"
#include "test_env.h"
#include "wait.h"

namespace zerny::shell {
namespace {

// Set once in main to the temporary home directory before any test runs. Every test builds its
// paths under it, and the folder-opener and browser scripts write their records there.
std::filesystem::path home_root;

// Reads the whole file as text. A missing file yields an empty string, which lets the polling
// loops below wait for a record that does not exist yet.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A FileManager1 that records the items it is asked to show, served on its own thread.
class FileManagerStandIn {
public:
    // Starts the bus thread, then blocks until it has either acquired the name or given up. A test
    // that checks owned() right after construction therefore sees the final outcome, not a race.
    FileManagerStandIn() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return owned_ || failed_; });
    }
    // loop_ is assigned in run() before either readiness flag can be set, so it is valid here once
    // the constructor has returned. Quitting the loop lets run() release the name, connection and
    // context on its own thread before join returns.
    ~FileManagerStandIn() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    // True only after on_acquired ran. It stays false if there was no connection or the name could
    // not be obtained.
    bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // Returns a copy, so callers can read it while the bus thread keeps appending.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    // Declares the one method served: ShowItems takes a list of URIs and a startup id and returns
    // nothing.
    static constexpr const char* introspection =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
        "<arg type='s' name='StartupId' direction='in'/></method>"
        "</interface></node>";

    // Everything runs on a private main context pushed as this thread's default. Bus callbacks are
    // therefore dispatched on this thread's loop, not on the test thread's context.
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // Errors are discarded. A null connection is handled by setting failed_ below, so the
        // constructor does not wait forever.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        // Static so the table outlives this call. Only method calls are handled; there are no
        // properties.
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        if (bus) g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        // Name ownership is asynchronous: on_acquired or on_lost fires later from the loop, which
        // is why the constructor waits on ready_. id stays 0 without a connection, so the cleanup
        // skips unowning.
        guint id = bus ? g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                      on_acquired, on_lost, this, nullptr)
                       : 0;
        if (!bus) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            ready_.notify_all();
        }
        // Blocks until the destructor quits the loop; cleanup then runs in reverse order of setup.
        g_main_loop_run(loop_);
        if (id) g_bus_unown_name(id);
        g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop_);
        // The context is popped before its last reference is dropped.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
        auto* me = static_cast<FileManagerStandIn*>(self);
        std::lock_guard lock(me->mutex_);
        me->owned_ = true;
        me->ready_.notify_all();
    }
    // GIO calls this when the name cannot be obtained or is lost later. It wakes the constructor
    // with owned_ still false.
    static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
        auto* me = static_cast<FileManagerStandIn*>(self);
        std::lock_guard lock(me->mutex_);
        me->failed_ = true;
        me->ready_.notify_all();
    }
    // Method names other than ShowItems are still answered with an empty reply, so a caller is
    // never left waiting.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* me = static_cast<FileManagerStandIn*>(self);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            // "&s" borrows the startup id from parameters without a copy. The URI array comes back
            // as an iterator that must be freed.
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            // The lock is held across the whole loop, so shown() never sees only part of one
            // call's URIs.
            std::lock_guard lock(me->mutex_);
            while (g_variant_iter_next(iter, "&s", &uri)) me->shown_.push_back(uri);
            g_variant_iter_free(iter);
        }
        // Replies with an empty tuple, matching a method that declares no outputs.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::thread thread_;
    // Created and freed in run(); the destructor only uses it to quit the loop.
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    // Set by on_acquired. Together with failed_, it ends the constructor's wait.
    bool owned_ = false;
    bool failed_ = false;
    std::vector<std::string> shown_;
};

// With no FileManager1 on the bus, the parent folder goes to the folder opener set up in main,
// which writes its argument to folder-opened. The file is an executable script that would create
// file-was-run, so its absence shows the file was never launched. The blank in the folder name
// checks that the path arrives as one argument.
TEST(OpenDownloadFolder, WithoutFileManagerTheFolderHandlerGetsTheParent) {
    const auto folder = home_root / "Downloads" / "with blank";
    std::filesystem::create_directories(folder);
    const auto file = folder / "report.sh";
    std::ofstream(file) << "#!/bin/sh\ntouch " << (home_root / "file-was-run").string() << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);

    ASSERT_TRUE(open_download_folder(file.string()).ok());
    const auto opened = home_root / "folder-opened";
    // The opener writes a temporary file and then renames it, so once a newline appears the record
    // is complete.
    ASSERT_TRUE(zerny::test::eventually([&] { return read_file(opened).find('\n') != std::string::npos; }));
    EXPECT_EQ(read_file(opened), folder.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(home_root / "file-was-run"));
}

TEST(OpenDownloadFolder, FileManagerShowsTheFile) {
    FileManagerStandIn file_manager;
    // Without the name, the rest of the test would measure nothing.
    ASSERT_TRUE(file_manager.owned());
    // Removed so a record left by the test above cannot hide a fallback to the folder handler. The
    // last check expects it to be absent. The folder used here is the one the test above created.
    std::filesystem::remove(home_root / "folder-opened");
    const auto file = home_root / "Downloads" / "with blank" / "image 1.png";
    std::ofstream(file) << "x";

    ASSERT_TRUE(open_download_folder(file.string()).ok());
    // Checked without waiting, so open_download_folder must have completed the ShowItems call
    // before returning.
    ASSERT_EQ(file_manager.shown().size(), 1u);
    // The expected URI is escaped the same way GLib escapes file names, so the blanks arrive
    // percent-encoded.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(file_manager.shown()[0], uri);
    g_free(uri);
    // A path with "." and ".." parts names the same file.
    ASSERT_TRUE(open_download_folder((home_root / "Downloads" / "." / "with blank" / ".." / "with blank" / "image 1.png")
                                         .string())
                    .ok());
    ASSERT_EQ(file_manager.shown().size(), 2u);
    // The path with "." and ".." parts must produce exactly the URI of the plain path.
    EXPECT_EQ(file_manager.shown()[1], file_manager.shown()[0]);
    EXPECT_FALSE(std::filesystem::exists(home_root / "folder-opened"));
}

// Run on a bus whose service folder names this program as the FileManager1 it can start: the name
// is not owned when the call is made, only activatable.
TEST(ActivatableFileManager, IsStartedByTheBusAndShowsTheFile) {
    // The path comes from a compile definition; the bus-started serve_file_manager appends each
    // shown URI there. It is removed first so only this call's URI counts.
    const std::filesystem::path record = ZERNY_ACTIVATION_RECORD;
    std::filesystem::remove(record);
    std::filesystem::remove(home_root / "folder-opened");
    const auto file = home_root / "Downloads" / "activated.bin";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";

    ASSERT_TRUE(open_download_folder(file.string()).ok());
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    // The exact match also fails if more than one URI was recorded.
    EXPECT_TRUE(zerny::test::eventually([&] { return read_file(record) == std::string(uri) + "\n"; }))
        << read_file(record);
    g_free(uri);
    EXPECT_FALSE(std::filesystem::exists(home_root / "folder-opened"));
}

// A host page's address outside every host goes to the user's browser (a stand-in here) as it is;
// nothing but a web address is handed over.
TEST(OpenInBrowser, TheBrowserGetsWebAddressesOnly) {
    // The query, the ampersand and the fragment must all reach the browser unchanged.
    const std::string address = "https://example.invalid/manual?page=2&lang=zh#part";
    ASSERT_TRUE(platform::webview::open_in_browser(address).ok());
    const auto opened = home_root / "browser-opened";
    ASSERT_TRUE(zerny::test::eventually([&] { return read_file(opened).find('\n') != std::string::npos; }));
    EXPECT_EQ(read_file(opened), address + "\n");
    // Each refused address must fail without any program being run.
    for (const char* refused : {"file:///etc/passwd", "zerny-app://app/index.html", "javascript:alert(1)", ""})
        EXPECT_FALSE(platform::webview::open_in_browser(refused).ok()) << refused;
    // browser.sh appends with >>, so a browser launched late by a refused address would add a line
    // that the next check catches.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(opened), address + "\n");
}

// Run where the desktop registers no browser (no default handler of http or https): xdg-open gets
// the address and hands it to the user's $BROWSER (the stand-in).
TEST(NoDefaultBrowser, XdgOpenHandsTheAddressToTheUsersBrowser) {
    // Contains a blank and a shell command substitution. It must reach $BROWSER as one argument,
    // with nothing evaluating the $(...).
    const std::string address = "https://example.invalid/help?topic=a b&x=$(touch pwned)";
    ASSERT_TRUE(platform::webview::open_in_browser(address).ok());
    const auto opened = home_root / "browser-opened";
    ASSERT_TRUE(zerny::test::eventually([&] { return read_file(opened).find('\n') != std::string::npos; }))
        << "xdg-open handed nothing to $BROWSER";
    EXPECT_EQ(read_file(opened), address + "\n");
    // pwned would appear in the working directory if a shell had run the substitution.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
    // The scheme check applies in this setup too.
    EXPECT_FALSE(platform::webview::open_in_browser("file:///etc/passwd").ok());
}

// Only an absolute path is accepted; a bare file name fails with this error text.
TEST(OpenDownloadFolder, RelativePathStartsNothing) {
    EXPECT_EQ(open_download_folder("image.png").error().text(), "下载文件路径无效");
}

TEST(LinkScheme, ProgramBecomesTheDefaultHandler) {
    // The desktop only takes an entry whose program exists.
    const std::filesystem::path program = home_root / "bin dir" / "zerny-viewer";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The entry is expected under XDG_DATA_HOME, which main points at home_root/data.
    auto registered = platform::webview::register_url_scheme_handler("zerny-viewer", program);
    ASSERT_TRUE(registered.ok()) << registered.error().text();
    const auto entry = home_root / "data" / "applications" / "zerny-viewer.desktop";
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/zerny-viewer;\n"), std::string::npos) << text;
    // The program path contains a blank, so Exec must quote it.
    EXPECT_NE(text.find("Exec=\"" + program.string() + "\" %u\n"), std::string::npos) << text;
    // GIO learns of the new entry through a file monitor, which may lag on a busy machine.
    GAppInfo* handler = nullptr;
    // Draining the default context lets GIO's monitor callbacks run on this thread; the lookup is
    // retried until they have.
    EXPECT_TRUE(zerny::test::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        handler = g_app_info_get_default_for_type("x-scheme-handler/zerny-viewer", FALSE);
        return handler != nullptr;
    }));
    ASSERT_NE(handler, nullptr);
    // The id is the entry's file name.
    EXPECT_STREQ(g_app_info_get_id(handler), "zerny-viewer.desktop");
    g_object_unref(handler);
    // A second start registers again without harm.
    EXPECT_TRUE(platform::webview::register_url_scheme_handler("zerny-viewer", program).ok());
}

}  // namespace
}  // namespace zerny::shell

// Started by the bus as its FileManager1: writes each shown item to `record`, one a line, and ends
// after a few quiet seconds.
int serve_file_manager(const char* record) {
    // Static because the capture-less vtable lambda below receives no user data; it reaches the
    // path through this variable.
    static std::string record_path;
    record_path = record;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Exits with 1 when no session bus is reachable.
    if (!bus) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    // A capture-less lambda converts to the plain function pointer that GDBusInterfaceVTable
    // needs.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer) {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            // Opened in append mode on each call, so the call's URIs are flushed when out closes,
            // and a polling test sees whole lines.
            std::ofstream out(record_path, std::ios::app);
            while (g_variant_iter_next(iter, "&s", &uri)) out << uri << "\n";
            g_variant_iter_free(iter);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    // Taking the name completes the activation. No callbacks are needed because the process only
    // waits for calls.
    g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    // The loop ends 20 seconds after this point, whether or not any calls arrived.
    g_timeout_add_seconds(20, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                          loop);
    g_main_loop_run(loop);
    return 0;
}

// The user's folder handler is set up before GIO first reads the desktop's application lists.
int main(int argc, char** argv) {
    // The same binary also serves as the activatable file manager: started with this flag and a
    // record path, it runs no tests.
    if (argc == 3 && std::string(argv[1]) == "--serve-file-manager") return serve_file_manager(argv[2]);
    // home lives until RUN_ALL_TESTS returns, so every record stays available to all tests.
    zerny::test::TempDir home;
    zerny::shell::home_root = home.path();
    const auto data = home.path() / "data";
    const auto config = home.path() / "config";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    const auto script = home.path() / "open-folder.sh";
    // Writes to a temporary name, then renames, so a reader never sees a partial line.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > " << (home.path() / "folder-opened.tmp").string()
                          << " && mv " << (home.path() / "folder-opened.tmp").string() << " "
                          << (home.path() / "folder-opened").string() << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // %f passes the folder as a local path argument.
    std::ofstream(data / "applications" / "test-folder-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folder opener\nExec=" << script.string()
        << " %f\nMimeType=inode/directory;\n";
    const auto browser = home.path() / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (home.path() / "browser-opened").string() << "\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::ofstream(data / "applications" / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    // ZERNY_TEST_NO_DEFAULT_BROWSER: a desktop that registers no browser, and a user whose $BROWSER
    // names one.
    const bool no_default_browser = std::getenv("ZERNY_TEST_NO_DEFAULT_BROWSER") != nullptr;
    // Directories always default to the folder opener. http and https default to the browser entry
    // unless the no-browser mode is set.
    std::ofstream mimeapps(config / "mimeapps.list");
    mimeapps << "[Default Applications]\ninode/directory=test-folder-opener.desktop\n";
    if (no_default_browser) {
        std::filesystem::remove(data / "applications" / "test-browser.desktop");
        setenv("BROWSER", browser.c_str(), 1);
        // The display variables are cleared along with the browser entry, leaving $BROWSER as the
        // only browser the test provides.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    } else {
        mimeapps << "x-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n";
    }
    // Closed so the file is complete on disk before GIO reads it.
    mimeapps.close();
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The system-wide dirs point at paths that are never created, so no installed entries or
    // defaults compete with the test's own.
    setenv("XDG_DATA_DIRS", (home.path() / "no-system-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (home.path() / "no-system-config").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
