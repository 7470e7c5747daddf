#include "store/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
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
