// A file descriptor closed on every path out of the scope that holds it.
#pragma once

#include <unistd.h>

namespace zerny {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace zerny
