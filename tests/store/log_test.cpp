#include "store/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "store/stored_config.h"
#include "store_test_util.h"
#include "test_env.h"

using namespace zerny;
using namespace zerny::store;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void make_file_of_size(const std::filesystem::path& p, std::uintmax_t size) {
    test::write_file(p, "");
    std::filesystem::resize_file(p, size);
}

} // namespace

TEST(LogTimeStamp, SecondsAndThreeDigitMilliseconds) {
    struct Case { system_clock::time_point when; std::string stamp; };
    const system_clock::time_point epoch{};
    const Case cases[] = {
        {epoch, "unix.0.000"},
        {epoch + milliseconds(7), "unix.0.007"},
        {epoch + milliseconds(1042), "unix.1.042"},
        {epoch + seconds(1700000000) + std::chrono::microseconds(999999), "unix.1700000000.999"},
        {epoch - milliseconds(1), "unix.0.000"},
        {epoch - seconds(86400), "unix.0.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_time_stamp(c.when), c.stamp);
}

TEST(AppendLogLine, CreatesTheFileAndWritesOneLine) {
    test::ScopedHome home;
    append_log_line("desktop_ready");
    append_log_line(std::string("multi\nline"));
    auto path = home.root() / "config" / "Zerny Viewer" / "logs" / "viewer-ui.log";
    EXPECT_EQ(viewer_log_path(), path);
    auto text = test::read_file(path);
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\[unix\.[0-9]+\.[0-9]{3}\] desktop_ready\n)"
                                                   R"(\[unix\.[0-9]+\.[0-9]{3}\] multi\nline\n)")))
        << *text;
    EXPECT_EQ(test::file_mode(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".1"));
}

TEST(AppendLogLine, RotatesAtFiveMebibytes) {
    struct Case {
        std::uintmax_t size;
        bool old_rotated_file;
        bool rotates;
    };
    const Case cases[] = {
        {5'242'880, false, true},
        {5'242'880, true, true},    // an older ".1" is replaced
        {5'242'879, false, false},  // below: appended, moved aside on the following call
        {6'000'000, false, true},
    };
    for (const auto& c : cases) {
        test::ScopedHome home;
        auto log = viewer_log_path();
        auto rotated = std::filesystem::path(log.string() + ".1");
        make_file_of_size(log, c.size);
        if (c.old_rotated_file) test::write_file(rotated, "old generation");
        append_log_line("next");
        if (c.rotates) {
            EXPECT_EQ(std::filesystem::file_size(rotated), c.size);
            EXPECT_EQ(lines_of(*test::read_file(log)).size(), 1u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(rotated));
            EXPECT_GT(std::filesystem::file_size(log), kLogRotateBytes);
            append_log_line("after");
            EXPECT_GT(std::filesystem::file_size(rotated), kLogRotateBytes);
            auto fresh = lines_of(*test::read_file(log));
            ASSERT_EQ(fresh.size(), 1u);
            EXPECT_NE(fresh[0].find("] after"), std::string::npos);
        }
    }
}

TEST(AppendLogLine, ProblemsGoToStandardErrorOnly) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& root)> break_it;
        std::string expected_start;
    };
    const Case cases[] = {
        {"config home is a file",
         [](const auto& root) { test::write_file(root / "config", "x"); },
         "[viewer-ui] cannot create log directory: "},
        {"logs is a file",
         [](const auto& root) { test::write_file(root / "config" / "Zerny Viewer" / "logs", "x"); },
         "[viewer-ui] cannot create log directory: "},
        {"log file is a folder",
         [](const auto& root) { std::filesystem::create_directories(root / "config" / "Zerny Viewer" / "logs" / "viewer-ui.log"); },
         "[viewer-ui] cannot open log file: "},
        // A link at the log's name is not followed: the line would land in whatever file it names.
        {"log file is a link",
         [](const auto& root) {
             test::write_file(root / "victim", "precious");
             std::filesystem::create_directories(root / "config" / "Zerny Viewer" / "logs");
             std::filesystem::create_symlink(root / "victim", root / "config" / "Zerny Viewer" / "logs" / "viewer-ui.log");
         },
         "[viewer-ui] cannot open log file: "},
        // A FIFO with a reader would take the lines and keep them from the log; one without would block.
        {"log file is a FIFO",
         [](const auto& root) {
             std::filesystem::create_directories(root / "config" / "Zerny Viewer" / "logs");
             ASSERT_EQ(::mkfifo((root / "config" / "Zerny Viewer" / "logs" / "viewer-ui.log").c_str(), 0600), 0);
         },
         "[viewer-ui] cannot open log file: "},
    };
    for (const auto& c : cases) {
        test::ScopedHome home;
        c.break_it(home.root());
        testing::internal::CaptureStderr();
        append_log_line("lost");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(c.expected_start, 0), 0u) << c.name << ": " << err;
        EXPECT_EQ(lines_of(err).size(), 1u) << c.name;
        EXPECT_EQ(err.back(), '\n') << c.name;
        if (std::filesystem::exists(home.root() / "victim")) {
            EXPECT_EQ(test::read_file(home.root() / "victim"), "precious");
        }
    }
}

