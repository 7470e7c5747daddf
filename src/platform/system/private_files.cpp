/*
 * Implements the private-file calls on raw descriptors. Each read, append and lock checks the
 * opened descriptor with fstat, never the path, so that what passes the check is what gets used.
 * write_file_atomically writes a 0600 temporary file beside the target and renames it over the
 * target. keep_numbered_copy adds a hard link where it can, else a flushed temporary copy.
 * remove_stale_temporary_files deletes exactly the name shape write_file_atomically creates: the
 * target's name, ".tmp-" and six letters or digits.
 */
#include "platform/system/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace zerny::platform {

namespace fs = std::filesystem;

namespace {

// How many numbered copies may pile up before a save refuses to make yet another one.
constexpr int kMaxKeptCopies = 1000;

// A temporary file of write_file_atomically is the target's name, this and six characters of mkostemp.
constexpr std::string_view kTemporarySuffix = ".tmp-";

Error call_failed(const char* call, const std::string& path, int err) {
    // Gives "call path: system text", e.g. "rename /x/a.json: Permission denied".
    return Error(std::string(call) + " " + path + ": " + system_error_text(err));
}

// Writes all of `bytes`, retrying short writes and interruptions. Returns 0 or the errno.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write drops only what was written, so the next pass sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Reads up to `size` bytes, fewer only at the end of the file. Returns the count or -1 (errno set).
ssize_t read_full(int fd, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file stops early, so a count below `size` always means the file ended.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void sync_folder(const fs::path& dir) {
    // A bare file name has an empty parent, which means the current folder. Failures are ignored:
    // the data is already flushed, and this only makes the new name itself last.
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

// What stands at a path, for messages.
const char* kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    // A link is only ever seen in modes from lstat or AT_SYMLINK_NOFOLLOW; fstat of an opened
    // descriptor reports what the link led to.
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// Nothing when the open file is a regular file of this user, else why it is not usable.
std::optional<std::string> not_private(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file (") + kind_of(st.st_mode) + ")";
    // Compared with the effective uid, the one the process creates files as.
    if (st.st_uid != ::geteuid()) return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    return std::nullopt;
}

// Opens for reading without blocking: a FIFO without a writer must not hold the caller for ever.
int open_for_reading(const fs::path& file, bool follow_links) {
    // O_NONBLOCK does not affect reads of a regular file, so regular files still read fully.
    return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
}

bool same_content(const fs::path& a, const fs::path& b) {
    // Only `b`, the numbered copy, is opened with O_NOFOLLOW: a link standing at a copy's name
    // never counts as a copy.
    Fd fa(open_for_reading(a, true)), fb(open_for_reading(b, false));
    struct stat sa {}, sb {};
    if (fa.get() < 0 || fb.get() < 0 || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    // A hard link made by an earlier keep_numbered_copy is the same inode, so it matches without
    // reading.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    // Per-thread 64 KiB buffers, reused instead of placed on the stack.
    static thread_local std::array<char, 65536> ba, bb;
    for (;;) {
        ssize_t na = read_full(fa.get(), ba.data(), ba.size());
        ssize_t nb = read_full(fb.get(), bb.data(), bb.size());
        // Both reads stop only at end of file, so the chunks line up. Unequal counts mean a file
        // changed size after fstat.
        if (na < 0 || nb < 0 || na != nb) return false;
        if (na == 0) return true;
        if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    }
}

// A copy of `file` under a fresh temporary name in `dir`, flushed to disk; its path.
Result<std::string> copy_to_temporary(const fs::path& file, const fs::path& dir) {
    Fd in(open_for_reading(file, true));
    if (in.get() < 0) return call_failed("open", file.string(), errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return call_failed("fstat", file.string(), errno);
    if (!S_ISREG(st.st_mode)) return Error(file.string() + " is " + kind_of(st.st_mode));
    // Made in the candidate's folder so the later link() stays on one file system. mkostemp fills
    // in the X's in place, which needs the writable buffer.
    std::string temp = (dir / ".kept-XXXXXX").string();
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) return call_failed("create", temp, errno);
    auto fail = [&](Error e) {
        ::unlink(temp.c_str());
        return e;
    };
    if (::fchmod(out.get(), 0600) != 0) return fail(call_failed("chmod", temp, errno));
    static thread_local std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = read_full(in.get(), buffer.data(), buffer.size());
        if (n < 0) return fail(call_failed("read", file.string(), errno));
        if (n == 0) break;
        if (int err = write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)})) return fail(call_failed("write", temp, err));
    }
    if (::fsync(out.get()) != 0) return fail(call_failed("fsync", temp, errno));
    // On success the temporary file stays; the caller links it to its name and unlinks it.
    return temp;
}

} // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
    // For example "/x/viewer-config.json.tmp-XXXXXX", with the six X's replaced by mkostemp.
    std::string temp = target.string() + std::string(kTemporarySuffix) + "XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return call_failed("create", temp, errno);
    auto fail = [&](Error error) {
        // Closes the descriptor before the name goes, so nothing is left open on the removed file.
        fd.reset();
        ::unlink(temp.c_str());
        return error;
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(call_failed("chmod", temp, errno));
    if (int err = write_all(fd.get(), bytes)) return fail(call_failed("write", temp, err));
    if (::fsync(fd.get()) != 0) return fail(call_failed("fsync", temp, errno));
    // A delayed write error may surface only at close, so it is checked before the rename can
    // replace the target.
    if (int err = fd.close()) return fail(call_failed("close", temp, err));
    // rename swaps the name in one step; on failure the old target stays whole.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(call_failed("rename", target.string(), errno));
    sync_folder(target.parent_path());
    return {};
}

