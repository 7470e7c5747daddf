// "zerny-viewer-cli connect" as a user runs it: connects, prints the status and the proxy address,
// serves the host's pages until interrupted, then disconnects.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>

#include "held_lock.h"
#include "session_lab.h"
#include "store/log.h"
#include "store/stored_config.h"
#include "store/timing.h"
#include "wait.h"

namespace zerny::session {
namespace {

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// `input`, when given, is what the program finds on its standard input (then closed).
Child spawn_cli(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    int fds[2], in[2];
    if (::pipe(fds) != 0 || ::pipe(in) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        if (input) ::dup2(in[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(in[0]);
        ::close(in[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ZERNY_VIEWER_CLI_PATH));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ::close(in[0]);
    if (input && !input->empty()) (void)!::write(in[1], input->data(), input->size());
    ::close(in[1]);
    return {pid, ::fdopen(fds[0], "r")};
}

std::string read_line(FILE* f) {
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
}

TEST(ViewerCliConnect, ConnectsServesAndDisconnectsOnInterrupt) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const auto port = test::free_port_run();
    auto child = spawn_cli({"connect", host->pairing_code(), "--port", std::to_string(port)});
    ASSERT_GT(child.pid, 0);
    const std::string status = read_line(child.out);
    const std::string proxy = read_line(child.out);
    EXPECT_EQ(status.rfind(R"({"phase":"connected","phaseLabel":"已连接")", 0), 0u) << status;
    EXPECT_EQ(proxy, "proxy: http://127.0.0.1:" + std::to_string(port));

    auto x = test::tcp_exchange(port, test::get_request(port, "/downloads/tasks/1/file?size=100000"));
    auto body = test::reply_body(x.reply);
    ASSERT_TRUE(body);
    EXPECT_TRUE(test::is_download_pattern(*body, 100000));

    ::kill(child.pid, SIGINT);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child.pid, &wstatus, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    std::fclose(child.out);
    for (int i = 0; i < 200 && host->viewer_closes().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto closes = host->viewer_closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].info.code, 1u);
    EXPECT_EQ(closes[0].info.reason, "viewer disconnect");
}

TEST(ViewerCliConnect, ReadsTheCodeFromStandardInput) {
    // An argument is visible to every local user (ps, /proc); standard input is not.
    test::Lab lab;
    auto host = lab.start_host("host");
    const auto port = test::free_port_run();
    auto child = spawn_cli({"connect", "-", "--port", std::to_string(port)}, host->pairing_code() + "\n");
    ASSERT_GT(child.pid, 0);
    const std::string status = read_line(child.out);
    EXPECT_EQ(status.rfind(R"({"phase":"connected","phaseLabel":"已连接")", 0), 0u) << status;
    EXPECT_EQ(read_line(child.out), "proxy: http://127.0.0.1:" + std::to_string(port));
    // The code is nowhere in the program's command line.
    std::ifstream cmdline("/proc/" + std::to_string(child.pid) + "/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    EXPECT_EQ(args.find(host->pairing_code()), std::string::npos);
    ::kill(child.pid, SIGINT);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child.pid, &wstatus, 0), child.pid);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    std::fclose(child.out);

    // Nothing on standard input is a usage error, not a connect with an empty code.
    auto empty = spawn_cli({"connect", "-"}, std::string());
    ASSERT_EQ(::waitpid(empty.pid, &wstatus, 0), empty.pid);
    EXPECT_EQ(WEXITSTATUS(wstatus), 2);
    std::fclose(empty.out);
}

TEST(ViewerCliConnect, BadCodeFailsWithTheReason) {
    test::Lab lab;
    auto child = spawn_cli({"connect", "hello"});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(read_line(child.out), "");
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child.pid, &wstatus, 0), child.pid);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    std::fclose(child.out);
}

TEST(ViewerCliConnect, UsageErrors) {
    test::Lab lab;
    for (std::vector<std::string> args : {std::vector<std::string>{"connect"}, {"connect", "ZR1.x", "--port", "70000"},
                                          {"connect", "ZR1.x", "--bogus"}}) {
        auto child = spawn_cli(args);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(child.pid, &wstatus, 0), child.pid);
        EXPECT_EQ(WEXITSTATUS(wstatus), 2);
        std::fclose(child.out);
    }
}

// A configuration file as large as the program reads (4 MiB): reading it takes a while, and the
// attempt exists only once it has been read.
void write_large_configuration() {
    auto dir = store::viewer_config_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    std::string text = R"({"port":9000,"note":")";
    text.append(store::kMaxConfigFileBytes - 64 - text.size(), 'x');
    text += R"("})";
    const auto file = *dir / store::kConfigFileName;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::size_t thread_count(pid_t pid) {
    std::error_code ec;
    auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The wait status once the child has ended, or nothing after `limit` (the child is then killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) return wstatus;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    return std::nullopt;
}

