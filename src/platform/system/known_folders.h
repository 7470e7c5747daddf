// The user's folders as the XDG base directory rules name them. Every call reads the environment
// afresh, so tests (and a user) can point the program at another home.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace zerny::platform {

// The home folder is $HOME when that is an absolute path, else the password database's entry for
// this user.

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; nothing without either.
std::optional<std::filesystem::path> config_home();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share; nothing without either.
std::optional<std::filesystem::path> data_home();

// $XDG_CACHE_HOME when it is an absolute path, else <home>/.cache; nothing without either.
std::optional<std::filesystem::path> cache_home();

// The user's Downloads folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of the user-dirs.dirs file in
// the config home, else <home>/Downloads; nothing without any of them. The folder is not created.
std::optional<std::filesystem::path> downloads_dir();

// Creates `dir` and its missing parents, each new one with mode 0700 (only the user may enter).
// An existing folder is left as it is. Errors name the call and the path.
Status create_private_dirs(const std::filesystem::path& dir);

// Makes the folder `dir` (mode 0700) when it is missing, in its existing parent; then `dir` must be
// a folder of this user itself: a symbolic link (to any folder), another user's folder or anything
// else there is an error naming the path and why ("... is a symbolic link", "... is owned by
// another user (uid N)"), and nothing is made inside it.
Status make_own_folder(const std::filesystem::path& dir);

// Takes group and other access away from the existing folder `dir` of this user (its own bits are
// kept); anything else is left alone and failures are ignored.
void tighten_private_dir(const std::filesystem::path& dir);

} // namespace zerny::platform
