// The configuration file "viewer-config.json": its records, where it lives, how it is read and
// written, and the one lock that serialises every access to it.
//
// Nothing is cached: every call reads the file afresh and every change writes it back whole, on the
// caller's thread, so the pages always see what the connect tasks just stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zerny::store {

// One remembered host. JSON keys, in this order: hostNodeId, displayName, lastConnectedAt,
// lastPort, lastTransportKind, encryptedPairingCode.
struct StoredRecentConnection {
    std::string host_node_id;                          // 64 lower-case hex digits; the record's key
    std::string display_name;                          // abbreviated identity until the user names it
    std::uint64_t last_connected_at = 0;               // Unix seconds of the last connect or path change
    std::uint16_t last_port = 0;                       // proxy port of the last connection
    std::optional<std::string> last_transport_kind;    // "P2P 直连", "中继", "其他"; none until a path is seen
    std::optional<std::string> encrypted_pairing_code; // Base64url of the protected code; none = no quick connect

    bool operator==(const StoredRecentConnection&) const = default;
};

// The whole content of the configuration file. JSON keys, in this order: port, autoOpenRemote,
// ipv4Only, recentConnections.
struct StoredConfig {
    std::uint16_t port = 8088;                                // default local proxy port
    bool auto_open_remote = true;                             // stored by the preferences command only
    bool ipv4_only = false;                                   // IPv4-only networking
    std::vector<StoredRecentConnection> recent_connections;   // newest first, at most 50

    bool operator==(const StoredConfig&) const = default;
};

inline constexpr const char* kConfigFileName = "viewer-config.json";
// Beside the file: every copy of the program locks it across each load-change-save, so that two
// copies changing the file at once both keep their change. Left in place.
inline constexpr const char* kConfigLockFileName = "viewer-config.json.lock";
// Where an invalid file is kept when a change is about to replace it; a later one, when that name
// is taken, goes beside it as "viewer-config.json.invalid.1", ".2" and so on.
inline constexpr const char* kInvalidConfigFileName = "viewer-config.json.invalid";
// A file larger than this is invalid without being read: a real one (four keys, at most 50
// records) is a few KiB, and reading whatever was put there must not cost the program its memory.
inline constexpr std::size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

inline constexpr const char* kConfigFolderName = "Zerny Viewer";

// The configuration folder "Zerny Viewer" under the XDG config home. Creates it (mode 0700) with
// its missing parents on every call, ignoring failures, and takes group and other access away
// from an existing one. Without any home folder it is an error: the files never land in whatever
// the current folder happens to be.
Result<std::filesystem::path> viewer_config_dir();

// viewer_config_dir() / "viewer-config.json", as shown to the user; empty without a home folder.
std::filesystem::path viewer_config_path();

// Where the web view keeps what the hosts' pages store: "Zerny Viewer/website-data" under the XDG
// data home (cookies, in `cookies`, local storage, IndexedDB, service workers) and "Zerny
// Viewer/website-cache" under the XDG cache home (the HTTP cache, cache storage). Both are created
// (mode 0700) with their missing parents. Without a home folder, when one cannot be created, or
// when either of the program's two folders on each side is a symbolic link or another user's
// folder, it is an error: nothing is then kept beyond the run.
struct WebsiteDataFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
    std::filesystem::path cookies;  // the cookie database, in `data`
};
Result<WebsiteDataFolders> website_data_folders();

// A damaged cookie database is kept beside itself under this name, or the first free ".1", ".2"...
inline constexpr const char* kInvalidCookieFileName = "cookies.sqlite.invalid";

// Before the web view opens it: a cookie database that SQLite finds damaged (the web view would
// keep no cookie in it, only warn) is kept aside as kInvalidCookieFileName says and taken away, so
// that the web view makes a new one; the log says so ("cookie_store_set_aside"). One that is
// whole, missing, or that cannot be checked (in use by a write of another copy, a journal to roll
// back first: logged, "cookie_store_unchecked") stays as it is. Whether it was set aside.
bool set_aside_damaged_cookie_store(const WebsiteDataFolders& folders);

// The process-wide lock of the configuration file, held across every read and across every
// load-change-save sequence (which also takes the lock file kConfigLockFileName, against the
// other copies of the program, before it: waited for no longer than StoreTiming's
// config_lock_wait, store/timing.h; a change that did not get it in time fails its save with
// "保存配置失败" over the lock's path, writing nothing; reading never waits for it). A leaf lock:
// nothing else is taken while it is held. Not re-entrant, so never call the functions of this
// store while holding it yourself.
std::mutex& config_lock();

// For a process about to end without running its destructors (_exit): waits until a change of the
// file in progress on another thread has been written whole (never for one that is still waiting
// for the lock file), and keeps every later one from starting. Never returns the lock; not on a
// thread that holds it.
void hold_config_until_exit();

// Reads the file under config_lock; a missing, unreadable, oversized or invalid file gives the
// defaults. Only a regular file of this user is read (through a symbolic link too), and a FIFO or
// device there is never waited on.
// Never fails, reports nothing, logs nothing.
StoredConfig load_stored_config();

// Writes `config` as the whole file under config_lock and the lock file (a temporary file renamed
// over the old one, after removing any that a copy killed in the middle of a write left; through a
// symbolic link, over the link's target, so the link stays). A file there that could not be used
// is first kept aside under a numbered name. Something other than a regular file, or a
// link to one of the user's, is not replaced: the save fails instead.
// Errors: "创建配置目录失败", "序列化配置失败" or "保存配置失败", each over the system's text
// (a lock file held by another process past the wait: over the lock's path and how long it waited).
Status save_stored_config(const StoredConfig& config);

// One load-change-save sequence under config_lock and the lock file: loads (defaults when invalid),
// calls `change`, and saves when `change` returns true. The save error is returned; when `change`
// returns false nothing is written. Every change operation of the store is built on this.
Status change_stored_config(const std::function<bool(StoredConfig&)>& change);

// The stored default port (8088 when the file is missing or invalid).
std::uint16_t load_saved_port();

// Stores `port` as the default port, leaving everything else in the file as it is. No range check:
// the connect sequence stores the port the proxy actually bound. Returns the save error, which the
// connect logs and otherwise ignores.
Status save_default_port(std::uint16_t port);

// The file format itself, for tests and tools: the exact text written (two-space indentation, keys
// in field order, raw UTF-8, no final line feed), and the reading rules (object or array form,
// duplicate keys refused, no byte-order mark, exactly one value). The reader's error explains why
// a text is invalid.
Result<std::string> stored_config_to_text(const StoredConfig& config);
Result<StoredConfig> stored_config_from_text(std::string_view text);

} // namespace zerny::store