TEST(ViewerCliConnect, EverySignalEndsTheConnectAtOnceWhateverItsStage) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string code = host->pairing_code();
    host->stop();  // nobody answers: an attempt left running would only end at its 40 s deadline
    write_large_configuration();
    const auto port = std::to_string(test::free_port_run());
    struct Case {
        const char* what;
        bool after_attempt_started;  // else while the configuration is read, before the attempt exists
        std::vector<int> signals;    // sent 100 ms apart
    };
    const Case cases[] = {
        {"SIGINT during the configuration read", false, {SIGINT}},
        {"SIGTERM during the configuration read", false, {SIGTERM}},
        {"signals in a row during the configuration read", false, {SIGINT, SIGINT, SIGTERM}},
        {"SIGINT once the attempt runs, then again", true, {SIGINT, SIGINT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto attempts_before = test::count_messages("connect_start ");
        auto child = spawn_cli({"connect", code, "--port", port});
        ASSERT_GT(child.pid, 0);
        // The thread pool runs from the start on: the handler is there, the connect about to read.
        ASSERT_TRUE(zerny::test::eventually([&] { return thread_count(child.pid) >= 3; }, 30s));
        if (c.after_attempt_started)
            ASSERT_TRUE(zerny::test::eventually([&] { return test::count_messages("connect_start ") > attempts_before; }, 60s));
        else
            std::this_thread::sleep_for(50ms);
        const auto sent = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            ::kill(child.pid, c.signals[i]);
        }
        auto wstatus = wait_exit(child.pid, 15s);
        std::fclose(child.out);
        ASSERT_TRUE(wstatus) << "still running 15 s after the first signal";
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
        ASSERT_TRUE(WIFEXITED(*wstatus)) << "ended by signal " << WTERMSIG(*wstatus) << ", not by its handler";
        EXPECT_TRUE(WEXITSTATUS(*wstatus) == 128 + SIGINT || WEXITSTATUS(*wstatus) == 128 + SIGTERM)
            << WEXITSTATUS(*wstatus);
    }
}

// A valid configuration of `records` recent connections: large enough that writing it takes a while.
void write_configuration_with_records(std::size_t records) {
    store::StoredConfig config;
    for (std::size_t i = 0; i < records; ++i) {
        store::StoredRecentConnection r;
        r.host_node_id = std::string(48, 'c') + std::to_string(1000000000000000 + i);
        r.display_name = "microscope " + std::to_string(i);
        r.last_connected_at = 1700000000 + i;
        r.last_port = 8088;
        r.encrypted_pairing_code = std::string(120, 'x');
        config.recent_connections.push_back(std::move(r));
    }
    ASSERT_TRUE(store::save_stored_config(config).ok());
}

std::vector<std::string> temporary_config_files(const std::filesystem::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(std::string(store::kConfigFileName) + ".tmp-", 0) == 0) found.push_back(name);
    }
    return found;
}

// Signals while the IPv4-only preference is being written end the program, but only once the
// write is whole: the change is kept and no temporary file stays behind.
TEST(ViewerCliConnect, ASecondSignalDuringASaveEndsTheProgramOnlyOnceTheFileIsWritten) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const std::string code = host->pairing_code();
    host->stop();
    const auto dir = store::viewer_config_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    const auto port = std::to_string(test::free_port_run());
    constexpr int kTries = 12;
    constexpr std::size_t kRecords = 2000;
    int caught_in_the_write = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        write_configuration_with_records(kRecords);
        const auto file = *dir / store::kConfigFileName;
        struct stat written {};
        ASSERT_EQ(::stat(file.c_str(), &written), 0);
        auto child = spawn_cli({"connect", code, "--ipv4-only", "--port", port});
        ASSERT_GT(child.pid, 0);
        // The signals go the moment the save's temporary file appears; a try that sees the file
        // replaced first has missed the write and only checks the exit.
        const auto until = std::chrono::steady_clock::now() + 60s;
        bool writing = false;
        for (struct stat now {}; std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
            if ((writing = !temporary_config_files(*dir).empty())) break;
            if (::stat(file.c_str(), &now) == 0 && now.st_ino != written.st_ino) break;
        }
        ::kill(child.pid, SIGINT);
        ::kill(child.pid, SIGTERM);
        auto wstatus = wait_exit(child.pid, 30s);
        std::fclose(child.out);
        ASSERT_TRUE(wstatus) << "still running 30 s after the signals";
        ASSERT_TRUE(WIFEXITED(*wstatus)) << "ended by signal " << WTERMSIG(*wstatus);
        EXPECT_TRUE(WEXITSTATUS(*wstatus) == 128 + SIGINT || WEXITSTATUS(*wstatus) == 128 + SIGTERM)
            << WEXITSTATUS(*wstatus);
        if (!writing) continue;
        ++caught_in_the_write;
        EXPECT_EQ(temporary_config_files(*dir), std::vector<std::string>{});
        auto config = store::load_stored_config();
        EXPECT_TRUE(config.ipv4_only) << "the change being written was lost";
        EXPECT_EQ(config.recent_connections.size(), kRecords);
        for (const auto& name : temporary_config_files(*dir)) std::filesystem::remove(*dir / name);
    }
    EXPECT_GT(caught_in_the_write, 0) << "no try sent its signals during the write";
}

