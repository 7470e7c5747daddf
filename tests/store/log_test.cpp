#include "store/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

// Runs `argv` as a program of its own and waits for its end, at most `limit` (then it is killed).
// Its standard error goes to `stderr_file` when one is named. The exit status, or -1.
int run_program(const std::vector<std::string>& argv, std::chrono::seconds limit,
                const std::filesystem::path& stderr_file = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// "[unix.S.mmm] writer=TAG line=I x...x" with the padding of the writer program.
bool whole_writer_line(const std::string& line, std::size_t pad) {
    static const std::regex shape(R"(\[unix\.[0-9]+\.[0-9]{3}\] writer=[a-z]+ line=[0-9]+ (x*))");
    std::smatch m;
    return std::regex_match(line, m, shape) && m[1].length() == static_cast<long>(pad);
}

} // namespace

// Three copies of the program writing one log through many rotations: each finds the file full at
// about the same moment, and only one of them moves it, so every rotation leaves the whole
// previous generation as ".1" (never a fresh file moved over it, never none).
TEST(AppendLogLine, ThreeProgramsWritingOneLogKeepEveryGenerationWhole) {
    namespace fs = std::filesystem;
    test::ScopedHome home;
    append_log_line("start");  // makes the folders
    const auto log = viewer_log_path();
    const fs::path rotated = log.string() + ".1";
    constexpr std::size_t kPad = 1000;
    constexpr int kLines = 20000;  // 3 × 20 MB: about a dozen rotations

    // Every ".1" seen, with the smallest size seen of it, and whether ".1" went missing once there
    // was one. Two generations in a row differ in their inode (both existed at once); a number
    // may come back later.
    struct Generation {
        ino_t inode;
        off_t smallest;
    };
    std::vector<Generation> generations;
    bool went_missing = false;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            struct stat st {};
            if (::lstat(rotated.c_str(), &st) == 0) {
                if (generations.empty() || generations.back().inode != st.st_ino)
                    generations.push_back({st.st_ino, st.st_size});
                generations.back().smallest = std::min(generations.back().smallest, st.st_size);
            } else if (!generations.empty()) {
                went_missing = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<std::thread> writers;
    std::vector<int> statuses(3, -1);
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            statuses[w] = run_program({ZERNY_LOG_WRITER_PATH, std::string(1, static_cast<char>('a' + w)),
                                       std::to_string(kLines), std::to_string(kPad)},
                                      seconds(240));
        });
    for (auto& t : writers) t.join();
    done = true;
    watcher.join();
    EXPECT_EQ(statuses, std::vector<int>(3, 0));

    EXPECT_GE(generations.size(), 5u) << "too few rotations seen";  // about 11 happen
    std::printf("[ measure  ] 3 writers: %zu rotations seen\n", generations.size());
    for (const auto& g : generations)
        EXPECT_GE(static_cast<std::uintmax_t>(g.smallest), kLogRotateBytes) << "a .1 of " << g.smallest << " bytes";
    EXPECT_FALSE(went_missing) << "the previous generation was gone for a moment";
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_GE(fs::file_size(rotated), kLogRotateBytes);
    for (const auto& file : {rotated, log}) {
        std::size_t broken = 0;
        std::string first_broken;
        for (const auto& line : lines_of(*test::read_file(file))) {
            if (whole_writer_line(line, kPad) || line.ends_with("] start")) continue;
            if (broken++ == 0) first_broken = line.substr(0, 200);
        }
        EXPECT_EQ(broken, 0u) << file << ": " << first_broken;
    }
}

// On a full disk a line is written whole or not at all: once space is back, no line is glued to
// the piece of one that did not fit. The log's folder is a small tmpfs in a mount namespace of the
// test's own, half filled by another file; a writer fills the rest, then the other file goes and
// a second writer goes on.
TEST(AppendLogLine, AFullDiskLeavesNoPieceOfALine) {
    namespace fs = std::filesystem;
    test::ScopedHome home;
    // As root a plain mount namespace; otherwise one inside a user namespace of its own.
    std::vector<std::string> unshare = {"/usr/bin/unshare", "-m", "--propagation", "private"};
    if (::geteuid() != 0 || run_program({"/usr/bin/unshare", "-m", "true"}, seconds(30)) != 0) {
        unshare = {"/usr/bin/unshare", "-rm", "--propagation", "private"};
        if (run_program({"/usr/bin/unshare", "-rm", "true"}, seconds(30)) != 0)
            GTEST_SKIP() << "no mount namespace of the test's own can be made here (not root, and unprivileged "
                            "user namespaces are off)";
    }
    const auto logs = viewer_log_path().parent_path();
    const auto out = home.root() / "out";
    fs::create_directories(logs);
    fs::create_directories(out);
    constexpr std::size_t kPad = 60;
    // The log and the filler share 128 KiB; the first writer's 4000 lines of about 100 bytes do not
    // fit in the half that is left.
    const std::string script = R"(set -e
logs="$1"; writer="$2"; out="$3"
mount -t tmpfs -o size=128k,mode=0700 zerny-test "$logs" || exit 77
head -c 65536 /dev/zero > "$logs/filler"
"$writer" before 4000 60 2> "$out/before.err"
rm "$logs/filler"
"$writer" after 100 60 2> "$out/after.err"
cp "$logs/viewer-ui.log" "$out/viewer-ui.log"
)";
    auto command = unshare;
    command.insert(command.end(), {"/bin/sh", "-c", script, "sh", logs.string(), ZERNY_LOG_WRITER_PATH, out.string()});
    const int status = run_program(command, seconds(120), out / "script.err");
    if (status == 77) GTEST_SKIP() << "no tmpfs can be mounted here: " << test::read_file(out / "script.err").value_or("");
    ASSERT_EQ(status, 0) << test::read_file(out / "script.err").value_or("");

    // The disk did fill: lines were refused.
    const auto refused = lines_of(test::read_file(out / "before.err").value_or(""));
    ASSERT_FALSE(refused.empty());
    for (const auto& e : refused) EXPECT_EQ(e.rfind("[viewer-ui] cannot write log: ", 0), 0u) << e;
    EXPECT_EQ(test::read_file(out / "after.err"), "");

    const auto text = test::read_file(out / "viewer-ui.log");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->back(), '\n');
    std::vector<std::string> after;
    std::size_t before = 0;
    for (const auto& line : lines_of(*text)) {
        EXPECT_TRUE(whole_writer_line(line, kPad)) << line;
        if (line.find("writer=after ") != std::string::npos) after.push_back(line.substr(line.find("line=")));
        else ++before;
    }
    EXPECT_GT(before, 100u);
    EXPECT_LT(before, 4000u);
    ASSERT_EQ(after.size(), 100u);
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].rfind("line=" + std::to_string(i) + " ", 0), 0u);
    std::printf("[ measure  ] full disk: %zu lines fitted, %zu refused; first refusal: %s\n", before, refused.size(),
                refused.front().c_str());
}
