#include "downloads/file_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "downloads/url_rules.h"
#include "platform/system/known_folders.h"
#include "common/utf8.h"

namespace zerny::downloads {

namespace fs = std::filesystem;

namespace {

// Longest file name the file system takes, in bytes; either partial-file suffix must fit too.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kNameRoom = kNameMax - std::max(kPartSuffix.size(), kWebViewPartSuffix.size());

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A leftover of the web view's own writing (or a link planted under that name) takes the name too.
bool is_taken(const fs::path& path) {
    fs::path web_view_partial = path;
    web_view_partial += kWebViewPartSuffix;
    return entry_exists(path) || entry_exists(partial_file_path(path)) || entry_exists(web_view_partial);
}

// The longest prefix of `text` of at most `limit` bytes that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = 0;
    while (end < text.size()) {
        auto ch = utf8::decode_at(text, end);
        std::size_t len = ch ? ch->length : 1;
        if (end + len > limit) break;
        end += len;
    }
    return text.substr(0, end);
}

// `stem` + `tail` (the number and extension part), the stem shortened so that the name and its
// partial-file name fit; a tail too long on its own is shortened after the stem is gone.
std::string fitted_name(std::string_view stem, std::string_view tail) {
    const std::size_t room = kNameRoom;
    if (stem.size() + tail.size() <= room) return std::string(stem) + std::string(tail);
    if (tail.size() < room) return std::string(utf8_prefix(stem, room - tail.size())) + std::string(tail);
    return std::string(utf8_prefix(std::string(stem) + std::string(tail), room));
}

std::uint64_t unix_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace

std::string requested_file_name(std::string_view suggested_name, std::string_view url) {
    std::string proposed = fs::path(std::string(suggested_name)).filename().string();
    bool blank = utf8::trim_white_space(proposed).empty();
    return sanitize_download_file_name(blank ? file_name_from_url(url) : proposed);
}

std::string sanitize_download_file_name(std::string_view text) {
    std::string out;
    for (char c : utf8::trim_white_space(text)) {
        switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            out += '_';
            break;
        default:
            out += c;
        }
    }
    return out.empty() ? "download" : out;
}

std::optional<fs::path> find_downloads_folder() { return platform::downloads_dir(); }

NameParts split_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return {};
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

fs::path unique_download_path(const fs::path& folder, std::string_view requested) {
    // Sanitised names hold no "/", but the folder must not depend on every caller having sanitised.
    std::string name(requested);
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty()) name = "download";
    auto parts = split_file_name(name);
    std::string stem = parts.stem.value_or("download");
    if (name != "." && name != "..") {
        // A name too long for the file system keeps its extension and loses the end of its stem.
        auto plain = folder / (parts.extension ? fitted_name(stem, "." + *parts.extension) : fitted_name(name, ""));
        if (!is_taken(plain)) return plain;
    }
    for (int n = 1; n <= 999; ++n) {
        std::string tail = " (" + std::to_string(n) + ")";
        if (parts.extension && !parts.extension->empty()) tail += "." + *parts.extension;
        auto candidate = folder / fitted_name(stem, tail);
        if (!is_taken(candidate)) return candidate;
    }
    // Appended, not "-" + a temporary: GCC 12 warns (falsely) about that concatenation.
    std::string tail = "-";
    tail += std::to_string(unix_millis());
    return folder / fitted_name(stem, tail);
}

fs::path partial_file_path(const fs::path& final_path) {
    auto p = final_path;
    p += kPartSuffix;
    return p;
}

int move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the flag: a hard link is created only where no entry exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

std::variant<fs::path, int> create_staging_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec.value();
    std::string pattern = (folder / ".zerny-download-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return errno;  // mode 0700
    return fs::path(pattern);
}

} // namespace zerny::downloads
