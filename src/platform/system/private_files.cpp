#include "platform/system/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zerny::platform {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

Error call_failed(const char* call, const std::string& path, int err) {
    return Error(std::string(call) + " " + path + ": " + system_text(err));
}

// Writes all of `bytes`, retrying short writes and interruptions. Returns 0 or the errno.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes) {
    std::string temp = target.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return call_failed("create", temp, errno);
    auto fail = [&](Error error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    if (::fchmod(fd, 0600) != 0) return fail(call_failed("chmod", temp, errno));
    if (int err = write_all(fd, bytes)) return fail(call_failed("write", temp, err));
    if (::fsync(fd) != 0) return fail(call_failed("fsync", temp, errno));
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(call_failed("close", temp, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(call_failed("rename", target.string(), errno));
    sync_folder(target.parent_path());
    return {};
}

Status preserve_file_as(const fs::path& target, const fs::path& keep) {
    // A second name for the same file, made under a fresh name and then moved over `keep`, so an
    // older kept copy is only replaced once the new one exists.
    std::string temp = keep.string() + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        if (::link(target.c_str(), temp.c_str()) == 0) {
            if (::rename(temp.c_str(), keep.c_str()) == 0) return {};
            ::unlink(temp.c_str());
        }
    }
    auto content = read_whole_file(target);
    if (auto* failure = std::get_if<ReadFailure>(&content))
        return Error("read " + target.string() + ": " + failure->system_text);
    return write_file_atomically(keep, std::get<FileContent>(content).bytes);
}

std::optional<AppendFailure> append_to_private_file(const fs::path& file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return AppendFailure{true, system_text(errno)};
    int err = write_all(fd, bytes);
    ::close(fd);
    if (err) return AppendFailure{false, system_text(err)};
    return std::nullopt;
}

std::variant<FileContent, ReadFailure> read_whole_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return ReadFailure{err == ENOENT, system_text(err)};
    }
    FileContent content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return ReadFailure{false, system_text(err)};
        }
        if (n == 0) break;
        content.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

} // namespace zerny::platform
