// The list of recent connections inside the configuration file, and the protected pairing code that
// lets a remembered host be reached again with one click.
//
// Every operation is one load-change-save sequence under config_lock. The list stays newest first,
// one record per host, at most 50 records; a hand-edited file that breaks this is coped with
// (first-match for rename, touch and quick connect; all matches for remember and remove).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/preferences.h"

namespace zerny::store {

inline constexpr std::size_t kMaxRecentConnections = 50;

// Remembers a host after a successful connect: its earlier records go, a new one goes first with the
// earlier display name (abbreviated identity for a new host), now as lastConnectedAt, `port`, `kind`
// and the freshly protected pairing code (trimmed of white space first). Nothing here fails the
// connect; what went wrong is answered for its log line.
struct RememberOutcome {
    Status protection;  // "Windows 凭据保护失败" over the cause: the record offers no quick connect
    Status saved;       // the save error: the file is as it was
};
RememberOutcome remember_recent_connection(std::string_view host_node_id, std::string_view pairing_code,
                                           std::uint16_t port, std::optional<std::string> transport_kind = std::nullopt);

// Refreshes the host's first record after a path change: time, port and transport kind; its place in
// the list stays. Does nothing when the host is not in the list. Returns the save error, which the
// caller logs and otherwise ignores.
Status touch_recent_connection(std::string_view host_node_id, std::uint16_t port, std::string transport_kind);

// Gives the host's first record the name trimmed of white space (1 to 64 characters) and answers the
// new preferences view. Errors: "设备名称长度必须为 1~64 个字符", "未找到该连接记录", a save error.
Result<ViewerPreferences> rename_stored_recent_connection(std::string_view host_node_id, std::string_view name);

// Removes every record of the host. Errors: "未找到该连接记录" (nothing saved), a save error.
Result<ViewerPreferences> remove_stored_recent_connection(std::string_view host_node_id);

// Empties the list (and saves, also when it was empty). Errors: a save error.
Result<ViewerPreferences> clear_stored_recent_connections();

// What quick connect needs of a record.
struct QuickConnectCode {
    std::string pairing_code;   // the unprotected pairing code, as stored
    std::uint16_t last_port = 0; // the port to ask for again
};

// Recovers the pairing code stored with the host's first record. Errors: "未找到该最近连接记录";
// "此记录创建于快速连接功能启用前，请重新粘贴配对码连接一次"; "保存的快速连接凭据无效" over the
// decoder's message; "无法读取已保存的快速连接凭据；请重新粘贴配对码" over "快速连接凭据长度无效",
// "Windows 凭据解密失败" (over the cause) or "快速连接凭据文本无效" (over the cause);
// "保存的快速连接凭据格式无效".
Result<QuickConnectCode> load_quick_connect_code(std::string_view host_node_id);

} // namespace zerny::store
