#include "session/data_path.h"

#include <chrono>

namespace zerny::session {

DataPathThread::DataPathThread()
    : thread_([this] {
          io_.run();
          std::lock_guard lock(mutex_);
          finished_ = true;
          idle_.notify_all();
      }) {}

DataPathThread::~DataPathThread() {
    work_.reset();
    {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, std::chrono::seconds(2), [this] { return finished_; });
    }
    io_.stop();
    thread_.join();
}

} // namespace zerny::session
