// Files only the current user may read (mode 0600), written so that a crash or a full disk never
// leaves a half-written file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <variant>

#include "common/error.h"

namespace zerny::platform {

// Writes `bytes` to a new temporary file (0600) in the target's folder, flushes it to disk and renames
// it over `target`. On any failure the target is untouched and the temporary file is removed.
// Errors name the failing call, e.g. "write /x/viewer-config.json.tmp-ab12: No space left on device".
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Makes `keep` a second name of the file `target` now has (replacing an older `keep`), so that the
// content survives when `target` is later replaced. Falls back to copying when hard links fail.
Status preserve_file_as(const std::filesystem::path& target, const std::filesystem::path& keep);

// Appends `bytes` with one write at the end of `file`, creating it with mode 0600 when missing.
// The error's text is the system's text only (the caller says what failed); `open_failed` tells
// whether the file could not be opened at all (nothing written) or a write failed.
struct AppendFailure {
    bool open_failed = false;
    std::string system_text;
};
std::optional<AppendFailure> append_to_private_file(const std::filesystem::path& file, std::string_view bytes);

// The whole content of `file`. Errors carry the system's text; `not_found` tells a missing file apart.
struct ReadFailure {
    bool not_found = false;
    std::string system_text;
};
struct FileContent {
    std::string bytes;
};
std::variant<FileContent, ReadFailure> read_whole_file(const std::filesystem::path& file);

} // namespace zerny::platform
