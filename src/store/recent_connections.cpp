/*
 * Keeps the list of recent connections inside the stored configuration, together with the
 * protected pairing code behind quick connect. Each changing operation opens a ConfigChange,
 * loads, edits config.recent_connections and saves through the same guard. It passes the loaded
 * result along so an unusable file is kept aside. Checks that fail return before the save, so
 * nothing is written. Pairing codes are protected for the current user through the platform's data
 * protection and stored as Base64url text. load_quick_connect_code reverses that path under
 * config_lock alone.
 */
#include "store/recent_connections.h"

#include <algorithm>
#include <chrono>

#include "common/base64url.h"
#include "common/ids.h"
#include "common/utf8.h"
#include "platform/system/data_protection.h"
#include "store/config_access.h"
#include "store/pairing_code.h"

namespace zerny::store {

namespace {

// The system's protection takes at most 2^32 - 1 bytes.
constexpr std::uint64_t kProtectionLimit = std::uint64_t(1) << 32;

// A clock set before the epoch gives 0 instead of wrapping the unsigned value.
std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The pointer points into the vector, so any insert or erase on recent_connections invalidates it.
StoredRecentConnection* first_record(StoredConfig& config, std::string_view host) {
    auto it = std::find_if(config.recent_connections.begin(), config.recent_connections.end(),
                           [&](const StoredRecentConnection& r) { return r.host_node_id == host; });
    return it == config.recent_connections.end() ? nullptr : &*it;
}

// Protects the pairing code for this user; when that is impossible the record simply offers no
// quick connect.
Result<std::string> protected_code(std::string_view code) {
    // A code of 2^32 - 1 bytes still passes; 2^32 bytes or more is refused before the system call.
    if (code.size() >= kProtectionLimit) return Error("配对码长度超出系统保护限制");
    auto blob = platform::protect_for_current_user({reinterpret_cast<const std::uint8_t*>(code.data()), code.size()});
    if (!blob) return std::move(blob).error().context("Windows 凭据保护失败");
    // Base64url turns the binary blob into text that fits in a JSON string.
    return base64url_encode(*blob);
}

} // namespace

RememberOutcome remember_recent_connection(std::string_view host_node_id, std::string_view pairing_code,
                                           std::uint16_t port, std::optional<std::string> transport_kind) {
    RememberOutcome outcome;
    detail::ConfigChange guard;
    auto loaded = guard.load();
    StoredConfig config = std::move(loaded.config);
    auto& list = config.recent_connections;
    const StoredRecentConnection* previous = first_record(config, host_node_id);
    // The name is copied out before the erase below, which would otherwise leave previous
    // dangling.
    std::string display_name = previous ? previous->display_name : abbreviate_id(host_node_id);
    std::erase_if(list, [&](const StoredRecentConnection& r) { return r.host_node_id == host_node_id; });

    // Stored trimmed: the code was accepted with blanks around it, and quick connect must find it
    // exactly as a code begins.
    StoredRecentConnection record;
    record.host_node_id = std::string(host_node_id);
    record.display_name = std::move(display_name);
    record.last_connected_at = unix_now();
    record.last_port = port;
    record.last_transport_kind = std::move(transport_kind);
    auto code = protected_code(utf8::trim_white_space(pairing_code));
    // A protection failure still saves the record, only without a code, so it offers no quick
    // connect.
    if (code) record.encrypted_pairing_code = std::move(*code);
    else outcome.protection = std::move(code).error();
    // Newest first: with 50 other hosts already listed, the insert makes 51 and the resize drops
    // the last, oldest one.
    list.insert(list.begin(), std::move(record));
    if (list.size() > kMaxRecentConnections) list.resize(kMaxRecentConnections);
    outcome.saved = guard.save(config, loaded);
    return outcome;
}

Status touch_recent_connection(std::string_view host_node_id, std::uint16_t port, std::string transport_kind) {
    detail::ConfigChange guard;
    auto loaded = guard.load();
    StoredConfig config = std::move(loaded.config);
    StoredRecentConnection* record = first_record(config, host_node_id);
    // An unknown host is no error, and nothing is saved, so the file is not rewritten.
    if (!record) return {};
    record->last_connected_at = unix_now();
    record->last_port = port;
    // The kind is always set here, so a touch replaces an earlier absent kind with a value.
    record->last_transport_kind = std::move(transport_kind);
    return guard.save(config, loaded);
}

Result<ViewerPreferences> rename_stored_recent_connection(std::string_view host_node_id, std::string_view name) {
    detail::ConfigChange guard;
    auto loaded = guard.load();
    StoredConfig config = std::move(loaded.config);
    std::string_view trimmed = utf8::trim_white_space(name);
    std::size_t characters = utf8::count_characters(trimmed);
    // The count is taken on the trimmed text, so a name of only white space trims to 0 and is
    // refused.
    if (characters == 0 || characters > 64) return Error("设备名称长度必须为 1~64 个字符");
    StoredRecentConnection* record = first_record(config, host_node_id);
    // Both the name check and the lookup come before the save, so either error leaves the file
    // untouched.
    if (!record) return Error("未找到该连接记录");
    record->display_name = std::string(trimmed);
    if (auto st = guard.save(config, loaded); !st) return std::move(st).error();
    return viewer_preferences_from(config);
}

Result<ViewerPreferences> remove_stored_recent_connection(std::string_view host_node_id) {
    detail::ConfigChange guard;
    auto loaded = guard.load();
    StoredConfig config = std::move(loaded.config);
    // erase_if answers how many records went, which tells an unknown host apart from a removal.
    auto removed = std::erase_if(config.recent_connections,
                                 [&](const StoredRecentConnection& r) { return r.host_node_id == host_node_id; });
    if (removed == 0) return Error("未找到该连接记录");
    if (auto st = guard.save(config, loaded); !st) return std::move(st).error();
    return viewer_preferences_from(config);
}

Result<ViewerPreferences> clear_stored_recent_connections() {
    detail::ConfigChange guard;
    auto loaded = guard.load();
    StoredConfig config = std::move(loaded.config);
    config.recent_connections.clear();
    if (auto st = guard.save(config, loaded); !st) return std::move(st).error();
    return viewer_preferences_from(config);
}

Result<QuickConnectCode> load_quick_connect_code(std::string_view host_node_id) {
    // Reads under config_lock only and saves nothing, so it needs no ConfigChange.
    StoredConfig config = load_stored_config();
    const StoredRecentConnection* record = first_record(config, host_node_id);
    if (!record) return Error("未找到该最近连接记录");
    if (!record->encrypted_pairing_code) return Error("此记录创建于快速连接功能启用前，请重新粘贴配对码连接一次");

    auto blob = base64url_decode(*record->encrypted_pairing_code);
    if (!blob) return std::move(blob).error().context("保存的快速连接凭据无效");

    constexpr const char* kUnreadable = "无法读取已保存的快速连接凭据；请重新粘贴配对码";
    // The same limit as protected_code: a blob of 2^32 bytes or more is refused before it reaches
    // the system.
    if (blob->size() >= kProtectionLimit) return Error("快速连接凭据长度无效").context(kUnreadable);
    auto plain = platform::unprotect_for_current_user(*blob);
    if (!plain) return std::move(plain).error().context("Windows 凭据解密失败").context(kUnreadable);
    std::string code(plain->begin(), plain->end());
    // validate answers an error text, or nothing when the recovered bytes are valid UTF-8.
    if (auto bad = utf8::validate(code)) return Error(*bad).context("快速连接凭据文本无效").context(kUnreadable);

    // Only the prefix is checked here; the rest is returned as it was stored.
    if (code.size() < kPairingCodePrefix.size() || code.compare(0, kPairingCodePrefix.size(), kPairingCodePrefix) != 0)
        return Error("保存的快速连接凭据格式无效");
    return QuickConnectCode{std::move(code), record->last_port};
}

} // namespace zerny::store
