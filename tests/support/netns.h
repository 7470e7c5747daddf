// Fault harness: two network namespaces ("viewer" and "host") joined by a veth pair, with switches
// that block UDP between them, drop everything that crosses, cut the link, or add loss and delay.
// Child programs run inside a namespace through `ip netns exec`; the test's own threads can enter
// the viewer namespace, and every socket created meanwhile (also by threads started meanwhile)
// lives there.
//
// Everything is removed again by the destructor; namespaces left by a test that crashed are removed
// by the next NetnsPair (their names carry the creating process's id). Needs root (CAP_SYS_ADMIN and
// CAP_NET_ADMIN); `NetnsPair::unavailable_reason()` says why not, for a clear GTest skip.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zerny::test {

struct CommandResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs a program (looked up in PATH) without a shell and waits for it.
inline CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    char tmpl[] = "/tmp/zerny-cmd-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
        if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    result.output = ss.str();
    ::unlink(tmpl);
    return result;
}

// A program running in the background, its output collected in a file. Stopped (SIGTERM, then
// SIGKILL after 3 s) when the object goes.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, std::filesystem::path output_file)
        : output_file_(std::move(output_file)) {
        int fd = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + output_file_.string());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group, so stopping it also stops what `ip netns exec` started.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv.front());
        }
    }
    ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = o.pid_;
            output_file_ = std::move(o.output_file_);
            o.pid_ = -1;
        }
        return *this;
    }
    ~ChildProcess() { stop(); }

    bool running() {
        if (pid_ <= 0) return false;
        int wstatus = 0;
        pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            int wstatus = 0;
            if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                ::kill(-pid_, SIGKILL);  // leftovers of the group
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid_, SIGKILL);
        int wstatus = 0;
        ::waitpid(pid_, &wstatus, 0);
        pid_ = -1;
    }

    std::string output() const {
        std::ifstream in(output_file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Waits until the output contains `needle`; false on timeout or when the program ended.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(needle) != std::string::npos) return true;
            if (!running()) return output().find(needle) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path output_file_;
};

class NetnsPair {
public:
    static constexpr const char* prefix = "zerny-t";
    static constexpr const char* viewer_address = "10.77.0.1";
    static constexpr const char* host_address = "10.77.0.2";

    // Why namespaces cannot be used here, or nothing when they can.
    static std::optional<std::string> unavailable_reason() {
        const std::string name = std::string(prefix) + "probe-" + std::to_string(::getpid());
        auto r = run_command({"ip", "netns", "add", name});
        if (r.status != 0) {
            return "network namespaces unavailable (`ip netns add` failed; needs root): " + r.output;
        }
        run_command({"ip", "netns", "del", name});
        return std::nullopt;
    }

