// Every duration of the configuration store in one place. The defaults are the program's values.
#pragma once

#include <chrono>

namespace zerny::store {

using namespace std::chrono_literals;

struct StoreTiming {
    // Longest a change of the configuration waits for another holder of the lock file (another copy
    // of the program, or anything else that locks it) before its save fails: also the longest a
    // setting saved from the window thread holds that thread. A copy's own change holds the lock for
    // milliseconds.
    std::chrono::milliseconds config_lock_wait = 5s;
    std::chrono::milliseconds config_lock_poll = 10ms;  // how often a held lock file is tried again
};

} // namespace zerny::store
