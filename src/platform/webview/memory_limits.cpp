// How much memory the web view's processes may hold: one limit, derived from the machine's memory,
// for every web process and for the network process. The program looks at their resident sizes
// itself, once per `memory_poll`, in /proc/<pid>/statm (a few counters): WebKit's own check reads
// the whole of /proc/self/smaps in every process, which walks every page a process holds and cost
// more than everything else an idle program does, so WebKit's check keeps its own long interval and
// its limits stay only as a backstop. A web process over the limit is ended; the network process
// is brought down by ending the pages that frame outside documents, since what fills it (the Blobs
// of a host's page) belongs to a page that WebKit would leave running when it ended the network
// process.
#include <signal.h>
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
#include <vector>

#include "platform/webview/memory_limits.h"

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

// WebKit's own poll interval stays (tens of seconds): the program's watch below is the one that
// acts within `memory_poll`.
WebKitMemoryPressureSettings* settings_ending_at(const Limits& limits, double end_mib) {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, limits.reference_mib);
    webkit_memory_pressure_settings_set_kill_threshold(settings, end_mib / limits.reference_mib);
    return settings;
}

// ---- the program's watch -----------------------------------------------------------------------------

// What the network process takes for its own work (connections, caches) stays well under this;
// beyond it, it holds pages' data.
constexpr std::uint64_t kNetworkOwnBytes = 256ull * 1024 * 1024;

}  // namespace

struct ProcessWatch {
    App::Impl* app = nullptr;
    std::function<void(Window&)> give_way;  // a window that frames a host's page lets it go
    std::uint64_t end_bytes = 0;
    // The processes are looked for in /proc only when they may have changed: at start, after a
    // view's load started or committed (a page may get a new web process), after a web process
    // ended, and when one of those known is gone.
    bool find_again = true;
    int network_pid = 0;
    std::uint64_t network_resident = 0;  // when last looked at
    bool pages_ended = false;            // until the network process is back under the limit
    std::vector<int> web_pids;
    gint64 memory_end_until = 0;         // monotonic time until which a crash is the program's own end
};

namespace {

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

// WebKit names its processes and starts them as children of the program.
bool is_own_process(const std::string& stat, std::string_view command) {
    return stat.find(command) != std::string::npos && stat_field(stat, 1) == std::to_string(::getpid());
}

void find_processes(ProcessWatch& watch) {
    watch.find_again = false;
    watch.network_pid = 0;
    watch.web_pids.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = read_small_file("/proc/" + name + "/stat");
        if (!stat) continue;
        bool network = is_own_process(*stat, "(WebKitNetworkPr");
        if (!network && !is_own_process(*stat, "(WebKitWebProces")) continue;
        if (network) watch.network_pid = std::stoi(name);
        else watch.web_pids.push_back(std::stoi(name));
    }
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
void check_network_process(ProcessWatch& watch) {
    std::optional<std::uint64_t> resident = watch.network_pid ? resident_bytes(watch.network_pid) : std::nullopt;
    if (!resident) {
        watch.find_again = watch.network_pid != 0;
        watch.network_pid = 0;
        watch.pages_ended = false;
    }
    watch.network_resident = resident.value_or(0);
    if (!resident) return;
    if (*resident <= watch.end_bytes) {
        watch.pages_ended = false;
        return;
    }
    if (watch.pages_ended) return;
    for (auto& [label, window] : watch.app->windows) {
        if (!window->page_host) continue;  // only a window that shows a host's page frames one
        watch.pages_ended = true;
        watch.give_way(*window);
        if (watch.app->config.on_page_process) watch.app->config.on_page_process(label, "ended reason=memory-limit");
    }
}

// WebKit does not say which view a web process serves: the process is ended, and the views it
// served hear that it crashed, which `web_process_ended_for_memory` turns into the memory limit.
void check_web_processes(ProcessWatch& watch) {
    for (int pid : watch.web_pids) {
        std::optional<std::uint64_t> resident = resident_bytes(pid);
        if (!resident) {
            watch.find_again = true;
            continue;
        }
        if (*resident <= watch.end_bytes) continue;
        // Still the program's own web process, not another that took its number.
        auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat || !is_own_process(*stat, "(WebKitWebProces")) {
            watch.find_again = true;
            continue;
        }
        watch.memory_end_until =
            g_get_monotonic_time() +
            std::chrono::duration_cast<std::chrono::microseconds>(watch.app->config.timing.memory_end_report).count();
        ::kill(pid, SIGKILL);
        watch.find_again = true;
    }
}

gboolean check_processes(gpointer data) {
    auto* watch = static_cast<ProcessWatch*>(data);
    if (watch->find_again) find_processes(*watch);
    check_network_process(*watch);
    check_web_processes(*watch);
    return G_SOURCE_CONTINUE;
}

}  // namespace

WebKitMemoryPressureSettings* limit_process_memory(App::Impl& app, std::function<void(Window&)> give_way) {
    Limits limits = derive_limits(app.config);
    // Only network processes started after this take it: before the first web context.
    WebKitMemoryPressureSettings* network = settings_ending_at(limits, kNetworkBackstop * limits.end_mib);
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);
    auto* watch = new ProcessWatch();  // lives with the program
    watch->app = &app;
    watch->give_way = std::move(give_way);
    watch->end_bytes = std::uint64_t(limits.end_mib) * 1024 * 1024;
    app.process_watch = watch;
    g_timeout_add(guint(app.config.timing.memory_poll.count()), check_processes, watch);
    return settings_ending_at(limits, limits.end_mib);
}

void web_processes_may_have_changed(App::Impl& app) {
    if (app.process_watch) app.process_watch->find_again = true;
}

bool web_process_ended_for_memory(const App::Impl& app) {
    return app.process_watch && g_get_monotonic_time() < app.process_watch->memory_end_until;
}

bool network_process_holds_page_memory(const App::Impl& app) {
    return app.process_watch && app.process_watch->network_resident > kNetworkOwnBytes;
}

}  // namespace zerny::platform::webview
