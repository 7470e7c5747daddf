// Helpers for the engine's tests: a small thread pool like the program's run time, a way to await a
// coroutine from the test thread, and the log's lines.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/post.hpp>

#include "io_threads.h"
#include "store/log.h"

namespace zerny::session::test {

// An io_context run by a few threads, as the program runs the engine.
class Pool {
public:
    explicit Pool(int threads = 3) : threads_(threads), io_(threads_.io()) {}
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `a` on a strand of the pool and waits for its result.
    template <typename T>
    T run(asio::awaitable<T> a) {
        auto strand = asio::make_strand(io_);
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(strand, std::move(a), asio::use_future).get();
        } else {
            auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
                co_return co_await std::move(inner);
            };
            return std::move(*asio::co_spawn(strand, wrapped(std::move(a)), asio::use_future).get());
        }
    }
    // Starts `a` on a strand of the pool (a new one unless given); the future gives its result.
    template <typename T>
    auto start(asio::awaitable<T> a) {
        return start(strand(), std::move(a));
    }
    template <typename T>
    auto start(asio::any_io_executor on, asio::awaitable<T> a) {
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return asio::co_spawn(on, wrapped(std::move(a)), asio::use_future);
    }
    asio::any_io_executor strand() { return asio::make_strand(io_); }

    // Keeps `on` busy while the hold lives, so that a task running there cannot take its next step
    // meanwhile.
    class Hold {
    public:
        explicit Hold(asio::any_io_executor on) {
            auto entered = std::make_shared<std::promise<void>>();
            auto running = entered->get_future();
            asio::post(on, [entered, gate = release_.get_future().share()] {
                entered->set_value();
                gate.wait();
            });
            running.wait();
        }
        ~Hold() { release_.set_value(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::promise<void> release_;
    };

private:
    zerny::test::IoThreads threads_;
    asio::io_context& io_;
};

// The messages of the log's lines, without their time stamps.
inline std::vector<std::string> log_messages() {
    std::ifstream in(store::viewer_log_path());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find("] ");
        out.push_back(space == std::string::npos ? line : line.substr(space + 2));
    }
    return out;
}

inline bool log_has(const std::string& message) {
    for (const auto& m : log_messages())
        if (m == message) return true;
    return false;
}

inline bool log_has_prefix(const std::string& prefix) {
    for (const auto& m : log_messages())
        if (m.rfind(prefix, 0) == 0) return true;
    return false;
}

// The messages that start with one of `prefixes`, in log order.
inline std::vector<std::string> log_messages_starting(const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const auto& m : log_messages())
        for (const auto& p : prefixes)
            if (m.rfind(p, 0) == 0) {
                out.push_back(m);
                break;
            }
    return out;
}

} // namespace zerny::session::test
