// Another process holding a lock file: a child that takes flock(LOCK_EX) on it, says so, and keeps
// it until it is told to go or `longest` has passed (so a hung test never keeps it for ever).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace zerny::test {

class HeldLock {
public:
    HeldLock(const std::filesystem::path& lock_file, std::chrono::seconds longest) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "1", 1);
            ::sleep(static_cast<unsigned>(longest.count()));
            ::_exit(0);
        }
        ::close(ready[1]);
        char got = 0;
        held_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { release(); }

    // Whether the child took the lock.
    bool held() const { return held_; }
    // Ends the child, which lets the lock go.
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

} // namespace zerny::test
