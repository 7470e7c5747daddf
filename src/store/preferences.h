// The views of the configuration that the pages see: never the file itself, never the protected
// pairing codes, never autoOpenRemote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "store/stored_config.h"

namespace zerny::store {

// One recent connection as the pages see it. JSON keys, in this order: hostNodeId, displayName,
// lastConnectedAt, lastPort, lastTransportKind, quickConnectAvailable.
struct RecentConnectionView {
    std::string host_node_id;
    std::string display_name;
    std::uint64_t last_connected_at = 0;
    std::uint16_t last_port = 0;
    std::optional<std::string> last_transport_kind;  // null in JSON when absent
    bool quick_connect_available = false;            // the record holds a protected pairing code

    bool operator==(const RecentConnectionView&) const = default;
};

// The settings view. JSON keys, in this order: defaultPort, ipv4Only, recentConnections, configPath.
struct ViewerPreferences {
    std::uint16_t default_port = 8088;
    bool ipv4_only = false;
    std::vector<RecentConnectionView> recent_connections;  // newest first
    std::string config_path;                               // full path of viewer-config.json

    bool operator==(const ViewerPreferences&) const = default;
};

// The view of a record / of a whole configuration (config_path is filled from viewer_config_path(),
// empty without a home folder).
RecentConnectionView recent_connection_view(const StoredRecentConnection& record);
ViewerPreferences viewer_preferences_from(const StoredConfig& config);

// The view of the file as it is now. Never fails: an invalid file shows as the defaults.
ViewerPreferences load_viewer_preferences();

// Changes the given values (absent ones stay as stored), saves (also when nothing is given) and
// answers the new view. Error: "默认端口必须在 1024~65535 之间" for a port below 1024 (nothing of the
// call is stored), or a save error.
Result<ViewerPreferences> update_viewer_preferences(std::optional<std::uint16_t> default_port,
                                                    std::optional<bool> auto_open_remote,
                                                    std::optional<bool> ipv4_only);

// JSON values in key order, for embedding in larger replies, and the compact reply text.
nlohmann::ordered_json recent_connection_view_json(const RecentConnectionView& view);
nlohmann::ordered_json viewer_preferences_json(const ViewerPreferences& preferences);
std::string viewer_preferences_to_json(const ViewerPreferences& preferences);

} // namespace zerny::store