TEST(AppendLogLine, ConcurrentLinesNeverInterleave) {
    test::ScopedHome home;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) append_log_line("thread=" + std::to_string(t) + " line=" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    auto lines = lines_of(*test::read_file(viewer_log_path()));
    ASSERT_EQ(lines.size(), 800u);
    const std::regex shape(R"(\[unix\.[0-9]+\.[0-9]{3}\] thread=[0-7] line=[0-9]+)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

// The log stays open between lines; whatever happens to its name meanwhile, the next line goes to
// the file that the name then holds (made afresh when it is gone), and the rotation rule still
// reads the size of that file.
TEST(AppendLogLine, TheNextLineFollowsWhatWasDoneToTheFileMeanwhile) {
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        std::function<void(const fs::path& log)> change;
        // The lines expected in the log file afterwards, and in `other` (relative to the log's
        // folder) when it is named.
        std::vector<std::string> log_lines;
        std::string other;
        std::vector<std::string> other_lines;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, {"first", "second"}, "", {}},
        {"removed", [](const fs::path& log) { fs::remove(log); }, {"second"}, "", {}},
        {"renamed away", [](const fs::path& log) { fs::rename(log, log.parent_path() / "kept.log"); },
         {"second"}, "kept.log", {"first"}},
        {"rotated by another copy of the program",
         [](const fs::path& log) { fs::rename(log, log.string() + ".1"); },
         {"second"}, "viewer-ui.log.1", {"first"}},
        {"replaced by another file",
         [](const fs::path& log) {
             const auto fresh = log.parent_path() / "fresh";
             test::write_file(fresh, "[unix.1.000] from elsewhere\n");
             fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write);
             fs::rename(fresh, log);
         },
         {"from elsewhere", "second"}, "", {}},
        {"its folder removed", [](const fs::path& log) { fs::remove_all(log.parent_path()); }, {"second"}, "", {}},
        {"grown to the limit by another writer",
         [](const fs::path& log) {
             std::ofstream out(log, std::ios::binary | std::ios::app);
             out << std::string(kLogRotateBytes, 'x') << '\n';
         },
         {"second"}, "viewer-ui.log.1", {"first", std::string(kLogRotateBytes, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedHome home;
        const auto log = viewer_log_path();
        append_log_line("first");
        c.change(log);
        append_log_line("second");
        auto messages_of = [](const fs::path& file) {
            std::vector<std::string> out;
            auto text = test::read_file(file);
            if (!text) return out;
            for (auto& line : lines_of(*text)) {
                auto end = line.find("] ");
                out.push_back(line.rfind("[unix.", 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line);
            }
            return out;
        };
        EXPECT_EQ(messages_of(log), c.log_lines);
        EXPECT_EQ(test::file_mode(log), 0600u);
        if (!c.other.empty()) EXPECT_EQ(messages_of(log.parent_path() / c.other), c.other_lines);
    }
}

// A link put at the log's name while the log is open is not written through, and the log goes on
// once the name is free again.
TEST(AppendLogLine, ALinkPutAtTheNameMeanwhileIsRefused) {
    test::ScopedHome home;
    const auto log = viewer_log_path();
    append_log_line("first");
    test::write_file(home.root() / "victim", "precious");
    std::filesystem::remove(log);
    std::filesystem::create_symlink(home.root() / "victim", log);
    testing::internal::CaptureStderr();
    append_log_line("lost");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[viewer-ui] cannot open log file: ", 0), 0u) << err;
    EXPECT_EQ(test::read_file(home.root() / "victim"), "precious");
    std::filesystem::remove(log);
    append_log_line("after");
    auto lines = lines_of(*test::read_file(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] after"), std::string::npos);
}

// Lines of several threads stay whole and none is lost while someone keeps moving the file away.
TEST(AppendLogLine, ConcurrentLinesStayWholeWhileTheFileIsMovedAway) {
    test::ScopedHome home;
    const auto log = viewer_log_path();
    append_log_line("start");
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) append_log_line("thread=" + std::to_string(t) + " line=" + std::to_string(i));
        });
    int moved = 0;
    std::thread mover([&] {
        while (!done) {
            std::error_code ec;
            std::filesystem::rename(log, log.parent_path() / ("moved." + std::to_string(moved)), ec);
            if (!ec) ++moved;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    mover.join();
    EXPECT_GT(moved, 0);
    std::set<std::string> seen;
    const std::regex shape(R"(\[unix\.[0-9]+\.[0-9]{3}\] (start|thread=[0-7] line=[0-9]+))");
    for (const auto& entry : std::filesystem::directory_iterator(log.parent_path())) {
        for (const auto& line : lines_of(*test::read_file(entry.path()))) {
            EXPECT_TRUE(std::regex_match(line, shape)) << line;
            EXPECT_TRUE(seen.insert(line.substr(line.find("] ") + 2)).second) << "twice: " << line;
        }
    }
    EXPECT_EQ(seen.size(), 801u);
}
