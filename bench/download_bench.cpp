// An app download of the whole viewer path into a Downloads folder, beside `curl -o` of the same file
// through the same local proxy, in one run: host simulator -> QUIC tunnel (direct path, found by the
// LAN beacon on UDP 11234 of 127.0.0.1) -> local proxy -> download worker -> file.
// Figures: seconds and Gbit/s of each, the worker's time over curl's, the process's resident memory
// above its level before the download (the proxy and tunnel add theirs in both runs; the
// difference is the worker's), and curl's own peak memory.
// Sizes: ZERNY_BENCH_DOWNLOAD_BYTES (default 1 GiB); rounds: ZERNY_BENCH_ROUNDS (default 3).
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "downloads/file_names.h"
#include "downloads/interception.h"
#include "host_sim.h"
#include "session/connect_commands.h"
#include "session/controller.h"
#include "session/run_time.h"

extern char** environ;

using namespace zerny;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Samples the process's resident size while it lives; peak() is the largest seen.
class RssSampler {
public:
    RssSampler() : base_(rss_kib()), peak_(base_), thread_([this] {
        while (!stop_) {
            peak_ = std::max(peak_.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }) {}
    ~RssSampler() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double added_mib() const { return static_cast<double>(peak_ - base_) / 1024.0; }

private:
    long base_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SilentPage {
public:
    void evaluate(std::string script) {
        std::lock_guard lock(mutex_);
        ++count_;
        last_ = std::move(script);
    }
    std::string last() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::string last_;
    int count_ = 0;
};

struct Run {
    double seconds = 0;
    double added_mib = 0;  // worker: process RSS above its start; curl: curl's own peak
    double process_mib = 0; // curl: our process's RSS above its start (proxy and tunnel)
    bool ok = false;
};

Run curl_download(const std::string& url, const fs::path& out) {
    std::vector<std::string> args{"curl", "-s", "-f", "--noproxy", "*", "-o", out.string(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Run run;
    RssSampler rss;
    auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return run;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rss.stop();
    run.added_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.process_mib = rss.added_mib();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

Run worker_download(const std::string& url, const fs::path& proposed, downloads::DownloadRegistry& registry) {
    auto page = std::make_shared<SilentPage>();
    Run run;
    RssSampler rss;
    auto t0 = Clock::now();
    // As the web view hands it over: the remote window's handler starts the worker.
    downloads::DownloadInterception handler([page](std::string script) { page->evaluate(std::move(script)); },
                                            registry, downloads::DownloadTiming{}, downloads::find_downloads_folder);
    (void)handler.download_requested(url, proposed.filename().string());
    while (registry.is_download_running(url)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rss.stop();
    run.added_mib = rss.added_mib();
    run.ok = page->last().find("state:'completed'") != std::string::npos;
    if (!run.ok) std::fprintf(stderr, "worker: %s\n", page->last().c_str());
    return run;
}

double gbps(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) * 8 / seconds / 1e9; }

} // namespace

int main() {
    const char* env_bytes = std::getenv("ZERNY_BENCH_DOWNLOAD_BYTES");
    const std::uint64_t bytes = env_bytes ? std::strtoull(env_bytes, nullptr, 10) : 1ull << 30;
    const char* env_rounds = std::getenv("ZERNY_BENCH_ROUNDS");
    const int rounds = env_rounds ? std::max(1, std::atoi(env_rounds)) : 3;

    auto home = fs::temp_directory_path() / ("zerny-download-bench-" + std::to_string(::getpid()));
    fs::create_directories(home / "Downloads");
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (home / "Downloads").c_str(), 1);
    ::unsetenv("TUNNEL_LAN_BEACON");

    // The viewer's run time with four pool threads; the host simulator shares its pool. It stops at
    // once at the end: what the host simulator leaves running there is not worth waiting for.
    session::RunTime run_time(4, std::chrono::nanoseconds::zero());

    host_sim::HostSimConfig config;
    config.key_file = home / "host.key";
    config.ipv4_only = true;
    config.beacon_target = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), host_sim::kBeaconPort);
    config.timing.beacon_interval = std::chrono::milliseconds(20);
    auto host = run_time.run(host_sim::HostSim::start(run_time.executor(), config));
    if (!host) {
        std::fprintf(stderr, "host simulator: %s\n", host.error().text().c_str());
        run_time.stop_pool();
        return 1;
    }
    // The endpoint and the copy loops run on the pool, as this benchmark has always measured them.
    session::ViewerController controller(run_time.executor(), {}, {}, run_time.beacon_executor());
    auto reply = run_time.run(session::connect_viewer(nullptr, controller, host.value()->pairing_code(), std::uint16_t{18290}, false));
    if (!reply) {
        std::fprintf(stderr, "connect failed: %s (is UDP port 11234 free for the LAN beacon?)\n", reply.error().text().c_str());
        host.value()->stop();
        run_time.stop_pool();
        return 1;
    }
    const auto port = *controller.current_status().port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/downloads/tasks/1/file?size=" + std::to_string(bytes);

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("download_bench: %llu MiB per download, %d rounds, %u CPUs, load %.2f %.2f %.2f\n",
                (unsigned long long)(bytes >> 20), rounds, std::thread::hardware_concurrency(), load[0], load[1], load[2]);

    downloads::DownloadRegistry registry;
    std::vector<double> curl_s, worker_s, worker_mib, curl_mib, proxy_mib;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        // Alternate who goes first, so neither always meets a warmer cache.
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (r % 2 == 0)) {
                auto c = curl_download(url, home / "curl.bin");
                ok &= c.ok && fs::file_size(home / "curl.bin") == bytes;
                curl_s.push_back(c.seconds);
                curl_mib.push_back(c.added_mib);
                proxy_mib.push_back(c.process_mib);
                fs::remove(home / "curl.bin");
            } else {
                auto w = worker_download(url, home / "Downloads" / "bench.bin", registry);
                ok &= w.ok && fs::file_size(home / "Downloads" / "bench.bin") == bytes;
                worker_s.push_back(w.seconds);
                worker_mib.push_back(w.added_mib);
                fs::remove(home / "Downloads" / "bench.bin");
            }
        }
        std::printf("round %d: curl -o %.2f s (%.2f Gbit/s)  worker %.2f s (%.2f Gbit/s)  worker/curl %.3f\n", r + 1,
                    curl_s.back(), gbps(bytes, curl_s.back()), worker_s.back(), gbps(bytes, worker_s.back()),
                    worker_s.back() / curl_s.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double c = median(curl_s), w = median(worker_s);
    std::printf("median: curl -o %.2f s, worker %.2f s, worker adds %+.1f %% (target <= 10 %%)\n", c, w, (w / c - 1) * 100);
    std::printf("memory: process RSS above start, peak: during worker %.1f MiB, during curl (proxy+tunnel only) %.1f MiB "
                "-> worker about %.1f MiB (target < 20 MB); curl's own peak RSS %.1f MiB\n",
                median(worker_mib), median(proxy_mib), median(worker_mib) - median(proxy_mib), median(curl_mib));
    ::getloadavg(load, 3);
    std::printf("load after: %.2f %.2f %.2f, path %s%s\n", load[0], load[1], load[2],
                controller.current_status().transportKind.value_or("not yet seen").c_str(), ok ? "" : "  (SOME DOWNLOADS FAILED)");

    controller.disconnect_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host.value()->stop();
    run_time.stop_pool();
    std::error_code ec;
    fs::remove_all(home, ec);
    return ok ? 0 : 1;
}
