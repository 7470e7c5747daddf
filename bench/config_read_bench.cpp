// What a read of the configuration file costs in memory at the largest size the store accepts:
// the peak of heap bytes in use during load_stored_config, as a multiple of the file's size, for
// a file of real-looking records, of the smallest records the rules allow, and of filler that the
// reader skips.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "store/stored_config.h"

namespace {

std::atomic<std::size_t> in_use{0}, peak{0};

void note_alloc(void* p) {
    if (!p) return;
    std::size_t now = in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
}

} // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    in_use.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string fill(const std::string& head, const std::string& element, const std::string& tail) {
    std::string text = head;
    const std::size_t limit = zerny::store::kMaxConfigFileBytes - tail.size() - element.size() - 1;
    bool first = true;
    while (text.size() < limit) {
        if (!first) text += ',';
        text += element;
        first = false;
    }
    return text + tail;
}

void measure(const char* name, const std::string& text, const std::filesystem::path& file) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
    peak = in_use.load();
    std::size_t before = in_use.load();
    auto start = std::chrono::steady_clock::now();
    auto config = zerny::store::load_stored_config();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::size_t extra = peak.load() - before;
    std::printf("%-28s file %8zu bytes  records %7zu  peak heap %10zu bytes = %5.2f x file  %7.1f ms\n", name,
                text.size(), config.recent_connections.size(), extra, double(extra) / double(text.size()), ms);
}

} // namespace

int main() {
    auto home = std::filesystem::temp_directory_path() / ("zerny-config-bench-" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    auto file = *zerny::store::viewer_config_dir() / zerny::store::kConfigFileName;

    const std::string code(420, 'Q');  // the Base64 of a protected pairing code is about this long
    const std::string real_record = R"({"hostNodeId":")" + std::string(64, 'a') +
                                    R"(","displayName":"显微镜 A-12 实验室","lastConnectedAt":1765800000,"lastPort":8088,)"
                                    R"("lastTransportKind":"P2P 直连","encryptedPairingCode":")" + code + R"("})";
    measure("real records", fill(R"({"port":8088,"recentConnections":[)", real_record, "]}"), file);
    measure("smallest records", fill(R"({"recentConnections":[)", R"(["","",0,0,null])", "]}"), file);
    measure("skipped numbers", fill(R"({"filler":[)", "0", "]}"), file);
    measure("skipped strings", fill(R"({"filler":[)", R"("")", "]}"), file);
    measure("skipped objects", fill(R"({"filler":[)", R"({"a":{}})", "]}"), file);
    std::filesystem::remove_all(home);
    return 0;
}
