// ctest-needs: zerny_host_sim zerny_relay_server zerny-viewer-cli
// "zerny-viewer-cli connect" as a user runs it: connects, prints the status and the proxy address,
// serves the host's pages until interrupted, then disconnects.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "session_lab.h"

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

} // namespace
} // namespace zerny::session
