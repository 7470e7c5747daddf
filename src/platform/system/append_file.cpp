#include "platform/system/append_file.h"

#include <fcntl.h>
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

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<AppendFailure> AppendFile::open(const std::filesystem::path& file) {
    close();
    // Without blocking: a FIFO put at the name must not hold the writer (it is refused below).
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return AppendFailure{true, "it is a symbolic link"};
        return AppendFailure{true, system_error_text(err)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return AppendFailure{true, system_error_text(err)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return AppendFailure{true, std::string("it is not a regular file (") + kind_of(st.st_mode) + ")"};
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return AppendFailure{true, "it is owned by another user (uid " + std::to_string(st.st_uid) + ")"};
    }
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return std::nullopt;
}

std::optional<std::uintmax_t> AppendFile::size_if_named_by(const std::filesystem::path& file) const {
    if (fd_ < 0) return std::nullopt;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_) return std::nullopt;
    return static_cast<std::uintmax_t>(st.st_size);
}

std::optional<AppendFailure> AppendFile::append(std::string_view bytes) {
    if (fd_ < 0) return AppendFailure{true, system_error_text(EBADF)};
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppendFailure{false, system_error_text(errno)};
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

} // namespace zerny::platform
