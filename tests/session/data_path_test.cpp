// The data path's thread: it runs what is handed to it in order, from its own handlers, other
// threads and timers alike, keeps polling a short while after work, and then sleeps and ends as
// before.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/data_path.h"
#include "wait.h"

namespace zerny::session {
namespace {

using namespace std::chrono_literals;

pid_t data_path_tid(DataPathThread& data_path) {
    std::promise<pid_t> tid;
    asio::post(data_path.executor(), [&tid] { tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
    return tid.get_future().get();
}

// The scheduler's state letter of one thread of this process ('R' running, 'S' sleeping, ...).
char thread_state(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

const SessionTiming kProgram{};

struct Spin {
    const char* name;
    std::chrono::nanoseconds span;
    std::chrono::nanoseconds gap;  // between two polls of the span
};
class DataPathSpin : public ::testing::TestWithParam<Spin> {};

// A chain of handlers that each hand on the next, posts from another thread between them and a
// timer: everything runs, the chain in its order.
TEST_P(DataPathSpin, RunsChainsPostsAndTimers) {
    DataPathThread data_path(2s, GetParam().span, GetParam().gap);
    std::vector<int> chain;
    std::promise<void> chain_done;
    std::function<void(int)> step = [&](int i) {
        chain.push_back(i);
        if (i == 999) chain_done.set_value();
        else asio::post(data_path.executor(), [&step, i] { step(i + 1); });
    };
    asio::post(data_path.executor(), [&step] { step(0); });

    std::atomic<int> posted{0};
    for (int i = 0; i < 200; ++i) {
        asio::post(data_path.executor(), [&posted] { ++posted; });
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // some come while it spins, some after it slept
    }
    std::promise<void> fired;
    asio::steady_timer timer(data_path.executor(), 20ms);
    timer.async_wait([&fired](const std::error_code&) { fired.set_value(); });

    chain_done.get_future().get();
    fired.get_future().get();
    EXPECT_TRUE(test::eventually([&] { return posted.load() == 200; }));
    ASSERT_EQ(chain.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(chain[static_cast<std::size_t>(i)], i);
}

// With nothing to do the thread sleeps in the kernel: the spin follows work and is bounded.
TEST_P(DataPathSpin, SleepsOnceNothingMoves) {
    DataPathThread data_path(2s, GetParam().span, GetParam().gap);
    const pid_t tid = data_path_tid(data_path);
    for (int i = 0; i < 100; ++i) asio::post(data_path.executor(), [] {});
    EXPECT_TRUE(test::eventually([&] { return thread_state(tid) == 'S'; })) << thread_state(tid);
    // And again after a timer, which is work as well.
    std::promise<void> fired;
    asio::steady_timer timer(data_path.executor(), 5ms);
    timer.async_wait([&fired](const std::error_code&) { fired.set_value(); });
    fired.get_future().get();
    EXPECT_TRUE(test::eventually([&] { return thread_state(tid) == 'S'; })) << thread_state(tid);
}

// The end: work that winds down still runs; work that would never end is cut at the drain limit.
TEST_P(DataPathSpin, EndsAfterDrainOrAtTheLimit) {
    std::atomic<int> ran{0};
    {
        DataPathThread data_path(60s, GetParam().span, GetParam().gap);
        auto timer = std::make_shared<asio::steady_timer>(data_path.executor(), 30ms);
        timer->async_wait([timer, &ran](const std::error_code&) { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
    {
        DataPathThread data_path(50ms, GetParam().span, GetParam().gap);
        auto timer = std::make_shared<asio::steady_timer>(data_path.executor(), 24h);
        timer->async_wait([timer, &ran](const std::error_code&) { ++ran; });
    }
    EXPECT_EQ(ran.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Spans, DataPathSpin,
                         ::testing::Values(Spin{"program", kProgram.data_path_spin, kProgram.data_path_poll_gap},
                                           Spin{"none", 0ns, 0ns}, Spin{"long", 20ms, kProgram.data_path_poll_gap},
                                           Spin{"long_back_to_back", 20ms, 0ns}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zerny::session
