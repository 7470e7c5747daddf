// A look at an SQLite database file that another library is about to open, to tell a damaged one
// (which that library would only warn about and then keep nothing in) from one that is whole.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace zerny::platform {

struct DatabaseCheck {
    enum class Found {
        missing,  // nothing at the path
        sound,    // SQLite finds it whole (an empty file is a database without tables yet)
        damaged,  // not a database, or one SQLite finds damaged
    };
    Found found = Found::sound;
    std::string why;  // for a damaged one, what SQLite found wrong
};

// Opens the regular file `file` read-only (never through a symbolic link; nothing is made or
// changed, a journal is not rolled back) and runs SQLite's quick check over it. An error is what
// kept the check from telling (the file in use by another process's write, a journal to roll back
// first, not a regular file, a read that failed): such a file is best left as it is.
Result<DatabaseCheck> check_database_file(const std::filesystem::path& file);

} // namespace zerny::platform
