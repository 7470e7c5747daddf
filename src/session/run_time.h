// The engine's run time as the programs build it: a pool of threads for the session tasks and the
// asynchronous commands, the data path's thread for the endpoints and the proxies' copy loops, and
// the beacon thread for the LAN beacon socket's receive loop. It starts every thread the engine
// runs on and joins each of them.
//
// The end comes in this order, so that a closing connection still reaches the host:
//   1. stop_pool(): the pool finishes what winds down (tasks ending, a disconnect's close handed to
//      the data path) for at most the drain limit, then stops; its threads are joined.
//   2. the controller goes (built after the run time, it goes before it);
//   3. the data path finishes the closes it was handed, for at most the drain limit, then stops;
//   4. the pool's io_context goes: the data path's completions are posted to it;
//   5. the beacon thread goes last: its listeners are the pool's tasks, and a listener's task that
//      goes with the pool's io_context still hands its leave to the beacon thread.
// ~RunTime does 1 (unless done), 3, 4 and 5. A program that ends with _exit skips all of it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/run_coroutine.h"
#include "session/beacon.h"
#include "session/data_path.h"
#include "session/timing.h"

namespace zerny::session {

class RunTime {
public:
    // Two to four pool threads, as many as the machine has.
    static unsigned default_pool_threads();

    explicit RunTime(unsigned pool_threads = default_pool_threads(),
                     std::chrono::nanoseconds drain_limit = SessionTiming{}.exit_drain);
    ~RunTime();
    RunTime(const RunTime&) = delete;
    RunTime& operator=(const RunTime&) = delete;

    // The pool: session tasks, connect sequences, asynchronous commands.
    asio::any_io_executor executor() { return io_.get_executor(); }
    // The data path's one thread: the sessions' endpoints and their proxies' copy loops.
    asio::any_io_executor data_path_executor() { return data_path_.executor(); }
    // The beacon thread: the LAN beacon socket's receive loop.
    asio::any_io_executor beacon_executor() { return beacon_.executor(); }

    // Runs `a` on the pool and waits for its result; from a thread that is not the pool's.
    template <typename T>
    T run(asio::awaitable<T> a) {
        return run_coroutine(executor(), std::move(a));
    }

    // Step 1 of the end (above). Once is enough; later calls return at once.
    void stop_pool();

private:
    const std::chrono::nanoseconds drain_limit_;
    // Declared first, so it goes last (step 5).
    BeaconThread beacon_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::mutex mutex_;
    std::condition_variable idle_;
    unsigned running_ = 0;
    std::vector<std::thread> threads_;
    // Declared after the io_context, so it goes first (step 3 before step 4).
    DataPathThread data_path_;
};

} // namespace zerny::session
