// The names of downloaded files: the requested name, cleaned of the characters that a file name on
// the user's other systems cannot hold, made unique in the Downloads folder; the files put there
// under such a name without replacing anything.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/unique_fd.h"

namespace zerny::downloads {

// The last component of the name the web view suggests when it is not blank, else the URL's file
// name; then sanitised.
std::string requested_file_name(std::string_view suggested_name, std::string_view url);

// Trims Unicode white space at both ends and turns each of  " * / : < > ? \ |  into "_"; an empty
// result becomes "download". Never empty, never starts or ends with white space, never holds "/".
std::string sanitize_download_file_name(std::string_view text);

// The user's Downloads folder (XDG), else $HOME/Downloads, else nothing. Not created here.
std::optional<std::filesystem::path> find_downloads_folder();

// The stem and extension of a file name: the extension follows the last dot; a name whose only dot
// leads has no extension; a name ending in a dot has an empty one; "." and ".." have neither.
struct NameParts {
    std::optional<std::string> stem;
    std::optional<std::string> extension;
};
NameParts split_file_name(std::string_view name);

// `folder` joined with `name`, or with "S (n).E" / "S (n)" for the first n of 1..999 that is free,
// or with "S-<unix ms>"; a name is taken when an entry (even a dangling link) exists under it, under
// its partial-file name or under the web view's partial-file name. The result always lies directly
// in `folder`: "." and ".." are never used as they are, and names are shortened so that they fit
// the file system's 255-byte limit with either partial-file suffix.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name);

// The final path with ".part" appended to its file name.
std::filesystem::path partial_file_path(const std::filesystem::path& final_path);

// What WebKit appends to a destination's name for the file it writes while it downloads.
inline constexpr std::string_view kWebViewPartSuffix = ".wkdownload";

// What a step that makes a file's entry without replacing one found: the entry made, or its name
// taken by an entry (a link too) that is left as it is. Its errors' texts are `io_error_text`'s.
enum class Placed { made, name_taken };

// Moves `from` to `to` unless an entry exists at `to`.
Result<Placed> move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` for writing (mode 0666 before the umask) unless an entry exists there, following
// no link; `fd` holds it when made.
Result<Placed> create_without_replacing(const std::filesystem::path& path, Fd& fd);

// Makes a file's entry at `path` without replacing one (`move_without_replacing` and
// `create_without_replacing` are such steps).
using PlaceStep = std::function<Result<Placed>(const std::filesystem::path& path)>;

// Puts a file into `folder` under a name that replaces nothing: `step` is tried at `first` (by
// default the free name `unique_download_path` gives `name`) and, each time it finds the name
// taken meanwhile, at the next free one, 1000 times at most. The path it made the entry at, or the
// step's error (`io_error_text` of EEXIST when every attempt found its name taken).
Result<std::filesystem::path> place_without_replacing(const std::filesystem::path& folder, std::string_view name,
                                                      const PlaceStep& step,
                                                      std::optional<std::filesystem::path> first = std::nullopt);

// The system's message for an error code (system_error_text), then " (os error N)".
std::string io_error_text(int err);
std::string io_error_text(const std::error_code& ec);

// The name of a staging folder: this and six letters or digits.
inline constexpr std::string_view kStagingFolderPrefix = ".zerny-download-";
// The mark the program makes in each staging folder at its creation, naming that folder's identity:
// a folder is the program's only with it, never by its name alone. It begins with a space, which
// no download's file name does (names are trimmed), so the web view never writes over it.
inline constexpr std::string_view kStagingMarkName = " zerny-staging";

// A folder for the web view to write one download in, held by this process until the value goes:
// its lock tells a start-up cleanup (of this or another copy of the program) that the folder is in
// use. Removing the folder is the owner's business.
class StagingFolder {
public:
    StagingFolder(std::filesystem::path path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    Fd lock_;  // the folder, locked
};

// A new folder only this user can enter, ".zerny-download-" and six random characters inside
// `folder` (created with its parents first), for the web view to write one download in: nothing
// planted there can steer its writing, and it lies on the final file's file system. It carries the
// program's mark and is recorded as this run's. An error's text is `io_error_text`'s.
Result<StagingFolder> create_staging_folder(const std::filesystem::path& folder);

// Removes the staging folder with everything in it, nothing followed through a link; the mark goes
// last. Whether it went (what the web view still writes there keeps it for the sweep at the end).
bool remove_staging_folder(const StagingFolder& staging);

// Removes the staging folders that a copy of the program killed during a web-view download left in
// `folder` (by default the Downloads folder), with the truncated files in them. Only real folders
// of this user named as staging folders are, that carry the mark the program made in them, and
// none that a running copy holds; nothing is followed through a link, neither the folder nor
// anything inside. Returns how many went.
std::size_t remove_leftover_staging_folders(const std::filesystem::path& folder);
std::size_t remove_leftover_staging_folders();

// At the end of a run: removes what is left of the staging folders this run made (the very
// folders, known by their identity; never one put at their path since), nothing followed through
// a link. Returns how many went.
std::size_t remove_staging_folders_of_this_run();

} // namespace zerny::downloads
