// The one pause of the program's coroutines.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>

namespace zerny {

// Pauses for `d` on the caller's executor. Cancellable: a cancelled pause throws like any
// cancelled operation, so a loop that pauses ends with it (and an `||` race drops it).
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace zerny
