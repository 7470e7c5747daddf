#include "store/log.h"

#include <cstdio>
#include <mutex>

#include "platform/system/append_file.h"
#include "platform/system/known_folders.h"
#include "store/stored_config.h"

namespace zerny::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogFileName = "viewer-ui.log";

// Standard error may be missing or closed; what cannot be delivered is dropped.
void report(std::string_view what, std::string_view system_text) {
    std::string line(what);
    line.append(system_text);
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The log file kept open between lines, and the path it was opened at.
struct OpenLog {
    std::mutex lock;
    platform::AppendFile file;
    fs::path path;
};

void write_line(OpenLog& log, const std::string& line) {
    if (auto written = log.file.append(line); !written) {
        report("[viewer-ui] cannot write log: ", written.error().text());
        // The next line opens the file afresh.
        log.file.close();
    }
}

} // namespace

fs::path viewer_log_path() {
    auto dir = viewer_config_dir();
    return dir ? *dir / "logs" / kLogFileName : fs::path();
}

std::string log_time_stamp(std::chrono::system_clock::time_point when) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    if (ns < 0) return "unix.0.000";
    auto seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
    auto millis = static_cast<unsigned>(ns % 1'000'000'000 / 1'000'000);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "unix.%llu.%03u", static_cast<unsigned long long>(seconds), millis);
    return buffer;
}

void append_log_line(std::string_view message) {
    try {
        // Never destroyed: a thread may still log while the program's statics go.
        static auto* log = new OpenLog;
        std::lock_guard guard(log->lock);

        std::string line = "[";
        line.append(log_time_stamp(std::chrono::system_clock::now()));
        line.append("] ");
        line.append(message);
        line += '\n';

        // The file stays open between lines. One lstat per line tells whether its name still
        // names it and how large it has grown (other copies of the program append to it too);
        // when the name is gone or names another file (removed, rotated or renamed by someone
        // else, the folder removed), or the size has reached the limit, or the home has changed,
        // the line takes the whole way: folders, rotation, a fresh open.
        if (log->file.is_open()) {
            auto base = platform::config_home();
            if (base && *base / kConfigFolderName / "logs" / kLogFileName == log->path) {
                auto size = log->file.size_if_named_by(log->path);
                if (size && *size < kLogRotateBytes) {
                    write_line(*log, line);
                    return;
                }
            }
            log->file.close();
        }

        auto config_dir = viewer_config_dir();
        if (!config_dir) {
            report("[viewer-ui] cannot create log directory: ", config_dir.error().text());
            return;
        }
        fs::path dir = *config_dir / "logs";
        fs::path file = dir / kLogFileName;
        if (auto st = platform::create_private_dirs(dir); !st) {
            report("[viewer-ui] cannot create log directory: ", st.error().text());
            return;
        }

        // Only the program's own log is measured and moved: the file at the name is opened first,
        // and whatever else sits there is refused by the open. The other copies of the program
        // writing this log reach the limit at the same moment; the move is one step among them.
        if (auto opened = log->file.open(file); !opened) {
            report("[viewer-ui] cannot open log file: ", opened.error().text());
            return;
        }
        log->path = file;
        if (auto size = log->file.size_if_named_by(file); size && *size >= kLogRotateBytes) {
            const fs::path rotated = dir / (std::string(kLogFileName) + ".1");
            // Not moved (another copy is moving it, or the move failed): the line goes to the
            // file as it is, and the next line finds the name's new file.
            if (log->file.move_aside_if_full(file, rotated, kLogRotateBytes)) {
                if (auto opened = log->file.open(file); !opened) {
                    report("[viewer-ui] cannot open log file: ", opened.error().text());
                    return;
                }
            }
        }
        write_line(*log, line);
    } catch (...) {
        // Logging never fails for its caller, not even when memory runs out.
    }
}

} // namespace zerny::store
