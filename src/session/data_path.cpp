#include "session/data_path.h"

namespace zerny::session {

DataPathThread::DataPathThread(std::chrono::nanoseconds drain_limit, std::chrono::nanoseconds spin,
                               std::chrono::nanoseconds poll_gap)
    : drain_limit_(drain_limit), spin_(spin), poll_gap_(poll_gap), thread_([this] {
          run();
          std::lock_guard lock(mutex_);
          finished_ = true;
          idle_.notify_all();
      }) {}

DataPathThread::~DataPathThread() {
    work_.reset();
    {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, drain_limit_, [this] { return finished_; });
    }
    io_.stop();
    thread_.join();
}

namespace {

// A short busy wait that makes no system call (the clock is read through the vDSO).
void pause_for(std::chrono::nanoseconds gap) {
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

} // namespace

void DataPathThread::run() {
    using Clock = std::chrono::steady_clock;
    // run_one() sleeps until a handler is due; after one has run, poll() (which never sleeps) takes
    // whatever comes next until the spin has passed without any, a pause between two polls. Both
    // return 0 once the context has stopped or run out of work.
    while (io_.run_one() > 0) {
        if (spin_ <= std::chrono::nanoseconds::zero()) continue;
        auto last_work = Clock::now();
        while (!io_.stopped()) {
            if (io_.poll() > 0) {
                last_work = Clock::now();
                continue;
            }
            if (Clock::now() - last_work >= spin_) break;
            if (poll_gap_ > std::chrono::nanoseconds::zero()) pause_for(poll_gap_);
        }
    }
}

} // namespace zerny::session
