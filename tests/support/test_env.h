// Test helpers: a temporary folder removed at the end of the test, and scoped environment overrides
// so a test can point the program's known folders at it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace zerny::test {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("zerny-test-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(path_, ec)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh per-test home: XDG config and data homes inside a temporary folder.
class ScopedHome {
public:
    ScopedHome()
        : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
          data_("XDG_DATA_HOME", (dir_.path() / "data").string()),
          downloads_("XDG_DOWNLOAD_DIR", (dir_.path() / "Downloads").string()) {}
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv config_, data_, downloads_;
};

} // namespace zerny::test
