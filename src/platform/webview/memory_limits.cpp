// How much memory the web view's processes may hold: one limit, derived from the machine's memory,
// for every web process and for the network process. WebKit ends a web process over it itself; the
// network process the program watches, since what fills it (the Blobs of a host's page) belongs to
// a page that WebKit would leave running when it ended the network process.
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview_internal.h"

namespace zerny::platform::webview {

namespace {

// WebKit ends the network process itself only well past the limit: when the program's own check
// has not brought it down (memory no page of a window holds).
constexpr double kNetworkBackstop = 1.5;

// Under automation the tests give the machine's memory, so that the limit is one they can reach.
constexpr const char* kTestMachineMemory = "ZERNY_TEST_MACHINE_MEMORY_MIB";

std::uint64_t machine_memory_mib(const AppConfig& config) {
    if (config.automation) {
        if (const char* text = std::getenv(kTestMachineMemory); text && *text) {
            std::uint64_t mib = 0;
            std::string_view value(text);
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mib);
            if (error == std::errc() && end == value.data() + value.size() && mib > 0) return mib;
        }
    }
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return std::uint64_t(pages) * std::uint64_t(page_size) / (1024 * 1024);
}

struct Limits {
    guint reference_mib = 0;  // WebKit's own limit, which its memory-pressure steps are fractions of
    guint end_mib = 0;        // where a process is ended
};

// WebKit's own limit is the machine's memory up to 3 GiB, and it never ends a process there: the
// program ends none below it either, so no page WebKit lets live is ended. From 12 GiB on the limit
// is a quarter of the machine, so the remote window's web process and the network process at their
// limits together hold half of it at most, and a real page with large image stacks still fits.
Limits derive_limits(const AppConfig& config) {
    WebKitMemoryPressureSettings* defaults = webkit_memory_pressure_settings_new();
    std::uint64_t webkit_mib = webkit_memory_pressure_settings_get_memory_limit(defaults);
    webkit_memory_pressure_settings_free(defaults);
    std::uint64_t machine = machine_memory_mib(config);
    std::uint64_t reference = machine > 0 ? std::min(machine, webkit_mib) : webkit_mib;
    std::uint64_t end = std::max(reference, machine / 4);
    return {guint(reference), guint(std::min<std::uint64_t>(end, G_MAXUINT))};
}

WebKitMemoryPressureSettings* settings_ending_at(const AppConfig& config, const Limits& limits, double end_mib) {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, limits.reference_mib);
    webkit_memory_pressure_settings_set_kill_threshold(settings, end_mib / limits.reference_mib);
    webkit_memory_pressure_settings_set_poll_interval(
        settings, std::chrono::duration<double>(config.timing.memory_poll).count());
    return settings;
}

// ---- the network process ----------------------------------------------------------------------------

// What the network process takes for its own work (connections, caches) stays well under this;
// beyond it, it holds pages' data.
constexpr std::uint64_t kNetworkOwnBytes = 256ull * 1024 * 1024;

struct NetworkWatch {
    App::Impl* app = nullptr;
    std::uint64_t end_bytes = 0;
    int pid = 0;
    std::uint64_t resident = 0;  // when last looked at
    bool pages_ended = false;    // until the process is back under the limit
};

NetworkWatch* g_network_watch = nullptr;  // GTK thread

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

// The field after the command in /proc/<pid>/stat, counted from the state (0).
std::optional<std::string> stat_field(std::string_view stat, int index) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int i = 0; i <= index; ++i) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        auto end = std::min(rest.find(' '), rest.size());
        if (i == index) return std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

// WebKit names the process and starts it as a child of the program.
int find_network_process() {
    std::error_code error;
    std::string own = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_small_file("/proc/" + name + "/stat");
        if (!stat || stat->find("(WebKitNetworkPr") == std::string::npos) continue;
        if (stat_field(*stat, 1) == own) return std::stoi(name);
    }
    return 0;
}

std::optional<std::uint64_t> resident_bytes(int pid) {
    auto statm = read_small_file("/proc/" + std::to_string(pid) + "/statm");
    if (!statm) return std::nullopt;
    std::string_view text(*statm);
    text.remove_prefix(std::min(text.find(' '), text.size()));
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    std::uint64_t pages = 0;
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), pages);
    if (failed != std::errc()) return std::nullopt;
    return pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
}

// The Blobs in the network process belong to the web process of the page that made them: the pages
// that frame outside documents give way, and their web processes take the Blobs with them.
gboolean check_network_process(gpointer data) {
    auto* watch = static_cast<NetworkWatch*>(data);
    std::optional<std::uint64_t> resident = watch->pid ? resident_bytes(watch->pid) : std::nullopt;
    if (!resident) {
        watch->pid = find_network_process();
        watch->pages_ended = false;
        if (watch->pid) resident = resident_bytes(watch->pid);
    }
    watch->resident = resident.value_or(0);
    if (!resident) return G_SOURCE_CONTINUE;
    if (*resident <= watch->end_bytes) {
        watch->pages_ended = false;
        return G_SOURCE_CONTINUE;
    }
    if (watch->pages_ended) return G_SOURCE_CONTINUE;
    for (auto& [label, window] : watch->app->windows) {
        if (!window->page_host) continue;  // only a window that shows a host's page frames one
        watch->pages_ended = true;
        restart_window_page(*window, reload_address(*window));
        if (watch->app->config.on_page_process) watch->app->config.on_page_process(label, "ended reason=memory-limit");
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

WebKitMemoryPressureSettings* limit_process_memory(App::Impl& app) {
    Limits limits = derive_limits(app.config);
    // Only network processes started after this take it: before the first web context.
    WebKitMemoryPressureSettings* network =
        settings_ending_at(app.config, limits, kNetworkBackstop * limits.end_mib);
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);
    g_network_watch = new NetworkWatch{&app, std::uint64_t(limits.end_mib) * 1024 * 1024};  // lives with the program
    g_timeout_add(guint(app.config.timing.memory_poll.count()), check_network_process, g_network_watch);
    return settings_ending_at(app.config, limits, limits.end_mib);
}

bool network_process_holds_page_memory() { return g_network_watch && g_network_watch->resident > kNetworkOwnBytes; }

}  // namespace zerny::platform::webview
