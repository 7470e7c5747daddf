#include "platform/system/known_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
#include <system_error>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace zerny::platform {

namespace fs = std::filesystem;

namespace {

// An environment variable that holds an absolute path; XDG says relative values are to be ignored.
std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// $HOME when it is an absolute path, else the home the password database gives this user: a
// program started by a service or `env -i` has no HOME, and its files must still go to the same place.
std::optional<fs::path> home_dir() {
    if (auto home = absolute_env_path("HOME")) return home;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
    return fs::path(found->pw_dir);
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads" or
// XDG_DOWNLOAD_DIR="/abs/path".
std::optional<fs::path> user_dirs_download_dir(const fs::path& home) {
    auto config = config_home();
    if (!config) return std::nullopt;
    // Read whole through a close-on-exec descriptor (an ifstream's is inherited by children).
    std::string text;
    Fd fd(::open((*config / "user-dirs.dirs").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0 && text.size() < (1u << 20);) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    fd.reset();
    std::istringstream in(text);
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        auto end = line.find('"', key.size());
        if (end == std::string::npos) continue;
        std::string value = line.substr(key.size(), end - key.size());
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            if (!rest.empty() && rest[0] != '/') continue;
            return rest.empty() ? home : home / rest.substr(1);
        }
        if (!value.empty() && value[0] == '/') return fs::path(value);
    }
    return std::nullopt;
}

} // namespace

std::optional<fs::path> config_home() {
    if (auto dir = absolute_env_path("XDG_CONFIG_HOME")) return dir;
    if (auto home = home_dir()) return *home / ".config";
    return std::nullopt;
}

std::optional<fs::path> data_home() {
    if (auto dir = absolute_env_path("XDG_DATA_HOME")) return dir;
    if (auto home = home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> cache_home() {
    if (auto dir = absolute_env_path("XDG_CACHE_HOME")) return dir;
    if (auto home = home_dir()) return *home / ".cache";
    return std::nullopt;
}

std::optional<fs::path> downloads_dir() {
    if (auto dir = absolute_env_path("XDG_DOWNLOAD_DIR")) return dir;
    auto home = home_dir();
    if (!home) return std::nullopt;
    if (auto dir = user_dirs_download_dir(*home)) return dir;
    return *home / "Downloads";
}

Status create_private_dirs(const fs::path& dir) {
    // Mostly the folder is there already (every log line asks): one look instead of a mkdir and
    // a stat for each part of the path.
    struct stat there {};
    if (::stat(dir.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return {};
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        return Error("mkdir " + partial.string() + ": " + system_error_text(err));
    }
    return {};
}

Status make_own_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        return Error("mkdir " + dir.string() + ": " + system_error_text(err));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const int err = errno;
        return Error("lstat " + dir.string() + ": " + system_error_text(err));
    }
    if (S_ISLNK(st.st_mode)) return Error(dir.string() + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return Error(dir.string() + " is owned by another user (uid " + std::to_string(st.st_uid) + ")");
    return {};
}

void tighten_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
}

} // namespace zerny::platform
