#include "downloads/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "downloads/url_rules.h"
#include "platform/system/known_folders.h"

namespace zerny::downloads {

namespace fs = std::filesystem;

namespace {

// Longest file name the file system takes, in bytes; either partial-file suffix must fit too.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kNameRoom = kNameMax - std::max(kPartSuffix.size(), kWebViewPartSuffix.size());

constexpr int kNameAttempts = 1000;  // a name race lost this often means something else is wrong
// How often a new staging folder is made again when a cleanup of another copy took the last one.
constexpr int kStagingAttempts = 16;
// Deeper than the web view ever writes; a tree deeper than this is left as it is.
constexpr int kMaxRemovalDepth = 16;

// Whether `path` still names the folder open at `fd`.
bool same_entry(int fd, const std::string& path) {
    struct stat opened {}, named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

bool is_staging_folder_name(std::string_view name) {
    if (name.size() != kStagingFolderPrefix.size() + 6 || !name.starts_with(kStagingFolderPrefix)) return false;
    return std::all_of(name.begin() + kStagingFolderPrefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The names in the folder open at `fd`, without "." and ".."; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listed_names(int fd) {
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::dup(fd));
    if (!listing) return std::nullopt;
    ::rewinddir(listing);  // the copy shares the position of `fd`, where an earlier listing ended
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

std::vector<std::string> entry_names(int fd) { return listed_names(fd).value_or(std::vector<std::string>{}); }

// Empties the folder open at `fd` but for an entry named `keep`: links and files are unlinked,
// never followed; folders are entered through their own descriptors only.
void remove_contents(int fd, int depth, std::string_view keep = {}) {
    for (const std::string& name : entry_names(fd)) {
        if (!keep.empty() && name == keep) continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(fd, name.c_str(), 0);
            continue;
        }
        if (depth >= kMaxRemovalDepth) continue;
        Fd inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() < 0) continue;
        remove_contents(inner.get(), depth + 1);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
}

// The mark's text for the folder with this identity: it ties the mark to the folder it was made
// in, so that a copy of it in any other folder marks nothing.
std::string staging_mark_text(const struct stat& folder) {
    return "Zerny Viewer staging folder " + std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "\n";
}

// Makes the mark in the new staging folder open at `fd`. 0 or an errno.
int make_staging_mark(int fd) {
    struct stat folder {};
    if (::fstat(fd, &folder) != 0) return errno;
    const std::string name(kStagingMarkName);
    Fd mark(::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (mark.get() < 0) return errno;
    const std::string text = staging_mark_text(folder);
    if (::write(mark.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(mark.get()) == 0) return 0;
    int err = errno ? errno : EIO;
    ::unlinkat(fd, name.c_str(), 0);
    return err;
}

// Whether the folder open at `fd` carries the mark this program made in it: a regular file of this
// user, not a link, naming this very folder.
bool carries_staging_mark(int fd) {
    struct stat folder {}, st {};
    if (::fstat(fd, &folder) != 0) return false;
    const std::string expected = staging_mark_text(folder);
    Fd mark(::openat(fd, std::string(kStagingMarkName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (mark.get() < 0 || ::fstat(mark.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != static_cast<off_t>(expected.size())) return false;
    std::string text(expected.size(), '\0');
    return ::pread(mark.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && text == expected;
}

// Removes the staging folder `name` in the folder open at `parent`, which must be the one open at
// `fd`: its contents, then its mark, then itself, so that a removal cut short leaves a folder that
// is still marked and goes at the next start. True when it went.
bool remove_staging_folder_at(int parent, const std::string& name, int fd) {
    struct stat named {}, opened {};
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &opened) != 0) return false;
    if (!S_ISDIR(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return false;
    const std::string mark(kStagingMarkName);
    remove_contents(fd, 0, mark);
    // The mark goes only after the last of the rest: a folder that kept anything (an entry that
    // would not go, a tree too deep) keeps its mark too.
    const auto left = listed_names(fd);
    if (!left || std::any_of(left->begin(), left->end(), [&](const std::string& entry) { return entry != mark; }))
        return false;
    ::unlinkat(fd, mark.c_str(), 0);
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// The staging folders this run made, by path and identity, for the sweep at its end.
struct MadeFolder {
    fs::path path;
    dev_t dev;
    ino_t ino;
};
std::mutex made_folders_lock;
std::vector<MadeFolder> made_folders;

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

namespace {

Result<Placed> placing_failed(int err) {
    if (err == EEXIST) return Placed::name_taken;
    return Error(io_error_text(err));
}

}  // namespace

Result<Placed> move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::made;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return placing_failed(err);
    // A file system without the flag: a hard link is created only where no entry exists.
    if (::link(from.c_str(), to.c_str()) != 0) return placing_failed(errno);
    ::unlink(from.c_str());
    return Placed::made;
}

Result<Placed> create_without_replacing(const fs::path& path, Fd& fd) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) return Placed::made;
    int err = errno;
    return placing_failed(err == ELOOP ? EEXIST : err);  // a link in the way takes the name as any entry does
}

Result<fs::path> place_without_replacing(const fs::path& folder, std::string_view name, const PlaceStep& step,
                                         std::optional<fs::path> first) {
    fs::path candidate = first ? std::move(*first) : unique_download_path(folder, name);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto placed = step(candidate);
        if (!placed) return std::move(placed).error();
        if (*placed == Placed::made) return candidate;
        candidate = unique_download_path(folder, name);  // someone took the name meanwhile
    }
    return Error(io_error_text(EEXIST));
}

std::string io_error_text(int err) {
    return system_error_text(err) + " (os error " + std::to_string(err) + ")";
}

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_error_text(ec.value());
    return system_error_text(ec);
}

Result<StagingFolder> create_staging_folder(const fs::path& folder) {
    auto failed = [](int err) { return Error(io_error_text(err)); };
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failed(ec.value());
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        std::string pattern = (folder / (std::string(kStagingFolderPrefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return failed(errno);  // mode 0700
        Fd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT) continue;  // a start-up cleanup took it before it was held
            return failed(errno);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) continue;  // a cleanup holds it and is removing it
            return failed(errno);
        }
        // Held now; a cleanup that got in first has removed it meanwhile.
        if (!same_entry(fd.get(), pattern)) continue;
        // Until it carries the mark no sweep takes it; the mark is what makes it the program's.
        if (int err = make_staging_mark(fd.get())) {
            ::rmdir(pattern.c_str());
            return failed(err);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0) {
            std::lock_guard guard(made_folders_lock);
            made_folders.push_back({fs::path(pattern), st.st_dev, st.st_ino});
        }
        return StagingFolder(fs::path(pattern), std::move(fd));
    }
    return failed(EEXIST);
}

bool remove_staging_folder(const StagingFolder& staging) {
    const fs::path& path = staging.path();
    Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return false;
    Fd fd(::openat(parent.get(), path.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && remove_staging_folder_at(parent.get(), path.filename().string(), fd.get());
}

std::size_t remove_leftover_staging_folders(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return 0;
    std::size_t removed = 0;
    for (const std::string& name : entry_names(dir.get())) {
        if (!is_staging_folder_name(name)) continue;
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        Fd staging(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (staging.get() < 0) continue;
        struct stat opened {};
        if (::fstat(staging.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
        // A copy of the program that runs holds its folders: they are not leftovers.
        if (::flock(staging.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // A folder without the program's mark is not the program's, whatever its name.
        if (!carries_staging_mark(staging.get())) continue;
        if (remove_staging_folder_at(dir.get(), name, staging.get())) ++removed;
    }
    return removed;
}

std::size_t remove_leftover_staging_folders() {
    auto folder = find_downloads_folder();
    return folder ? remove_leftover_staging_folders(*folder) : 0;
}

std::size_t remove_staging_folders_of_this_run() {
    std::vector<MadeFolder> made;
    {
        std::lock_guard guard(made_folders_lock);
        made.swap(made_folders);
    }
    std::size_t removed = 0;
    for (const MadeFolder& folder : made) {
        Fd parent(::open(folder.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) continue;
        const std::string name = folder.path.filename().string();
        Fd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // The very folder made then (a folder put at its path since is someone else's).
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != folder.dev || st.st_ino != folder.ino) continue;
        if (remove_staging_folder_at(parent.get(), name, fd.get())) ++removed;
    }
    return removed;
}

} // namespace zerny::downloads
