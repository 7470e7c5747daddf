#include "store/stored_config.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "platform/system/known_folders.h"
#include "platform/system/private_files.h"
#include "store/config_access.h"
#include "store/json_document.h"

namespace zerny::store {

namespace fs = std::filesystem;

namespace {

Result<StoredRecentConnection> record_from(const json::Document& doc, const json::Node& node) {
    StoredRecentConnection r;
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

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

Result<StoredConfig> stored_config_from_text(std::string_view text) {
    auto doc = json::Document::parse(text);
    if (!doc) return std::move(doc).error();
    StoredConfig config;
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
             if (v.kind != json::Node::Kind::Array)
                 return doc->error_at(v, "invalid type: " + json::describe(v) + ", expected a sequence");
             config.recent_connections.clear();
             for (const auto& element : v.children) {
                 auto record = record_from(*doc, element);
                 if (!record) return std::move(record).error();
                 config.recent_connections.push_back(std::move(*record));
             }
             return {};
         }},
    };
    if (auto st = json::read_record(*doc, doc->root(), "struct StoredConfig", fields, 0); !st) return std::move(st).error();
    return config;
}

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

fs::path viewer_config_dir() {
    auto base = platform::config_home();
    fs::path dir = (base ? *base : fs::path(".")) / "Zerny Viewer";
    (void)platform::create_private_dirs(dir);
    return dir;
}

fs::path viewer_config_path() { return viewer_config_dir() / kConfigFileName; }

std::mutex& config_lock() {
    static std::mutex lock;
    return lock;
}

namespace detail {

LoadedConfig load_config_unlocked() {
    auto content = platform::read_whole_file(viewer_config_path());
    if (auto* failure = std::get_if<platform::ReadFailure>(&content)) return {StoredConfig{}, !failure->not_found};
    auto parsed = stored_config_from_text(std::get<platform::FileContent>(content).bytes);
    if (!parsed) return {StoredConfig{}, true};
    return {std::move(*parsed), false};
}

Status save_config_unlocked(const StoredConfig& config) {
    fs::path path = viewer_config_path();
    if (auto st = platform::create_private_dirs(path.parent_path()); !st)
        return std::move(st).error().context("创建配置目录失败");
    auto text = stored_config_to_text(config);
    if (!text) return std::move(text).error().context("序列化配置失败");
    path = viewer_config_path();
    // A file we could not use is kept aside before it is replaced, so a damaged or hand-edited
    // configuration is never lost without a trace.
    if (load_config_unlocked().present_but_invalid) {
        if (auto st = platform::preserve_file_as(path, path.parent_path() / kInvalidConfigFileName); !st)
            return std::move(st).error().context("保存配置失败");
    }
    if (auto st = platform::write_file_atomically(path, *text); !st) return std::move(st).error().context("保存配置失败");
    return {};
}

} // namespace detail

StoredConfig load_stored_config() {
    std::lock_guard guard(config_lock());
    return detail::load_config_unlocked().config;
}

Status save_stored_config(const StoredConfig& config) {
    std::lock_guard guard(config_lock());
    return detail::save_config_unlocked(config);
}

Status change_stored_config(const std::function<bool(StoredConfig&)>& change) {
    std::lock_guard guard(config_lock());
    StoredConfig config = detail::load_config_unlocked().config;
    if (!change(config)) return {};
    return detail::save_config_unlocked(config);
}

std::uint16_t load_saved_port() { return load_stored_config().port; }

void save_default_port(std::uint16_t port) {
    (void)change_stored_config([port](StoredConfig& config) {
        config.port = port;
        return true;
    });
}

} // namespace zerny::store
