// Files only the current user may read (mode 0600), written so that a crash or a full disk never
// leaves a half-written file behind, and read so that whatever another program or a careless hand
// put at their place (a FIFO, a device, a link, a huge file, another user's file) is refused
// instead of blocking, growing without end or being followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/unique_fd.h"

namespace zerny::platform {

// Writes `bytes` to a new temporary file (0600) in the target's folder, flushes it to disk and renames
// it over `target`. On any failure the target is untouched and the temporary file is removed.
// Errors name the failing call, e.g. "write /x/viewer-config.json.tmp-ab12: No space left on device".
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The file a replacement of `path` must go to so that what the user put there stays as it is:
// `path` itself when nothing or a regular file is there, the final target when `path` is a
// symbolic link to a regular file of this user. Anything else (a FIFO, a device, a folder, a link
// to any of them or to nothing) is an error naming what is there.
Result<std::filesystem::path> replaceable_file(const std::filesystem::path& path);

// Keeps the content of the regular file `file` under `name`, or, when that name is taken, under
// the first free "name.1", "name.2", ... An existing copy is never replaced, and nothing is made
// when one of them already holds the same bytes. Made as a second name of the file where the file
// system allows, else as a copy; either way a later replacement of `file` leaves it alone. The
// name that holds the content.
Result<std::filesystem::path> keep_numbered_copy(const std::filesystem::path& file, const std::filesystem::path& name);

// Appends `bytes` with one write at the end of `file`, creating it with mode 0600 when missing.
// A symbolic link, anything but a regular file and a file of another user are refused unopened or
// unwritten. The error's text is why only (the system's text, "it is a symbolic link"...): the
// caller says what failed.
Status append_to_private_file(const std::filesystem::path& file, std::string_view bytes);

// The content of the regular file `file` of this user, read whole when it holds at most
// `max_bytes`. Opened without blocking and without following a symbolic link unless
// `follow_links`. No file at the path and a file over the limit (left unread) are what was found,
// not errors; an error's text is why the file was not read (the system's text, "it is a symbolic
// link", "it is owned by another user (uid N)"...), the caller says what failed.
struct FileContent {
    enum class Found {
        whole,      // `bytes` holds the file
        missing,    // nothing at the path (or a link to nothing, when followed)
        too_large,  // over `max_bytes`
    };
    Found found = Found::whole;
    std::string bytes;
};
Result<FileContent> read_private_file(const std::filesystem::path& file, std::size_t max_bytes, bool follow_links);

// How long lock_file waits while another holder has the lock.
struct LockWait {
    std::chrono::steady_clock::time_point until;   // given up when another still holds it then
    std::chrono::milliseconds poll{10};            // looked at again this often meanwhile
};

// An exclusive lock on the lock file `path`, shared with every process that locks the same file
// (and with every other lock of it in this process), held until the value goes. The file is created
// (0600) when missing and left in place afterwards; it is opened close-on-exec and never through a
// symbolic link, and only a regular file of this user is used. While another holder has it, waits
// no longer than `wait` says: the wait never outlasts a holder that is stuck or never lets go.
// Where the file can be opened only for reading (a read-only folder or file) it is locked all the
// same. Errors name the path and why, e.g. "lock /x/viewer-config.json.lock: another process
// holds it (given up after 5.0 s)".
class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;

private:
    friend Result<FileLock> lock_file(const std::filesystem::path& path, const LockWait& wait);
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // closing the only descriptor releases the lock
};
Result<FileLock> lock_file(const std::filesystem::path& path, const LockWait& wait);

// Removes what write_file_atomically for `target` left beside it when its process ended in the
// middle of a write: the regular files of this user named as its temporary files. Only for a
// caller that knows that no such write is under way (it holds the lock all writers take). Links and
// anything else there stay.
void remove_stale_temporary_files(const std::filesystem::path& target);

} // namespace zerny::platform
