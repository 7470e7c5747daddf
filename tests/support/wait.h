// Waiting in a test for something another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace zerny::test {

// Polls `pred` until it holds or `limit` has passed, and gives its last answer. The limit is a hang
// guard: a test that waits in vain fails rather than hangs.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace zerny::test
