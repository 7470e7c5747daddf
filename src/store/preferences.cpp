/*
 * Builds the settings view the pages see from the stored configuration, and turns that view into
 * JSON with a fixed key order. Each record becomes a RecentConnectionView that carries only
 * whether a protected pairing code exists, and the view adds the configuration file's path.
 * update_viewer_preferences runs one load-change-save under a ConfigChange and answers the view of
 * what it saved.
 */
#include "store/preferences.h"

#include "store/config_access.h"
#include "store/json_text.h"

namespace zerny::store {

// The protected code itself is never copied; only its presence becomes quick_connect_available.
RecentConnectionView recent_connection_view(const StoredRecentConnection& record) {
    return RecentConnectionView{
        record.host_node_id,  record.display_name,        record.last_connected_at,
        record.last_port,     record.last_transport_kind, record.encrypted_pairing_code.has_value(),
    };
}

ViewerPreferences viewer_preferences_from(const StoredConfig& config) {
    ViewerPreferences view;
    view.default_port = config.port;
    view.ipv4_only = config.ipv4_only;
    view.recent_connections.reserve(config.recent_connections.size());
    for (const auto& record : config.recent_connections) view.recent_connections.push_back(recent_connection_view(record));
    // viewer_config_path goes through viewer_config_dir, so building a view may create the
    // configuration folder.
    view.config_path = viewer_config_path().string();
    return view;
}

ViewerPreferences load_viewer_preferences() { return viewer_preferences_from(load_stored_config()); }

Result<ViewerPreferences> update_viewer_preferences(std::optional<std::uint16_t> default_port,
                                                    std::optional<bool> auto_open_remote,
                                                    std::optional<bool> ipv4_only) {
    detail::ConfigChange guard;
    auto loaded = guard.load();
    StoredConfig config = std::move(loaded.config);
    // Checked after the load but before any change, so a rejected port returns without saving. For
    // example, 80 is refused while 1024 and 65535 pass; no upper check is needed for a 16-bit
    // value.
    if (default_port && *default_port < 1024) return Error("默认端口必须在 1024~65535 之间");
    if (default_port) config.port = *default_port;
    if (auto_open_remote) config.auto_open_remote = *auto_open_remote;
    if (ipv4_only) config.ipv4_only = *ipv4_only;
    if (auto st = guard.save(config, loaded); !st) return std::move(st).error();
    return viewer_preferences_from(config);
}

nlohmann::ordered_json recent_connection_view_json(const RecentConnectionView& view) {
    nlohmann::ordered_json j;
    j["hostNodeId"] = view.host_node_id;
    j["displayName"] = view.display_name;
    j["lastConnectedAt"] = view.last_connected_at;
    j["lastPort"] = static_cast<std::uint64_t>(view.last_port);
    // An absent transport kind is written as JSON null, never left out, so every entry has the
    // same six keys.
    j["lastTransportKind"] = view.last_transport_kind ? nlohmann::ordered_json(*view.last_transport_kind) : nullptr;
    j["quickConnectAvailable"] = view.quick_connect_available;
    return j;
}

nlohmann::ordered_json viewer_preferences_json(const ViewerPreferences& preferences) {
    nlohmann::ordered_json recent = nlohmann::ordered_json::array();
    for (const auto& view : preferences.recent_connections) recent.push_back(recent_connection_view_json(view));
    nlohmann::ordered_json j;
    j["defaultPort"] = static_cast<std::uint64_t>(preferences.default_port);
    j["ipv4Only"] = preferences.ipv4_only;
    j["recentConnections"] = std::move(recent);
    j["configPath"] = preferences.config_path;
    return j;
}

std::string viewer_preferences_to_json(const ViewerPreferences& preferences) {
    return to_compact_json(viewer_preferences_json(preferences));
}

} // namespace zerny::store