Result<fs::path> replaceable_file(const fs::path& path) {
    struct stat st {};
    // lstat looks at the link itself, not at what it points to.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return path;
        return call_failed("lstat", path.string(), errno);
    }
    if (S_ISREG(st.st_mode)) return path;
    if (!S_ISLNK(st.st_mode)) return Error(path.string() + " is " + kind_of(st.st_mode) + ", not a regular file");
    std::error_code ec;
    // canonical resolves every level of links; a link to nothing fails here.
    fs::path target = fs::canonical(path, ec);
    if (ec) return Error(path.string() + " is a symbolic link that cannot be followed: " + system_error_text(ec));
    struct stat ts {};
    if (::stat(target.c_str(), &ts) != 0) return call_failed("stat", target.string(), errno);
    if (auto why = not_private(ts))
        return Error(path.string() + " is a symbolic link to " + target.string() + ", which is " + *why);
    return target;
}

Result<fs::path> keep_numbered_copy(const fs::path& file, const fs::path& name) {
    // Index 0 is `name` itself, then "name.1" to "name.1000": 1001 names in all.
    for (int i = 0; i <= kMaxKeptCopies; ++i) {
        fs::path candidate = i == 0 ? name : fs::path(name.string() + "." + std::to_string(i));
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0) {
            // Anything else at a taken name, including a link, is skipped and never replaced.
            if (S_ISREG(st.st_mode) && same_content(file, candidate)) return candidate;
            continue;
        }
        if (errno != ENOENT) return call_failed("lstat", candidate.string(), errno);
        // link() never replaces an existing name, so a copy that appeared meanwhile is kept too.
        if (::link(file.c_str(), candidate.c_str()) == 0) {
            sync_folder(candidate.parent_path());
            return candidate;
        }
        // The name appeared since lstat, so the next index is tried. Other failures (another file
        // system, no hard links allowed) fall back to a real copy.
        if (errno == EEXIST) continue;
        auto temp = copy_to_temporary(file, candidate.parent_path());
        if (!temp) return std::move(temp).error();
        // The temporary name is removed whether or not the link worked. On EEXIST the loop moves
        // on and makes a new temporary copy for the next name.
        int linked = ::link(temp->c_str(), candidate.c_str());
        int err = errno;
        ::unlink(temp->c_str());
        if (linked == 0) {
            sync_folder(candidate.parent_path());
            return candidate;
        }
        if (err != EEXIST) return call_failed("link", candidate.string(), err);
    }
    return Error("no free name for another copy of " + file.string() + " (up to " + name.string() + "." +
                 std::to_string(kMaxKeptCopies) + " all taken)");
}

