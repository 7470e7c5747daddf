/*
 * Reads and writes the program's JSON configuration file, and finds the per-user folders for it
 * and for the web view's data. Text becomes a StoredConfig through a shape-driven JSON reader that
 * hands each recent-connection record to a callback as it meets it. A StoredConfig becomes
 * indented JSON that refuses invalid UTF-8. Every change runs through ConfigChange, which takes an
 * in-process queue, then a lock file shared with other copies of the program, then config_lock,
 * before load_config_unlocked and save_config_unlocked touch the file. A file that cannot be read
 * or parsed loads as defaults and is kept aside under a numbered name before the next save
 * replaces it.
 */
#include "store/stored_config.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/system/database_check.h"
#include "platform/system/known_folders.h"
#include "platform/system/private_files.h"
#include "store/config_access.h"
#include "store/json_document.h"
#include "store/timing.h"
#include "common/outside_text.h"
#include "common/text.h"
#include "store/log.h"

namespace zerny::store {

namespace fs = std::filesystem;

namespace {

// Reads one recent-connection record. Each field's lambda writes straight into r and read_record
// drives them; the first four keys are marked required and the last two are not.
Result<StoredRecentConnection> record_from(const json::Document& doc, const json::Node& node) {
    StoredRecentConnection r;
    // text_into and optional_into build the per-field readers; the inner lambdas hold references
    // to doc and to the target member, both of which outlive fields.
    auto text_into = [&](std::string& out) {
        return [&doc, &out](const json::Node& v) -> Status {
            auto s = json::read_string(doc, v);
            if (!s) return std::move(s).error();
            out = std::move(*s);
            return {};
        };
    };
    auto optional_into = [&](std::optional<std::string>& out) {
        return [&doc, &out](const json::Node& v) -> Status {
            auto s = json::read_optional_string(doc, v);
            if (!s) return std::move(s).error();
            out = std::move(*s);
            return {};
        };
    };
    const json::Field fields[] = {
        {"hostNodeId", true, text_into(r.host_node_id)},
        {"displayName", true, text_into(r.display_name)},
        {"lastConnectedAt", true, [&](const json::Node& v) -> Status {
             auto n = json::read_unsigned(doc, v, UINT64_MAX, "u64");
             if (!n) return std::move(n).error();
             r.last_connected_at = *n;
             return {};
         }},
        {"lastPort", true, [&](const json::Node& v) -> Status {
             // The UINT16_MAX bound passed to the reader is what the narrowing cast below relies
             // on.
             auto n = json::read_unsigned(doc, v, UINT16_MAX, "u16");
             if (!n) return std::move(n).error();
             r.last_port = static_cast<std::uint16_t>(*n);
             return {};
         }},
        {"lastTransportKind", false, optional_into(r.last_transport_kind)},
        {"encryptedPairingCode", false, optional_into(r.encrypted_pairing_code)},
    };
    if (auto st = json::read_record(doc, node, "struct StoredRecentConnection", fields, 5); !st)
        return std::move(st).error();
    return r;
}

// An absent value becomes JSON null rather than a missing key, so every written record has the
// same six keys.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// Every top-level field is optional, so an absent key keeps the StoredConfig default.
Result<StoredConfig> stored_config_from_text(std::string_view text) {
    StoredConfig config;
    // The records are read one by one as the reader meets them, so a long list never exists twice.
    static const json::Shape kRecord{{{"hostNodeId", nullptr},
                                      {"displayName", nullptr},
                                      {"lastConnectedAt", nullptr},
                                      {"lastPort", nullptr},
                                      {"lastTransportKind", nullptr},
                                      {"encryptedPairingCode", nullptr}},
                                     nullptr,
                                     {}};
    // Not static, unlike kRecord: its callback captures this call's config, which collects each
    // record in file order as the reader meets it.
    const json::Shape records{{}, &kRecord, [&config](const json::Document& d, const json::Node& element) -> Status {
                                  auto record = record_from(d, element);
                                  if (!record) return std::move(record).error();
                                  config.recent_connections.push_back(std::move(*record));
                                  return {};
                              }};
    // The top-level shape names the four known keys and routes recentConnections to the streaming
    // records shape.
    const json::Shape shape{{{"port", nullptr}, {"autoOpenRemote", nullptr}, {"ipv4Only", nullptr}, {"recentConnections", &records}},
                            nullptr,
                            {}};
    auto doc = json::Document::parse(text, &shape);
    if (!doc) return std::move(doc).error();
    const json::Field fields[] = {
        {"port", false, [&](const json::Node& v) -> Status {
             auto n = json::read_unsigned(*doc, v, UINT16_MAX, "u16");
             if (!n) return std::move(n).error();
             config.port = static_cast<std::uint16_t>(*n);
             return {};
         }},
        {"autoOpenRemote", false, [&](const json::Node& v) -> Status {
             auto b = json::read_bool(*doc, v);
             if (!b) return std::move(b).error();
             config.auto_open_remote = *b;
             return {};
         }},
        {"ipv4Only", false, [&](const json::Node& v) -> Status {
             auto b = json::read_bool(*doc, v);
             if (!b) return std::move(b).error();
             config.ipv4_only = *b;
             return {};
         }},
        {"recentConnections", false, [&](const json::Node& v) -> Status {
             // Its records were taken while reading.
             if (v.kind != json::Node::Kind::Array)
                 return doc->error_at(v, "invalid type: " + doc->describe(v) + ", expected a sequence");
             return {};
         }},
    };
    if (auto st = json::read_record(*doc, doc->root(), "struct StoredConfig", fields, 0); !st) return std::move(st).error();
    return config;
}

// Builds the file text with two-space indentation and keys in the order written. Any
// std::exception, whether from invalid UTF-8 under the strict handler or from allocation, becomes
// an Error instead of escaping.
Result<std::string> stored_config_to_text(const StoredConfig& config) {
    try {
        nlohmann::ordered_json recent = nlohmann::ordered_json::array();
        for (const auto& r : config.recent_connections) {
            nlohmann::ordered_json j;
            j["hostNodeId"] = r.host_node_id;
            j["displayName"] = r.display_name;
            j["lastConnectedAt"] = r.last_connected_at;
            j["lastPort"] = static_cast<std::uint64_t>(r.last_port);
            j["lastTransportKind"] = optional_json(r.last_transport_kind);
            j["encryptedPairingCode"] = optional_json(r.encrypted_pairing_code);
            recent.push_back(std::move(j));
        }
        nlohmann::ordered_json j;
        j["port"] = static_cast<std::uint64_t>(config.port);
        j["autoOpenRemote"] = config.auto_open_remote;
        j["ipv4Only"] = config.ipv4_only;
        j["recentConnections"] = std::move(recent);
        // Strict on invalid UTF-8: writing a mangled name would silently change what the user stored.
        return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// The result of create_private_dirs is ignored, so the path is returned even when the folder could
// not be made; the writing paths (ConfigChange, save_config_unlocked) create it again and check.
Result<fs::path> viewer_config_dir() {
    auto base = platform::config_home();
    if (!base) return Error("no home folder for the configuration (neither XDG_CONFIG_HOME nor HOME is set, and the password database names none)");
    fs::path dir = *base / kConfigFolderName;
    (void)platform::create_private_dirs(dir);
    // Called on every lookup, also for a folder that already existed.
    platform::tighten_private_dir(dir);
    return dir;
}

// Needs both the data home and the cache home. Each of the two leaf folders is built the same way:
// the XDG home two levels up with create_private_dirs, the program's folder and the leaf with
// make_own_folder, then the program's folder tightened. The cookie file path lies inside the data
// folder.
Result<WebsiteDataFolders> website_data_folders() {
    auto data = platform::data_home();
    auto cache = platform::cache_home();
    if (!data || !cache) return Error("no home folder for the website data (neither XDG_DATA_HOME, XDG_CACHE_HOME nor HOME is set, and the password database names none)");
    const fs::path data_folder = *data / "Zerny Viewer" / "website-data";
    WebsiteDataFolders folders{data_folder, *cache / "Zerny Viewer" / "website-cache", data_folder / "cookies.sqlite"};
    for (const auto& dir : {folders.data, folders.cache}) {
        // The XDG folder is the user's to place anywhere; the program's own two are its own, so
        // that nothing the web view keeps lands where another user reads or plants it.
        if (auto made = platform::create_private_dirs(dir.parent_path().parent_path()); !made) return std::move(made).error();
        for (const auto& own : {dir.parent_path(), dir})
            if (auto made = platform::make_own_folder(own); !made) return std::move(made).error();
        platform::tighten_private_dir(dir.parent_path());
    }
    return folders;
}

// Returns true only when the cookie database was found damaged, a numbered copy was kept and the
// file was unlinked. A failed check, any finding other than damaged, a failed copy or a failed
// unlink returns false, and the file stays where it was.
bool set_aside_damaged_cookie_store(const WebsiteDataFolders& folders) {
    constexpr std::size_t kPathBytes = 1024;  // a path in the log line is written whole
    const fs::path& file = folders.cookies;
    auto checked = platform::check_database_file(file);
    if (!checked) {
        append_log_line("cookie_store_unchecked error=" + outside_text(checked.error().text(), kPathBytes));
        return false;
    }
    if (checked->found != platform::DatabaseCheck::Found::damaged) return false;
    // The copy goes into the data folder under a numbered name built from kInvalidCookieFileName.
    auto kept = platform::keep_numbered_copy(file, folders.data / kInvalidCookieFileName);
    if (!kept) {
        append_log_line("cookie_store_damaged file=" + outside_text(file.string(), kPathBytes) +
                        " error=" + outside_text(checked->why) + " kept=none reason=" +
                        outside_text(kept.error().text(), kPathBytes));
        return false;
    }
    if (::unlink(file.c_str()) != 0) return false;
    append_log_line("cookie_store_set_aside file=" + outside_text(file.string(), kPathBytes) +
                    " kept=" + outside_text(kept->string(), kPathBytes) + " error=" + outside_text(checked->why));
    return true;
}

fs::path viewer_config_path() {
    auto dir = viewer_config_dir();
    return dir ? *dir / kConfigFileName : fs::path();
}

// A function-local static, so the mutex is made on first use, thread-safely, and is shared by
// every caller in the process.
std::mutex& config_lock() {
    static std::mutex lock;
    return lock;
}

// Locks and never unlocks: afterwards every load, save and change in this process waits for ever,
// so the file stays still until exit. Calling it on a thread that already holds config_lock is
// undefined for std::mutex.
void hold_config_until_exit() { config_lock().lock(); }

namespace detail {

// Answers the configuration and whether an unusable file is present. With no config folder it
// gives defaults with the flag clear. A read error, a too-large file or unparseable text gives
// defaults with the flag set, so the next save keeps a copy. Any other finding short of whole
// gives defaults with the flag clear.
LoadedConfig load_config_unlocked() {
    auto dir = viewer_config_dir();
    if (!dir) return {StoredConfig{}, false};
    auto content = platform::read_private_file(*dir / kConfigFileName, kMaxConfigFileBytes, true);
    if (!content) return {StoredConfig{}, true};
    if (content->found != platform::FileContent::Found::whole)
        return {StoredConfig{}, content->found == platform::FileContent::Found::too_large};
    auto parsed = stored_config_from_text(content->bytes);
    if (!parsed) return {StoredConfig{}, true};
    return {std::move(*parsed), false};
}

// Order matters. The text is serialized before the disk is touched, so a serialization error
// leaves the file as it was. The unusable file is copied aside before the atomic write, so a
// failed copy stops the save with the file intact.
Status save_config_unlocked(const StoredConfig& config, const LoadedConfig& replaced) {
    auto dir = viewer_config_dir();
    if (!dir) return std::move(dir).error().context("创建配置目录失败");
    if (auto st = platform::create_private_dirs(*dir); !st) return std::move(st).error().context("创建配置目录失败");
    auto text = stored_config_to_text(config);
    if (!text) return std::move(text).error().context("序列化配置失败");
    // A link the user made stays a link: the new content goes to its target.
    auto target = platform::replaceable_file(*dir / kConfigFileName);
    if (!target) return std::move(target).error().context("保存配置失败");
    // A file we could not use is kept aside before it is replaced, so a damaged or hand-edited
    // configuration is never lost without a trace.
    if (replaced.present_but_invalid) {
        if (auto st = platform::keep_numbered_copy(*target, *dir / kInvalidConfigFileName); !st)
            return std::move(st).error().context("保存配置失败");
    }
    // Under the lock file no other copy writes: a temporary file there is what a copy that was
    // killed half-way through its write left.
    platform::remove_stale_temporary_files(*target);
    if (auto st = platform::write_file_atomically(*target, *text); !st) return std::move(st).error().context("保存配置失败");
    return {};
}

namespace {

// The changes of this process wait here for their turn at the lock file, so that one thread at a
// time tries it and the others sleep, within the same bound.
std::timed_mutex& change_queue() {
    // A timed mutex, so a waiting thread can give up at the same deadline as the lock-file wait.
    static std::timed_mutex queue;
    return queue;
}

} // namespace

// Takes three locks in a fixed order: the in-process queue, the lock file shared with other
// copies, then config_lock. The first two share one deadline, config_lock_wait from now. A failure
// at either is recorded in lock_failure_, and the constructor still goes on to take config_lock,
// so loading works and only save refuses.
ConfigChange::ConfigChange() {
    // Without the folder the save says why nothing can be written.
    auto dir = viewer_config_dir();
    if (dir && platform::create_private_dirs(*dir)) {
        const StoreTiming timing;
        const auto until = std::chrono::steady_clock::now() + timing.config_lock_wait;
        const fs::path lock = *dir / kConfigLockFileName;
        // Held for the guard's lifetime, so other threads of this process wait here instead of
        // polling the lock file.
        queued_ = std::unique_lock(change_queue(), until);
        if (!queued_.owns_lock()) {
            // The wait is printed with one decimal; for example, a wait of 2.5 seconds reads "2.5
            // s".
            lock_failure_ = Error("lock " + lock.string() + ": another process holds it (given up after " +
                                  format_fixed(std::chrono::duration<double>(timing.config_lock_wait).count(), 1) +
                                  " s, behind an earlier change of this program)");
        } else if (auto locked = platform::lock_file(lock, {until, timing.config_lock_poll})) {
            // The file lock is kept in between_processes_ until the guard is destroyed.
            between_processes_.emplace(std::move(*locked));
        } else {
            lock_failure_ = std::move(locked).error();
        }
    }
    // Untimed: it waits for any in-process reader or writer, also when the queue or the file lock
    // failed.
    in_process_ = std::unique_lock(config_lock());
}

Status ConfigChange::save(const StoredConfig& config, const LoadedConfig& replaced) const {
    // With a lock failure nothing is written, and the recorded error is wrapped with the save
    // context.
    if (lock_failure_) return Error(*lock_failure_).context("保存配置失败");
    return save_config_unlocked(config, replaced);
}

} // namespace detail

// Takes config_lock only, not the lock file, and drops the unusable-file flag.
StoredConfig load_stored_config() {
    std::lock_guard guard(config_lock());
    return detail::load_config_unlocked().config;
}

Status save_stored_config(const StoredConfig& config) {
    detail::ConfigChange guard;
    // The load here serves only the flag that decides whether an unusable file is kept aside; its
    // config is discarded.
    return guard.save(config, guard.load());
}

Status change_stored_config(const std::function<bool(StoredConfig&)>& change) {
    detail::ConfigChange guard;
    auto loaded = guard.load();
    StoredConfig config = std::move(loaded.config);
    // A change that answers false saves nothing and counts as success.
    if (!change(config)) return {};
    return guard.save(config, loaded);
}

std::uint16_t load_saved_port() { return load_stored_config().port; }

// The port is stored as given; no range check happens here, unlike in update_viewer_preferences.
Status save_default_port(std::uint16_t port) {
    return change_stored_config([port](StoredConfig& config) {
        config.port = port;
        return true;
    });
}

} // namespace zerny::store
