#include "platform/system/append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/system_error.h"

namespace zerny::platform {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

void AppendFile::close() { fd_.reset(); }

Status AppendFile::open(const std::filesystem::path& file) {
    close();
    // Without blocking: a FIFO put at the name must not hold the writer (it is refused below).
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ELOOP) return Error("it is a symbolic link");
        return Error(system_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error(system_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return Error(std::string("it is not a regular file (") + kind_of(st.st_mode) + ")");
    if (st.st_uid != ::geteuid())
        return Error("it is owned by another user (uid " + std::to_string(st.st_uid) + ")");
    fd_ = std::move(fd);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return {};
}

std::optional<std::uintmax_t> AppendFile::size_if_named_by(const std::filesystem::path& file) const {
    if (!fd_.valid()) return std::nullopt;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_) return std::nullopt;
    return static_cast<std::uintmax_t>(st.st_size);
}

Status AppendFile::append(std::string_view bytes) {
    if (!fd_.valid()) return Error(system_error_text(EBADF));
    ssize_t n = -1;
    do n = ::write(fd_.get(), bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return Error(system_error_text(errno));
    const auto written = static_cast<std::size_t>(n);
    if (written == bytes.size()) return {};
    // Not continued: the rest would be an append of its own, after whatever another process
    // appended meanwhile. The piece is cut off again while it still ends the file (an append's
    // offset is the end of what it wrote); behind another's bytes it stays.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    struct stat st {};
    bool taken_back = false;
    if (end >= static_cast<off_t>(written) && ::fstat(fd_.get(), &st) == 0 && st.st_size == end)
        taken_back = ::ftruncate(fd_.get(), end - static_cast<off_t>(written)) == 0;
    return Error("only " + std::to_string(written) + " of " + std::to_string(bytes.size()) + " bytes could be written (" +
                 (taken_back ? "taken back" : "left in the file") + ")");
}

bool AppendFile::move_aside_if_full(const std::filesystem::path& file, const std::filesystem::path& rotated,
                                    std::uintmax_t limit) {
    if (!fd_.valid()) return false;
    int locked = -1;
    do locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return false;
    // Looked at again once held: another may have moved it just before.
    const auto size = size_if_named_by(file);
    const bool moved = size && *size >= limit && ::rename(file.c_str(), rotated.c_str()) == 0;
    ::flock(fd_.get(), LOCK_UN);
    return moved;
}

} // namespace zerny::platform
