/*
 * Decides from the serialised URL text alone whether a download goes to the program's own fetcher,
 * and derives a file name from the URL's last path segment.
 */
#include "downloads/url_rules.h"

#include <cctype>

#include "common/url_parts.h"

namespace zerny::downloads {

namespace {

// These are plain substring tests on the encoded path, so "/api/items/7/file" qualifies, as does
// any path containing "/snapshots/". The cell-tracking overlay needs all three of its conditions.
bool is_download_route_path(std::string_view path) {
    auto contains = [&](std::string_view part) { return path.find(part) != std::string_view::npos; };
    return path.ends_with("/file") || contains("/downloads/tasks/") || contains("/timelapse/videos/") ||
           contains("/videos/") || contains("/snapshots/") || contains("/zstack/") || path.ends_with("/overlay-file") ||
           (path.starts_with("/analysis-v1/") && contains("/cell-tracking/exports/") && path.ends_with("/overlay"));
}

} // namespace

std::optional<UrlParts> split_url(std::string_view url) {
    const auto split = url::split(url);
    if (!split) return std::nullopt;
    UrlParts parts;
    for (char c : split->scheme) parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.path = std::string(split->path);
    // A URL with no authority and no leading slash, such as "mailto:x", has an opaque path.
    parts.opaque_path = !split->authority && !split->path.starts_with('/');
    return parts;
}

bool is_app_download_route(std::string_view url) {
    auto parts = split_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->opaque_path) return false;
    return is_download_route_path(parts->path);
}

std::string file_name_from_url(std::string_view url) {
    auto parts = split_url(url);
    if (!parts || parts->opaque_path || parts->path.empty()) return "download";
    auto last = std::string_view(parts->path).substr(parts->path.rfind('/') + 1);
    if (last.empty() || last == "file") return "download";
    return std::string(last);
}

} // namespace zerny::downloads
