// The store's own access to the file: the guard of one load-change-save sequence, and the load and
// save it makes.
#pragma once

#include <mutex>
#include <optional>

#include "platform/system/private_files.h"
#include "store/stored_config.h"

namespace zerny::store::detail {

struct LoadedConfig {
    StoredConfig config;        // the defaults when the file is missing or unusable
    bool present_but_invalid;   // a file is there but could not be read, is too large or is invalid
};

LoadedConfig load_config_unlocked();
// `replaced` is what the load before this save found; an unusable file is kept aside first. Only
// under ConfigChange with its file lock.
Status save_config_unlocked(const StoredConfig& config, const LoadedConfig& replaced);

// One load-change-save sequence, whole against every other one: the lock file beside the
// configuration against the other copies of the program (the desktop program, CLI viewers), then
// config_lock against the threads of this process, both held until the sequence ends. Plain code
// only: never kept across a co_await.
//
// The lock file is waited for no longer than StoreTiming's config_lock_wait, and the changes of
// this process queue for it within that same bound, one of them trying it at a time; config_lock,
// which every read takes, is never held during that wait, so no reader waits for another process.
// A lock file that cannot be taken (held past the wait, a read-only folder, a link or a folder in
// its place) does not stop the load, so a change still meets its own checks first; its save then
// fails with "保存配置失败" over why, and nothing is written: the change is reported, never
// silently lost or made without the guard.
class ConfigChange {
public:
    ConfigChange();
    ConfigChange(const ConfigChange&) = delete;
    ConfigChange& operator=(const ConfigChange&) = delete;

    LoadedConfig load() const { return load_config_unlocked(); }
    Status save(const StoredConfig& config, const LoadedConfig& replaced) const;

private:
    std::unique_lock<std::timed_mutex> queued_;     // this process's changes, in turn for the lock file
    std::optional<platform::FileLock> between_processes_;
    std::optional<Error> lock_failure_;
    std::unique_lock<std::mutex> in_process_;       // config_lock, taken last
};

} // namespace zerny::store::detail