// Whether the process has the file open: it is then waiting for the lock, or holds it.
bool has_open(pid_t pid, const std::filesystem::path& file) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == file) return true;
    }
    return false;
}

// Another process holding the configuration's lock file for 40 s: the connect neither waits for it
// nor stops listening to its signals. Storing the preference fails after the store's bounded wait,
// a SIGTERM during that wait ends the program, and a connect stands, its saves failing aloud.
TEST(ViewerCliConnect, ALockHeldByAnotherProcessNeitherHoldsTheConnectNorItsSignals) {
    test::Lab lab;
    auto host = lab.start_host("host");
    const auto dir = store::viewer_config_dir();
    ASSERT_TRUE(dir) << dir.error().text();
    ASSERT_TRUE(store::save_default_port(9000).ok());
    const auto lock = *dir / store::kConfigLockFileName;
    const auto before = store::load_stored_config();
    zerny::test::HeldLock holder(lock, 40s);
    ASSERT_TRUE(holder.held());
    const auto port = std::to_string(test::free_port_run());

    {
        SCOPED_TRACE("the IPv4-only preference");
        auto child = spawn_cli({"connect", host->pairing_code(), "--ipv4-only", "--port", port});
        ASSERT_GT(child.pid, 0);
        auto wstatus = wait_exit(child.pid, 20s);
        std::fclose(child.out);
        ASSERT_TRUE(wstatus) << "still storing the preference 20 s into the other process's 40 s hold";
        ASSERT_TRUE(WIFEXITED(*wstatus));
        EXPECT_EQ(WEXITSTATUS(*wstatus), 1);
        EXPECT_EQ(store::load_stored_config(), before);
    }
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE("a signal during the wait for the lock: " + std::to_string(signal));
        auto child = spawn_cli({"connect", host->pairing_code(), "--ipv4-only", "--port", port});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(zerny::test::eventually([&] { return has_open(child.pid, lock); }, 20s));
        const auto sent = std::chrono::steady_clock::now();
        ::kill(child.pid, signal);
        auto wstatus = wait_exit(child.pid, 15s);
        std::fclose(child.out);
        ASSERT_TRUE(wstatus) << "still running 15 s after the signal";
        EXPECT_LT(std::chrono::steady_clock::now() - sent, store::StoreTiming{}.config_lock_wait)
            << "the signal waited for the end of the wait for the lock";
        ASSERT_TRUE(WIFEXITED(*wstatus)) << "ended by signal " << WTERMSIG(*wstatus) << ", not by its handler";
        EXPECT_EQ(WEXITSTATUS(*wstatus), 128 + signal);
        EXPECT_EQ(store::load_stored_config(), before);
    }
    {
        SCOPED_TRACE("a connect");
        const auto failed_before = test::count_messages("default_port_save_failed ");
        auto child = spawn_cli({"connect", host->pairing_code(), "--port", port});
        ASSERT_GT(child.pid, 0);
        auto lines = std::async(std::launch::async, [&] {
            std::string status = read_line(child.out);
            return std::pair(status, read_line(child.out));
        });
        if (lines.wait_for(30s) != std::future_status::ready) {
            ::kill(child.pid, SIGKILL);  // ends the read
            lines.wait();
            ::waitpid(child.pid, nullptr, 0);
            std::fclose(child.out);
            FAIL() << "no status 30 s into the other process's 40 s hold of the lock";
        }
        auto [status, proxy] = lines.get();
        EXPECT_EQ(status.rfind(R"({"phase":"connected","phaseLabel":"已连接")", 0), 0u) << status;
        EXPECT_EQ(proxy, "proxy: http://127.0.0.1:" + port);
        EXPECT_GT(test::count_messages("default_port_save_failed "), failed_before);
        ::kill(child.pid, SIGTERM);
        auto wstatus = wait_exit(child.pid, 15s);
        std::fclose(child.out);
        ASSERT_TRUE(wstatus) << "still running 15 s after SIGTERM";
        ASSERT_TRUE(WIFEXITED(*wstatus));
        EXPECT_EQ(WEXITSTATUS(*wstatus), 0);
        EXPECT_EQ(store::load_stored_config(), before);
    }
}

} // namespace
} // namespace zerny::session
