#include "session/data_path.h"

namespace zerny::session {

DataPathThread::DataPathThread(std::chrono::nanoseconds drain_limit)
    : drain_limit_(drain_limit), thread_([this] {
          io_.run();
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

} // namespace zerny::session