Status append_to_private_file(const fs::path& file, std::string_view bytes) {
    // O_NOFOLLOW makes a link fail with ELOOP. With O_NONBLOCK, a FIFO with no reader fails with
    // ENXIO instead of blocking.
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) {
        int err = errno;
        if (err == ELOOP) return Error("it is a symbolic link");
        return Error(system_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error(system_error_text(errno));
    if (auto why = not_private(st)) return Error("it is " + *why);
    if (int err = write_all(fd.get(), bytes)) return Error(system_error_text(err));
    return {};
}

Result<FileContent> read_private_file(const fs::path& file, std::size_t max_bytes, bool follow_links) {
    Fd fd(open_for_reading(file, follow_links));
    if (fd.get() < 0) {
        int err = errno;
        // With `follow_links`, ELOOP means too many levels of links and keeps the system's text.
        if (err == ELOOP && !follow_links) return Error("it is a symbolic link");
        if (err == ENOENT) return FileContent{FileContent::Found::missing, {}};
        return Error(system_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error(system_error_text(errno));
    if (auto why = not_private(st)) return Error("it is " + *why);
    auto too_large = [] { return FileContent{FileContent::Found::too_large, {}}; };
    // Refused before any byte is read.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    // One byte more than the size seen tells a file that grew meanwhile; it is read on up to the limit.
    FileContent content;
    // Example: st_size 100 gives a 101-byte buffer. Reading 100 leaves total below the size, which
    // ends the loop. If the file grew to 150, 101 bytes fill the buffer, it grows to min(202,
    // max_bytes + 1), and 49 more end it. With max_bytes 120 it grows only to 121, and filling it
    // exceeds the limit.
    content.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t total = 0;
    for (;;) {
        ssize_t n = read_full(fd.get(), content.bytes.data() + total, content.bytes.size() - total);
        if (n < 0) return Error(system_error_text(errno));
        total += static_cast<std::size_t>(n);
        if (total > max_bytes) return too_large();
        if (total < content.bytes.size()) break;
        content.bytes.resize(std::min(content.bytes.size() * 2, max_bytes + 1));
    }
    content.bytes.resize(total);
    return content;
}

Result<FileLock> lock_file(const fs::path& path, const LockWait& wait) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    Fd held(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    // A read-only folder or lock file: an existing lock file serves for reading as well.
    if (!held.valid() && (errno == EACCES || errno == EROFS)) {
        int err = errno;
        held.reset(::open(path.c_str(), O_RDONLY | kFlags));
        // When the read-only open finds no file, the first error explains better why none could be
        // made.
        if (!held.valid() && errno == ENOENT) errno = err;
    }
    if (!held.valid()) {
        if (errno == ELOOP) return Error("lock " + path.string() + ": it is a symbolic link");
        return call_failed("lock", path.string(), errno);
    }
    const int fd = held.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return call_failed("fstat", path.string(), errno);
    if (auto why = not_private(st)) return Error("lock " + path.string() + ": it is " + *why);
    // Tried without blocking and looked at again until the wait runs out: a blocking flock() has no
    // bound, and a holder that never lets go must not keep the caller (the window thread too) for ever.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        // EWOULDBLOCK is the only sign that another holder has the lock.
        if (errno != EWOULDBLOCK) return call_failed("flock", path.string(), errno);
        const auto now = std::chrono::steady_clock::now();
        // A `wait.until` already past means a single try.
        if (now >= wait.until) {
            const double waited = std::chrono::duration<double>(now - started).count();
            return Error("lock " + path.string() + ": another process holds it (given up after " +
                         format_fixed(waited, 1) + " s)");
        }
        // Never sleeps past the deadline: with poll 10 ms and 4 ms left, it sleeps 4 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait.poll, wait.until - now));
    }
    return FileLock(std::move(held));
}

void remove_stale_temporary_files(const fs::path& target) {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = target.filename().string() + std::string(kTemporarySuffix);
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return;
    // The directory stream gets its own duplicate, so closedir leaves `dfd` open for fstatat and
    // unlinkat.
    DIR* listing = ::fdopendir(::dup(dfd.get()));
    if (!listing) return;
    // Names are collected first and removed after the listing is closed, so unlinking does not
    // disturb readdir.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        // Exactly the prefix plus the six characters mkostemp fills in.
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            continue;
        stale.emplace_back(name);
    }
    ::closedir(listing);
    for (const auto& name : stale) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW keeps a link at such a name from being judged by its target. Any
        // reason from not_private leaves the entry in place.
        if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || not_private(st)) continue;
        ::unlinkat(dfd.get(), name.c_str(), 0);
    }
}

} // namespace zerny::platform
