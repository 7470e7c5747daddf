// The data path's run time: one thread that runs the endpoint's connections and the local proxy's
// copy loops. A browser's 8 KiB chunk then goes from the QUIC stream to the browser socket without
// changing threads; handing every chunk between the threads of a pool cost more than the crypto.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "session/timing.h"

namespace zerny::session {

class DataPathThread {
public:
    // `spin`: how long the thread keeps polling for more work after a handler ran, before it
    // sleeps (SessionTiming::data_path_spin); 0 sleeps at once. `poll_gap`: how long it waits
    // between two of those polls without a system call (SessionTiming::data_path_poll_gap).
    explicit DataPathThread(std::chrono::nanoseconds drain_limit = SessionTiming{}.exit_drain,
                            std::chrono::nanoseconds spin = SessionTiming{}.data_path_spin,
                            std::chrono::nanoseconds poll_gap = SessionTiming{}.data_path_poll_gap);
    // Lets work that is winding down finish (a connection's close reaching the host), for at most
    // the drain limit, then stops the thread. Destroy it after the controller that uses it.
    ~DataPathThread();
    DataPathThread(const DataPathThread&) = delete;
    DataPathThread& operator=(const DataPathThread&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    void run();

    const std::chrono::nanoseconds drain_limit_;
    const std::chrono::nanoseconds spin_;
    const std::chrono::nanoseconds poll_gap_;
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::mutex mutex_;
    std::condition_variable idle_;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace zerny::session
