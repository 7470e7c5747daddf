#include "downloads/url_rules.h"

#include <cctype>

namespace zerny::downloads {

namespace {

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool is_download_route_path(std::string_view path) {
    auto contains = [&](std::string_view part) { return path.find(part) != std::string_view::npos; };
    return path.ends_with("/file") || contains("/downloads/tasks/") || contains("/timelapse/videos/") ||
           contains("/videos/") || contains("/snapshots/") || contains("/zstack/") || path.ends_with("/overlay-file") ||
           (path.starts_with("/analysis-v1/") && contains("/cell-tracking/exports/") && path.ends_with("/overlay"));
}

} // namespace

std::optional<UrlParts> split_url(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    UrlParts parts;
    for (char c : url.substr(0, colon)) {
        if (!is_scheme_char(c)) return std::nullopt;
        parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto rest = url.substr(colon + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        auto path_start = rest.find('/', 2);
        parts.path = path_start == std::string_view::npos ? std::string() : std::string(rest.substr(path_start));
    } else if (rest.starts_with("/")) {
        parts.path = std::string(rest);
    } else {
        parts.opaque_path = true;
        parts.path = std::string(rest);
    }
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
