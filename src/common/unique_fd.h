// The program's one owner of a file descriptor: closed when the owner goes, handed on by a move.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zerny {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // The descriptor, no longer closed by this owner.
    int release() { return std::exchange(fd_, -1); }
    // Closes what it holds and holds `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now, for a writer that must hear of an error the system reports only at the close:
    // 0, or the errno of the failed close. Holds nothing afterwards either way.
    int close() {
        if (fd_ < 0) return 0;
        return ::close(release()) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

}  // namespace zerny
