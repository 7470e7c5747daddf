// Which downloads of the remote window the program fetches itself, and the file name a URL gives.
// URLs arrive as the web view serialised them, so splitting that text is all the parsing they need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zerny::downloads {

// The parts of a serialised URL that the download rules look at.
struct UrlParts {
    std::string scheme;       // lower case
    std::string path;         // percent-encoded as written, without query and fragment
    bool opaque_path = false; // data:, blob:, mailto: and the like: no path segments at all
};

// Nothing when the text does not begin with a scheme and ":".
std::optional<UrlParts> split_url(std::string_view url);

// True for an http or https URL whose path lies on one of the host's download routes.
bool is_app_download_route(std::string_view url);

// The last path segment exactly as written (no decoding), or "download" when there is none, when it
// is empty or when it is exactly "file".
std::string file_name_from_url(std::string_view url);

} // namespace zerny::downloads