    NetnsPair() {
        remove_stale();
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
        viewer_ns_ = std::string(prefix) + tag + "-v";
        host_ns_ = std::string(prefix) + tag + "-h";
        viewer_if_ = "zv" + std::to_string(counter.load());
        host_if_ = "zh" + std::to_string(counter.load());
        must({"ip", "netns", "add", viewer_ns_});
        must({"ip", "netns", "add", host_ns_});
        // Created inside the viewer namespace, so no interface ever appears in the test's own one.
        must({"ip", "-n", viewer_ns_, "link", "add", viewer_if_, "type", "veth", "peer", "name", host_if_});
        must({"ip", "-n", viewer_ns_, "link", "set", host_if_, "netns", host_ns_});
        must({"ip", "-n", viewer_ns_, "addr", "add", std::string(viewer_address) + "/24", "dev", viewer_if_});
        must({"ip", "-n", host_ns_, "addr", "add", std::string(host_address) + "/24", "dev", host_if_});
        for (const auto& ns : {viewer_ns_, host_ns_}) must({"ip", "-n", ns, "link", "set", "lo", "up"});
        must({"ip", "-n", viewer_ns_, "link", "set", viewer_if_, "up"});
        must({"ip", "-n", host_ns_, "link", "set", host_if_, "up"});
    }
    ~NetnsPair() {
        // Deleting a namespace deletes its end of the veth, and with it the other end.
        run_command({"ip", "netns", "del", viewer_ns_});
        run_command({"ip", "netns", "del", host_ns_});
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    const std::string& viewer_ns() const { return viewer_ns_; }
    const std::string& host_ns() const { return host_ns_; }

    // argv run inside a namespace.
    std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) const {
        std::vector<std::string> full = {"ip", "netns", "exec", ns};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

    // Drops every UDP datagram between the two sides (TCP, and so a relay, still passes).
    void block_udp(bool on) {
        const char* op = on ? "-I" : "-D";
        must({"ip", "netns", "exec", viewer_ns_, "iptables", op, "OUTPUT", "-p", "udp", "-d", host_address, "-j", "DROP"});
        must({"ip", "netns", "exec", viewer_ns_, "iptables", op, "INPUT", "-p", "udp", "-s", host_address, "-j", "DROP"});
    }

    // Drops every packet that arrives over the link, on both sides (UDP and the relay's TCP alike),
    // as a radio link that has faded does: senders see no error, nothing arrives.
    void drop_all(bool on) {
        const char* op = on ? "-I" : "-D";
        must({"ip", "netns", "exec", viewer_ns_, "iptables", op, "INPUT", "-i", viewer_if_, "-j", "DROP"});
        must({"ip", "netns", "exec", host_ns_, "iptables", op, "INPUT", "-i", host_if_, "-j", "DROP"});
    }

    // Takes both ends of the link down or up.
    void set_link(bool up) {
        const char* state = up ? "up" : "down";
        must({"ip", "-n", viewer_ns_, "link", "set", viewer_if_, state});
        must({"ip", "-n", host_ns_, "link", "set", host_if_, state});
    }

    // Loss (in percent) and delay on both ends of the link. With tc netem when the kernel has it;
    // otherwise loss alone through iptables' statistic match, and the answer says so.
    enum class Shaping { netem, loss_only };
    Shaping impair(double loss_percent, int delay_ms) {
        const std::string loss = std::to_string(loss_percent) + "%";
        const std::string delay = std::to_string(delay_ms) + "ms";
        auto a = run_command({"ip", "netns", "exec", viewer_ns_, "tc", "qdisc", "add", "dev", viewer_if_,
                              "root", "netem", "loss", loss, "delay", delay});
        if (a.status == 0) {
            must({"ip", "netns", "exec", host_ns_, "tc", "qdisc", "add", "dev", host_if_, "root", "netem",
                  "loss", loss, "delay", delay});
            return Shaping::netem;
        }
        const std::string p = std::to_string(loss_percent / 100.0);
        for (const auto& ns : {viewer_ns_, host_ns_}) {
            must({"ip", "netns", "exec", ns, "iptables", "-I", "INPUT", "-m", "statistic", "--mode", "random",
                  "--probability", p, "-j", "DROP"});
        }
        return Shaping::loss_only;
    }

    // A token-bucket rate limit (tc tbf, a tail-drop queue) on both ends of the link; `burst` and
    // `latency` as tc takes them ("64kb", "50ms"). Replaces an earlier limit.
    void limit_rate(const std::string& rate, const std::string& burst, const std::string& latency) {
        must({"ip", "netns", "exec", viewer_ns_, "tc", "qdisc", "replace", "dev", viewer_if_, "root", "tbf", "rate",
              rate, "burst", burst, "latency", latency});
        must({"ip", "netns", "exec", host_ns_, "tc", "qdisc", "replace", "dev", host_if_, "root", "tbf", "rate", rate,
              "burst", burst, "latency", latency});
    }
    void remove_rate_limit() {
        must({"ip", "netns", "exec", viewer_ns_, "tc", "qdisc", "del", "dev", viewer_if_, "root"});
        must({"ip", "netns", "exec", host_ns_, "tc", "qdisc", "del", "dev", host_if_, "root"});
    }

    // While it lives, the calling thread (and every thread it starts meanwhile) is in the viewer
    // namespace.
    class Enter {
    public:
        explicit Enter(const std::string& ns) {
            home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
                if (target >= 0) ::close(target);
                throw std::runtime_error("cannot enter network namespace " + ns);
            }
            ::close(target);
        }
        ~Enter() {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        int home_ = -1;
    };
    Enter enter_viewer() const { return Enter(viewer_ns_); }

private:
    static void must(const std::vector<std::string>& argv) {
        auto r = run_command(argv);
        if (r.status != 0) {
            std::string cmd;
            for (const auto& a : argv) cmd += a + " ";
            throw std::runtime_error("command failed: " + cmd + ": " + r.output);
        }
    }

    // Namespaces of test processes that no longer run.
    static void remove_stale() {
        auto r = run_command({"ip", "netns", "list"});
        std::istringstream lines(r.output);
        std::string line;
        const std::string pre = prefix;
        while (std::getline(lines, line)) {
            std::string name = line.substr(0, line.find(' '));
            if (name.rfind(pre, 0) != 0) continue;
            const std::string rest = name.substr(pre.size());
            const pid_t pid = static_cast<pid_t>(std::atol(rest.c_str()));
            if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
                run_command({"ip", "netns", "del", name});
            }
        }
    }

    std::string viewer_ns_, host_ns_, viewer_if_, host_if_;
};

}  // namespace zerny::test
